// The whole server as a client meets it, held by a snapshot: the
// za-anpr-server program on 127.0.0.1 with the test models, a fresh HOME, a
// cloud vehicle-attribute stand-in, a picture host and a stand-in
// llama-server, driven through a fixed sequence of requests on every route
// and then by the console commands that talk to a running server. Every
// answer (status, the headers that matter, the body pretty-printed or
// summarised) and every console run (output, errors, exit status) is written
// as text, what varies from run to run replaced by named placeholders, and
// compared with data/server_snapshot.txt. A difference fails with a unified
// diff; ZANTREL_UPDATE_SNAPSHOT=1 writes the new text instead, to be read in
// review like code.
//
// The test runs in a network namespace of its own, so that `za-anpr server
// list` sees this server alone, whatever else runs on the machine.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/version.h"
#include "fixtures/anpr_models.h"
#include "fixtures/fake_llama.h"
#include "fixtures/http_stub.h"
#include "fixtures/private_network.h"
#include "imaging/picture.h"
#include "server/app/create_app.h"
#include "server/http/openapi.h"
#include "server_process.h"
#include "snapshot_wire.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The committed snapshot, at a path the build supplies. It is overwritten when
// ZANTREL_UPDATE_SNAPSHOT is 1, and otherwise read and compared with this run's text.
const fs::path kSnapshotFile = ZANTREL_SNAPSHOT_FILE;

// ---------------------------------------------------------------- normalising

// What varies from run to run, replaced by named placeholders: each rule
// is named here and nothing else is touched.
class Normaliser {
 public:
  // Exact text, wherever it appears (temporary folders).
  void literal(std::string text, std::string name) { literals_.emplace_back(std::move(text), std::move(name)); }
  // A port after a colon ("127.0.0.1:41234/", "localhost:41234").
  // A port after a colon ("127.0.0.1:41234/") or after the word port
  // ("port 41234", "port: 41234").
  void port(int port, const std::string& name) {
    patterns_.emplace_back(std::regex("(:|\\bport:? )" + std::to_string(port) + "(?![0-9])"), "$1" + name);
    // Kept as well so that json() can replace numeric "port" members, which are numbers rather
    // than text and so never meet these patterns.
    ports_.emplace_back(port, name);
  }
  // A process id where it is shown as one ("PID: 1234", "pid" members).
  void pid(long pid) { pids_.push_back(pid); }
  // The build's version where it is shown as one ("version" members,
  // "Version:" lines).
  void version(std::string version) {
    // Dots are escaped so the version matches only literally. The leading group and the lookahead
    // stop it matching inside a longer number: with version 1.2.3, "Version: 1.2.3" becomes
    // "Version: <version>", but "11.2.3" and "1.2.34" are left as they are.
    patterns_.emplace_back(std::regex("(^|[^0-9.])" + std::regex_replace(version, std::regex("\\."), "\\.") + "(?![0-9.])"),
                           "$1<version>");
    version_ = std::move(version);
  }

  // Rules apply in a fixed order: literals, then per-run patterns, then the fixed patterns, then
  // process ids. A temporary path is therefore replaced whole before any pattern rewrites a part
  // of it.
  std::string text(std::string s) const {
    for (const auto& [from, to] : literals_) s = replace_all(std::move(s), from, to);
    for (const auto& [pattern, to] : patterns_) s = std::regex_replace(s, pattern, to);
    for (const auto& [pattern, to] : fixed_patterns()) s = std::regex_replace(s, pattern, to);
    // Only "PID: " followed by the exact id is replaced, and the \b stops pid 123 from matching
    // inside "PID: 1234".
    for (long pid : pids_) s = std::regex_replace(s, std::regex("PID: " + std::to_string(pid) + "\\b"), "PID: <pid>");
    return s;
  }

  // Members by name: durations, memory and process ids, the clock time of
  // log entries, the server's port; every text as text() does.
  Json json(const Json& value, const std::string& key = "") const {
    // Numbers under these keys become "<seconds>" whatever their value. Strings under the same
    // keys go through text() instead.
    static const std::set<std::string> seconds = {"processing_sec", "detector_sec", "ocr_sec", "processing_time",
                                                  "detector_time", "ocr_time", "uptime", "avg_processing_sec",
                                                  "_client_sec", "uptime_seconds", "mmc_model_sec",
                                                  "mmc_request_sec"};
    static const std::set<std::string> milliseconds = {"processing_time_ms", "detector_time_ms", "ocr_time_ms"};
    // Objects recurse with each member's own key. Arrays pass their parent's key down, so every
    // number in a list under "processing_sec" becomes "<seconds>" too.
    if (value.is_object()) {
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) out[k] = json(v, k);
      return out;
    }
    if (value.is_array()) {
      Json out = Json::array();
      for (const Json& v : value) out.push_back(json(v, key));
      return out;
    }
    if (value.is_number()) {
      if (seconds.count(key)) return "<seconds>";
      if (milliseconds.count(key)) return "<milliseconds>";
      if (key == "memory_mb") return "<MB>";
      if (key == "pid") return "<pid>";
      // A "port" member is replaced only when it equals a registered port, so {"port": 8080} stays
      // as it is when 8080 was never registered.
      if (key == "port")
        for (const auto& [port, name] : ports_)
          if (value == port) return name;
      // Any other number is kept exactly.
      return value;
    }
    if (value.is_string()) {
      const std::string s = value.get<std::string>();
      // Only a bare HH:MM:SS is replaced here. A full ISO timestamp falls through to text(), where
      // the fixed rule turns it into "<datetime>".
      if (key == "timestamp" && std::regex_match(s, std::regex("\\d\\d:\\d\\d:\\d\\d"))) return "<time>";
      return text(s);
    }
    // Booleans and null pass through unchanged.
    return value;
  }

  // The names of the rules, for the snapshot's header.
  std::string legend() const {
    // This text is written into the snapshot's header, so any edit to it changes the snapshot. It
    // only describes the rules and must be kept in step with them by hand.
    return "# <datetime>  a date and clock time (stored timestamps, chart hours)\n"
           "# <time>      a clock time (log entries, log lines)\n"
           "# <seconds>, <milliseconds>, (<n>s), [<n>s]  a duration\n"
           "# <MB>, <pid>, <uptime>, <memory>  the server process's memory, id and age\n"
           "# <home>      the temporary HOME;  <version>  the build's version\n"
           "# after <n> ms  how long a failed connection took\n"
           "# Open files: <limits>  the process's open-file limits at start\n"
           "# :<port>     the server's port; :<models-port>, :<cloud-port>, :<pictures-port>,\n"
           "#             :<llama-port> those of the stand-ins\n"
           "# <session>   an MCP session id;  <length>  a length that follows a replaced value\n";
  }

 private:
  // An empty `from` returns the text untouched, because find("") would match at every position.
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // rescanned.
  static std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  }

  // Compiled once, in a function-local static shared by every Normaliser. For example "(0.42s)"
  // becomes "(<n>s)" and "Uptime:   12.5m" becomes "Uptime:   <uptime>".
  static const std::vector<std::pair<std::regex, std::string>>& fixed_patterns() {
    static const std::vector<std::pair<std::regex, std::string>> rules = {
        {std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?"), "<datetime>"},
        {std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\]"), "[<time>]"},
        {std::regex("\\((\\d+\\.)?\\d+s\\)"), "(<n>s)"},
        {std::regex("\\[(\\d+\\.)?\\d+s\\]"), "[<n>s]"},
        {std::regex("(Uptime: +)\\d+(\\.\\d+)?[smh]"), "$1<uptime>"},
        {std::regex("(Memory: +)\\d+ MB"), "$1<memory> MB"},
        {std::regex("after \\d+ ms"), "after <n> ms"},
        {std::regex("Open files: soft limit [^(\n]*\\(hard limit [^)\n]*\\)"), "Open files: <limits>"},
    };
    return rules;
  }

  // Exact texts and their names, applied in the order they were added.
  std::vector<std::pair<std::string, std::string>> literals_;
  // Per-run regexes (ports, version), each with its replacement.
  std::vector<std::pair<std::regex, std::string>> patterns_;
  // Registered ports and their names, for numeric "port" members in json().
  std::vector<std::pair<int, std::string>> ports_;
  // Process ids replaced only after "PID: " in text().
  std::vector<long> pids_;
  std::string version_ = "(none)";
};

// ---------------------------------------------------------------- request bodies

constexpr const char* kBoundary = "snapshot-boundary";

// An empty filename makes the part a plain field. An empty type leaves out its Content-Type line.
struct FormPart {
  std::string name, filename, type, bytes;
};

// The boundary here must match the one send_form puts in the Content-Type header. Each part ends
// in CRLF before the next delimiter, and the body closes with "--snapshot-boundary--".
std::string multipart(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    body += "\r\n" + p.bytes + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string multipart_note(const std::vector<FormPart>& parts) {
  std::string note = "form";
  for (const auto& p : parts) {
    note += " " + p.name + "=";
    note += p.filename.empty() ? "\"" + p.bytes + "\"" : p.filename + " (" + p.type + ", " + std::to_string(p.bytes.size()) + " bytes)";
  }
  return note;
}

// The first 16 hex digits of the SHA-256. These identify a body's exact bytes in the snapshot
// without printing them.
std::string sha_prefix(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex().substr(0, 16);
}

// "image/jpeg 1280x720, 51234 bytes, sha256 0123456789abcdef".
std::string summary(const std::string& type, const std::string& bytes) {
  // probe() throws on anything it cannot read as a picture; the dimensions are then left out and
  // only type, size and hash are shown.
  std::string picture;
  try {
    const imaging::ImageHeader h = imaging::probe(bytes);
    picture = " " + std::to_string(h.width) + "x" + std::to_string(h.height);
  } catch (const std::exception&) {
  }
  // With no Content-Type the summary reads "(no type, ...)".
  return "(" + (type.empty() ? std::string("no type") : type) + picture + ", " + std::to_string(bytes.size()) +
         " bytes, sha256 " + sha_prefix(bytes) + ")";
}

// Prefixes every line. A final newline adds no extra empty line ("a\n" gives "# a\n"), and empty
// text gives an empty string. Inner empty lines keep just the prefix.
std::string indent(const std::string& text, const std::string& prefix) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// rfind anchored at 0 only looks at position 0, so this is a prefix test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// JSON indented by 2 as the server writes it, except that a list of plain
// values (a box, a list of plates) stays on one line.
std::string printed(const Json& value, const std::string& margin = "") {
  // A list whose items are all scalars stays on one line, e.g. [1, 2, 3, 4]. Scalars and empty
  // containers use dump_pretty as is.
  const bool plain_list = value.is_array() && std::none_of(value.begin(), value.end(), [](const Json& v) {
    return v.is_structured();
  });
  if (!value.is_structured() || value.empty() || plain_list) {
    if (!plain_list || value.empty()) return dump_pretty(value);
    std::string out = "[";
    for (const Json& v : value) out += (out.size() > 1 ? ", " : "") + dump_pretty(v);
    return out + "]";
  }
  // Each nesting level adds two spaces to the margin, matching the server's two-space indentation.
  const std::string inner = margin + "  ";
  std::string out = value.is_array() ? "[\n" : "{\n";
  bool first = true;
  for (const auto& [key, v] : value.items()) {
    // Keys go through dump_pretty so they are quoted and escaped as JSON. For arrays, items()
    // yields index keys, which are not printed.
    out += (first ? "" : ",\n") + inner + (value.is_object() ? dump_pretty(Json(key)) + ": " : "") + printed(v, inner);
    first = false;
  }
  return out + "\n" + margin + (value.is_array() ? "]" : "}");
}

// CSV text with the cells of the named columns replaced.
std::string csv_normalised(const std::string& text, const std::set<std::string>& varying, const std::string& name) {
  // Splits on newlines, then on bare commas with no quoting rules, so a cell holding a comma
  // counts as two.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto cells = [](const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
      if (c == ',') out.emplace_back();
      else out.back() += c;
    }
    return out;
  };
  // Empty text is returned as it is. Otherwise every output line ends in a newline.
  if (lines.empty()) return text;
  const std::vector<std::string> header = cells(lines[0]);
  std::string out = lines[0] + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> row = cells(lines[i]);
    std::string joined;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // A cell is replaced only in a row with exactly as many cells as the header, and only when
      // it is non-empty. With header "id,plate,processing_sec", the row "1,AB12,0.41" becomes
      // "1,AB12,<seconds>", while a row split into extra cells by a comma in its text is kept
      // whole.
      const bool replace = c < header.size() && varying.count(header[c]) && !row[c].empty() && row.size() == header.size();
      joined += (c ? "," : "") + (replace ? name : row[c]);
    }
    out += joined + "\n";
  }
  return out;
}

// ---------------------------------------------------------------- the run

// The headers shown with their value; the names of all others are listed.
const std::set<std::string> kShownHeaders = {
    "content-type", "content-length", "transfer-encoding", "connection", "retry-after", "location", "allow",
    "content-disposition", "cache-control", "x-accel-buffering", "mcp-session-id", "mcp-protocol-version",
    "access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers",
    "access-control-allow-credentials", "access-control-expose-headers", "access-control-max-age", "vary"};

// Construction starts the fakes and the server and opens the client connection. run() then builds
// the whole text, and routes_not_exercised() is meaningful only after run(), since it reads what
// the steps requested.
class SnapshotRun {
 public:
  SnapshotRun() {
    // The model service and both stubs are set up before the normaliser and the settings file,
    // which need their ports.
    testkit::serve_v16_pipeline_models(models_);
    plates_ = testkit::sample_plates_png();
    serve_cloud();
    pictures_.on("GET", "/plates.png", testkit::ScriptedResponse{.body = plates_, .content_type = "image/png"});
    pictures_.on("GET", "/gone.png", testkit::ScriptedResponse{.status = 404, .body = "gone", .content_type = "text/plain"});
    start_llama();

    // The temporary LocalPort only picks a port; the non-listening form holds no socket, so the
    // server is free to bind it.
    port_ = LocalPort(false).port();
    // The temporary HOME's path is replaced wherever it appears, e.g. in saved-file paths and the
    // settings dump.
    normal_.literal(home_.path().string(), "<home>");
    normal_.port(port_, "<port>");
    normal_.port(models_.stub().port(), "<models-port>");
    normal_.port(cloud_.port(), "<cloud-port>");
    normal_.port(pictures_.port(), "<pictures-port>");
    normal_.port(llama_port_, "<llama-port>");
    version_ = package_version();
    normal_.version(version_);

    // The user's settings file: this port, an on-device back end at the
    // stand-in, and a pixel budget small enough that two of the sample
    // pictures meet the per-address share; idle keep-alive connections
    // are kept through the slowest steps.
    testkit::write_file(settings_file(),
                        "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) +
                            "\n  keep_alive_timeout: 120\n  megapixels_in_flight: 2\n"
                            "mmc:\n  enabled: true\n  backend: cloud\n  local:\n    server_url: http://127.0.0.1:" +
                            std::to_string(llama_port_) + "\n");
    server_.emplace(std::vector<std::string>{},
                    process::EnvChanges{{"ZANTREL_MMC_URL", cloud_.url() + "/v1/mmc/anpr"},
                                        {"ZANTREL_MMC_USER_ID", "snapshot-user"},
                                        {"ZANTREL_MMC_SIGNATURE", "snapshot-signature"},
                                        {"ZANTREL_URL_FETCH_ALLOW", "127.0.0.1/32"}});
    // Waits up to 120 s for the ready line. If it never comes, the server's standard error goes
    // into the exception so the test shows why.
    if (!server_->wait_for_output("Server ready on", 120s)) throw std::runtime_error("no ready line: " + server_->err());
    // Registered only once the process exists; text() then hides it after "PID: ".
    normal_.pid(server_->pid());
    // Each probe opens its own connection. The shared client connection is opened only after
    // health answers.
    if (!eventually([&] { return health_answers(); }, 60s)) throw std::runtime_error("the server does not answer");
    // One connection used by every call() in turn. The settings keep idle keep-alive connections
    // open for 120 s, through the slowest steps.
    wire_.emplace(port_);
  }

  // Only the fake llama-server is stopped here. server_ is a later member, so it is destroyed
  // first, and ServerProcess's own destructor stops the server before its stubs and HOME go.
  ~SnapshotRun() {
    if (llama_) llama_->terminate_then_kill(5s);
  }

  // The sections run in a fixed order and the server's state carries across them. For example,
  // saved_images() asks for 1_full.jpg, written by the first recognition, and history() deletes
  // records created earlier.
  std::string run() {
    out_ = "# The answers of za-anpr-server and of the console commands that talk to it, on a\n"
           "# fixed sequence (tests/server/app/snapshot_test.cpp). Rewrite with\n"
           "# ZANTREL_UPDATE_SNAPSHOT=1 (docs/development.md, \"Tests\") and review the diff.\n"
           "# Placeholders for what varies between runs:\n" +
           normal_.legend();
    service_and_documents();
    recognition();
    saved_images();
    history();
    watchlist_and_alerts();
    settings_routes();
    mcp();
    batches();
    console();
    return out_;
  }

  // Routes of the route table (and the documentation pages, and the MCP
  // mount) that no step requested.
  std::vector<std::string> routes_not_exercised() const {
    // An in-process application built from the defaults with attributes disabled supplies the
    // route table. Each entry is checked against requested_, which holds method and path without
    // the query.
    std::unique_ptr<Application> app = create_app(defaults_without_attributes());
    std::vector<std::string> missing;
    // In prefix mode (mounts), "/mcp" counts "/mcp" and "/mcp/x" as requested but not "/mcpx".
    // Otherwise the route pattern must match segment by segment.
    auto requested = [&](const std::string& method, const std::string& pattern, bool prefix) {
      for (const auto& [m, path] : requested_) {
        if (prefix ? (path == pattern || starts_with(path, pattern + "/")) && m == method
                   : m == method && matches(pattern, path))
          return true;
      }
      return false;
    };
    for (const auto& entry : app->routes().entries()) {
      if (entry.route && !requested(entry.route->method, entry.route->path, false))
        missing.push_back(entry.route->method + " " + entry.route->path);
      // A mount is counted as exercised only when GET, POST and DELETE each reached it.
      if (entry.mount)
        for (const char* method : {"GET", "POST", "DELETE"})
          if (!requested(method, entry.mount->prefix, true)) missing.push_back(std::string(method) + " " + entry.mount->prefix);
    }
    // The documentation routes are produced against an empty table with the application's info,
    // listing the docs pages and assets that a step must request.
    web::RouteTable none;
    for (const web::Route& r : web::documentation_routes(none, app->info()))
      if (!requested(r.method, r.path, false)) missing.push_back(r.method + " " + r.path);
    return missing;
  }

 private:
  static settings::ServerConfig defaults_without_attributes() {
    settings::ServerConfig c = settings::get_default_config();
    c["mmc"]["enabled"] = false;
    return c;
  }

  // Compares '/'-separated segments; a segment starting with "{" matches any non-empty segment.
  // "/api/history/{id}" matches "/api/history/999" and "/api/history/one", but not
  // "/api/history/", whose last segment is empty.
  static bool matches(const std::string& pattern, const std::string& path) {
    auto split = [](const std::string& s) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = s.find('/', start);
        parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
      }
    };
    const auto p = split(pattern), q = split(path);
    // The leading slash gives both sides an empty first segment, so segment counts compare like
    // for like.
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!(p[i] == q[i] || (starts_with(p[i], "{") && !q[i].empty()))) return false;
    return true;
  }

  // The user settings file in the temporary HOME. The server reads it at start, and file() steps
  // show it as the server then leaves it.
  fs::path settings_file() const { return home_.zantrel_dir() / "server_config.yaml"; }

  // Any transport error counts as no answer, so eventually() keeps polling.
  bool health_answers() {
    try {
      http::Request r;
      r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health";
      return http::send(r).status == 200;
    } catch (const http::Error&) {
      return false;
    }
  }

  // The cloud service: one set of attributes per plate asked about, and a
  // usage figure that counts the calls.
  void serve_cloud() {
    // Each call raises the counter. One fixed set of attributes is returned per entry of "results"
    // in the anpr_results part: two plates asked about yield two identical results, and a missing
    // part yields none.
    cloud_.on("POST", "/v1/mmc/anpr", [this](const testkit::RecordedRequest& r) {
      ++cloud_calls_;
      const auto* part = r.part("anpr_results");
      const Json asked = part ? parse_json(part->content) : Json::object();
      Json results = Json::array();
      for (std::size_t i = 0; i < asked.value("results", Json::array()).size(); ++i)
        results.push_back(Json{{"mmc_make", "Volvo"}, {"mmc_make_conf", 0.91}, {"mmc_model", "XC60"},
                               {"mmc_model_conf", 0.8}, {"mmc_color", "white"}, {"mmc_color_conf", 0.7},
                               {"mmc_type", "suv"}, {"mmc_type_conf", 0.95}, {"mmc_plate", "AB12"},
                               {"mmc_plate_conf", 0.99}, {"mmc_plate_nation", "ZA"}, {"mmc_plate_nation_conf", 0.6},
                               {"mmc_vehicle_side", "rear"}, {"mmc_vehicle_side_conf", 0.9}});
      // Calls today and the request id come from the counter, so the first call answers with
      // "req-1". The snapshot therefore depends on how many attribute calls came before.
      const Json answer = {{"results", results},        {"mmc_model_sec", 0.05},
                           {"mmc_request_sec", 0.07},  {"mmc_calls_today", cloud_calls_.load()},
                           {"mmc_daily_limit", 1000}, {"mmc_request_id", "req-" + std::to_string(cloud_calls_.load())}};
      return testkit::ScriptedResponse{.body = dump_compact(answer), .content_type = "application/json"};
    });
    // Usage follows the same counter: remaining is 1000 minus the calls so far.
    cloud_.on("GET", "/v1/mmc/usage", [this](const testkit::RecordedRequest&) {
      const Json answer = {{"mmc_calls_today", cloud_calls_.load()},
                           {"mmc_daily_limit", 1000},
                           {"mmc_remaining", 1000 - cloud_calls_.load()}};
      return testkit::ScriptedResponse{.body = dump_compact(answer), .content_type = "application/json"};
    });
  }

  // The stand-in llama-server the on-device back end is pointed at.
  void start_llama() {
    // Its own free port, registered with the normaliser as "<llama-port>" and written into the
    // settings file.
    llama_port_ = LocalPort(false).port();
    const fs::path model = llama_dir_.path() / "model.gguf", projector = llama_dir_.path() / "mmproj.gguf";
    // Two small files, passed as -m and --mmproj.
    testkit::write_file(model, "gguf");
    testkit::write_file(projector, "gguf");
    // Its lifetime is set to 600 s through the environment. Its output is discarded, and it runs
    // in a new session so the kill in the destructor does not reach the test.
    llama_.emplace(process::spawn(
        {testkit::fake_llama_server_path().string(), "-m", model.string(), "--mmproj", projector.string(), "--host",
         "127.0.0.1", "--port", std::to_string(llama_port_)},
        {.env = {{testkit::fake_llama::kLifetimeSeconds, "600"}},
         .new_session = true,
         .in = process::Stream::null(),
         .out = process::Stream::null(),
         .err = process::Stream::null()}));
    // Polled for up to 30 s before the server starts, so the on-device back end has something to
    // reach when the settings step switches to it.
    http::Request probe;
    probe.url = "http://127.0.0.1:" + std::to_string(llama_port_) + "/health";
    if (!eventually([&] {
          try {
            return http::send(probe).status == 200;
          } catch (const http::Error&) {
            return false;
          }
        }, 30s))
      throw std::runtime_error("the stand-in llama-server does not answer");
  }

  // ------------------------------------------------------------ writing

  void section(const std::string& title) { out_ += "\n\n## " + title + "\n"; }

  // Multi-line notes become "# " lines, like the header.
  void note(const std::string& text) { out_ += indent(text, "# "); }

  // A Host header is added only when the caller gave none, so the step that sends its own Host
  // keeps it. Content-Length is sent for any body, and also for an empty POST or PUT, giving
  // "Content-Length: 0".
  std::string request_bytes(const std::string& method, const std::string& target, const Headers& headers,
                            const std::string& body) const {
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return ascii_lower(h.first) == "host"; }))
      r += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  void write_request(const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body_note, const std::string& title) {
    // With no title the heading is "METHOD target". With a title, the real request line follows
    // under ">". Both are normalised so ports in URLs become placeholders.
    out_ += "\n### " + normal_.text(title.empty() ? method + " " + target : title) + "\n";
    if (!title.empty()) out_ += "> " + method + " " + normal_.text(target) + "\n";
    // Session ids vary per run and are shown as "<session>".
    for (const auto& [n, v] : headers)
      if (ascii_lower(n) != "mcp-session-id") out_ += "> " + n + ": " + v + "\n";
      else out_ += "> " + n + ": <session>\n";
    if (!body_note.empty()) out_ += "> " + normal_.text(body_note) + "\n";
  }

  // The answer's status line and headers; `changed`: the body shown is not
  // the one sent (a replaced value), so its length is not shown.
  void write_head(const WireAnswer& a, bool changed) {
    // Two distinct failures are recorded: nothing accepted the connection, or it was accepted and
    // closed without a status line.
    if (!a.connected) {
      out_ += "< (no connection: nothing listens on the port)\n";
      return;
    }
    if (!a.answered) {
      out_ += "< (no answer: the server closed the connection)\n";
      return;
    }
    out_ += "< " + a.status_line + "\n";
    std::vector<std::string> others;
    for (const auto& [n, v] : a.headers) {
      const std::string name = ascii_lower(n);
      // Headers outside kShownHeaders are listed by name only, in the order received, so a
      // changing value never reaches the snapshot but a header appearing or vanishing still does.
      if (!kShownHeaders.count(name)) {
        others.push_back(n);
      } else if (name == "content-length" && changed) {
        out_ += "< " + n + ": <length>\n";
      } else if (name == "mcp-session-id") {
        out_ += "< " + n + ": <session>\n";
      } else {
        out_ += "< " + n + ": " + normal_.text(v) + "\n";
      }
    }
    if (!others.empty()) {
      std::string list;
      for (const auto& o : others) list += (list.empty() ? "" : ", ") + o;
      out_ += "< (also: " + list + ")\n";
    }
  }

  // The body as text for the snapshot; `changed` tells whether a value was
  // replaced.
  std::string render_body(const WireAnswer& a, const std::string& target, bool& changed) const {
    // Checks go in order: empty, JSON, event stream, CSV, short text, and otherwise a summary of
    // type, size and hash.
    const std::string type = a.header("Content-Type").value_or("");
    if (a.body.empty()) return "";
    if (starts_with(type, "application/json")) {
      Json value;
      try {
        value = parse_json(a.body);
      } catch (const std::exception&) {
        // A body claiming JSON that does not parse is shown as normalised text.
        return normalised_text(a.body, changed);
      }
      // The OpenAPI document is shown as a per-operation summary plus a hash, not in full.
      if (starts_with(target, "/openapi.json")) return openapi_summary(value, a.body);
      const Json shown = normal_.json(value);
      // Assigned rather than OR-ed; `changed` starts false for each answer in write_answer.
      changed = shown != value;
      // The layout as sent, when it is not the indented one.
      std::string layout;
      // The layout is compared with the unnormalised value, so e.g. "?pretty=false" shows up as
      // "(sent compact)" before the indented rendering.
      if (a.body == dump_pretty(value)) layout = "";
      else if (a.body == dump_answer_compact(value)) layout = "(sent compact)\n";
      else layout = "(sent in another layout)\n";
      return layout + printed(shown);
    }
    if (starts_with(type, "text/event-stream")) return render_frames(a.body, changed);
    if (starts_with(type, "text/csv")) {
      // text() runs first, and then the named columns. `changed` compares the result with the body
      // as sent.
      const std::string shown = csv_normalised(normal_.text(a.body), {"processing_sec", "detector_sec", "ocr_sec"}, "<seconds>");
      changed = shown != a.body;
      return shown;
    }
    // HTML and plain text up to 8 KiB are shown in full. Larger bodies and other types are
    // summarised.
    if ((starts_with(type, "text/html") || starts_with(type, "text/plain")) && a.body.size() <= 8192)
      return normalised_text(a.body, changed);
    return summary(type, a.body);
  }

  // OR-ed into `changed`, so once a value has been replaced it stays reported for the rest of the
  // body.
  std::string normalised_text(const std::string& body, bool& changed) const {
    std::string shown = normal_.text(body);
    changed = changed || shown != body;
    return shown;
  }

  // Event-stream frames, each data line's JSON normalised; an MCP message's
  // text items that hold JSON are shown decoded ("text~json").
  std::string render_frames(const std::string& body, bool& changed) const {
    // Line by line. Each "data: " line that parses as JSON is normalised and re-dumped compactly,
    // e.g. data: {"pid":4321} becomes data: {"pid":"<pid>"}. Every other line goes through text().
    std::string out;
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      const std::string line = body.substr(start, end - start);
      if (starts_with(line, "data: ")) {
        try {
          const Json value = parse_json(line.substr(6));
          const std::string shown = "data: " + dump_compact(decode_text_items(normal_.json(value)));
          changed = changed || shown != line;
          out += shown + "\n";
        } catch (const std::exception&) {
          out += normalised_text(line, changed) + "\n";
        }
      } else {
        out += normalised_text(line, changed) + "\n";
      }
      start = end + 1;
    }
    return out;
  }

  // Only a "text" member that is a string, inside an object whose "type" is "text", is tried. When
  // it parses to an object or array, it is shown as "text~json" and normalised.
  Json decode_text_items(const Json& value) const {
    if (value.is_array()) {
      Json out = Json::array();
      for (const Json& v : value) out.push_back(decode_text_items(v));
      return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) {
      // For example {"type":"text","text":"{\"port\":41234}"} becomes
      // {"type":"text","text~json":{"port":"<port>"}} when 41234 is the server's port. A string
      // holding a scalar such as "42", or text that does not parse, stays as it was.
      if (k == "text" && v.is_string() && value.value("type", "") == "text") {
        try {
          const Json inner = parse_json(v.get<std::string>());
          if (inner.is_object() || inner.is_array()) {
            out["text~json"] = normal_.json(inner);
            continue;
          }
        } catch (const std::exception&) {
        }
      }
      out[k] = decode_text_items(v);
    }
    return out;
  }

  // The document by operation: method, path, operation id, parameters,
  // request body and answers; the component names; and a hash of the whole.
  static std::string openapi_summary(const Json& doc, const std::string& raw) {
    // The raw size and hash catch any change to the document, while the lines below show where it
    // changed.
    std::string out = "(the OpenAPI document, " + std::to_string(raw.size()) + " bytes, sha256 " + sha_prefix(raw) +
                      ", summarised)\n";
    out += "openapi " + doc.value("openapi", "") + "; info " + dump_compact(doc.value("info", Json::object())) + "\n";
    const Json paths = doc.value("paths", Json::object());
    for (const auto& [path, methods] : paths.items()) {
      for (const auto& [method, op] : methods.items()) {
        out += ascii_upper(method) + " " + path + "  " + op.value("operationId", "") + "  tags " +
               dump_compact(op.value("tags", Json::array())) + "\n";
        std::string params;
        for (const Json& p : op.value("parameters", Json::array()))
          params += (params.empty() ? "" : ", ") + p.value("in", "") + ":" + p.value("name", "") +
                    (p.value("required", false) ? "*" : "");
        if (!params.empty()) out += "    parameters: " + params + "\n";
        // One "body:" line per media type of the request body, with its schema dumped compactly.
        const Json body = op.contains("requestBody") ? op["requestBody"].value("content", Json::object()) : Json::object();
        for (const auto& [type, content] : body.items())
          out += "    body: " + type + " " + dump_compact(content.value("schema", Json::object())) + "\n";
        std::string answers;
        const Json responses = op.value("responses", Json::object());
        for (const auto& [code, answer] : responses.items())
          answers += (answers.empty() ? "" : ", ") + code + " " + answer.value("description", "");
        out += "    answers: " + answers + "\n";
      }
    }
    std::string schemas;
    const Json components = doc.contains("components") ? doc["components"].value("schemas", Json::object()) : Json::object();
    for (const auto& [name, schema] : components.items())
      schemas += (schemas.empty() ? "" : ", ") + name;
    out += "schemas: " + schemas + "\n";
    out += "tags: " + dump_compact(doc.value("tags", Json::array())) + "\n";
    return out;
  }

  // The body is rendered first because rendering decides `changed`, which the head needs to hide
  // Content-Length.
  void write_answer(const WireAnswer& a, const std::string& target) {
    bool changed = false;
    const std::string body = a.answered ? render_body(a, target, changed) : "";
    write_head(a, changed);
    if (!body.empty()) out_ += body + (body.back() == '\n' ? "" : "\n");
  }

  // One request on the client's connection, written to the snapshot.
  WireAnswer call(const std::string& method, const std::string& target, Headers headers = {}, std::string body = {},
                  std::string body_note = {}, std::string title = {}) {
    // The query is stripped so that "/api/history?limit=2" counts as "/api/history" in
    // routes_not_exercised().
    requested_.emplace_back(method, target.substr(0, target.find('?')));
    write_request(method, target, headers, body_note, title);
    // Every call shares the one client connection, so a step that leaves it unusable shows up in
    // the answers of the steps after it.
    WireAnswer a = wire_->exchange(request_bytes(method, target, headers, body), method == "HEAD");
    write_answer(a, target);
    return a;
  }

  WireAnswer get(const std::string& target, std::string title = {}) { return call("GET", target, {}, {}, {}, std::move(title)); }

  // The compact body is also the note, so the snapshot shows exactly what was sent.
  WireAnswer send_json(const std::string& method, const std::string& target, const Json& body, std::string title = {}) {
    const std::string text = dump_compact(body);
    return call(method, target, {{"Content-Type", "application/json"}}, text, "json " + text, std::move(title));
  }

  // The boundary in the header is the one multipart() writes.
  WireAnswer send_form(const std::string& target, const std::vector<FormPart>& parts, std::string title = {}) {
    return call("POST", target, {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                multipart(parts), multipart_note(parts), std::move(title));
  }

  // The sample picture as a file part. The field is "image" by default, and "images" for batches.
  FormPart picture(const std::string& field = "image") const { return {field, "plates.png", "image/png", plates_}; }

  // A URL on the picture host, which serves /plates.png and answers /gone.png with 404.
  std::string pictures_url(const std::string& name) const { return pictures_.url() + "/" + name; }

  // ------------------------------------------------------------ the sequence

  void service_and_documents() {
    // Health and documentation routes, then edge cases on the shared connection: a foreign Host
    // header, a CORS preflight and two origins, an unknown route, a DELETE on /api/stats, and a
    // watchlist path with a trailing slash.
    section("The service and its documents");
    get("/api/health");
    get("/api/health?detailed=true");
    get("/api/health/check");
    get("/");
    get("/favicon.ico");
    get("/docs");
    get("/redoc");
    get("/docs/assets/swagger-ui-bundle.js");
    get("/docs/assets/swagger-ui.css");
    get("/docs/assets/favicon.png");
    get("/redoc/assets/redoc.standalone.js");
    get("/openapi.json");
    // Because a Host header is given, request_bytes adds none of its own.
    call("GET", "/api/health?pretty=false", {{"Host", "rebound.example"}});
    call("OPTIONS", "/api/history",
         {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
    call("GET", "/api/alerts/count", {{"Origin", "http://localhost:3000"}});
    call("GET", "/api/alerts/count", {{"Origin", "https://elsewhere.example"}});
    get("/api/no-such-route");
    call("DELETE", "/api/stats");
    get("/api/watchlist/");
  }

  // Each recognition adds to history in the order sent, and the later history, image and alert
  // steps rely on that order.
  void recognition() {
    section("Recognition");
    send_form("/api/anpr", {picture()});
    // Region given as a plain form field next to the picture.
    send_form("/api/anpr", {picture(), {"region", "", "", "kr"}});
    // A text file in the image field, then a form with no image at all.
    send_form("/api/anpr", {{"image", "notes.txt", "text/plain", "plate list\n"}});
    send_form("/api/anpr", {{"region", "", "", "kr"}});
    // Computed once and reused for the attribute route; the note shows a placeholder instead of
    // the base64 text.
    const std::string b64 = base64_encode(plates_);
    call("POST", "/api/anpr/base64", {{"Content-Type", "application/json"}}, dump_compact(Json{{"image", b64}}),
         "json {\"image\": <base64 of plates.png>}");
    // The image member is a number rather than text.
    send_json("POST", "/api/anpr/base64", Json{{"image", 5}});
    call("POST", "/api/anpr/binary", {{"Content-Type", "image/png"}}, plates_,
         "body plates.png (" + std::to_string(plates_.size()) + " bytes)");
    // An empty binary body with a generic type.
    call("POST", "/api/anpr/binary", {{"Content-Type", "application/octet-stream"}}, "", "empty body");
    send_json("POST", "/api/anpr/url", Json{{"url", pictures_url("plates.png")}});
    send_json("POST", "/api/anpr/url", Json{{"url", pictures_url("gone.png")}});
    // Nothing is expected on port 1. The connection failure is reported with a duration, which the
    // "after <n> ms" rule hides.
    send_json("POST", "/api/anpr/url", Json{{"url", "http://localhost:1/plates.png"}});
    // A URL request without the url member.
    send_json("POST", "/api/anpr/url", Json::object());
    // A batch mixing the sample picture with a text file.
    send_form("/api/anpr/batch", {picture("images"), {"images", "notes.txt", "text/plain", "plate list\n"}});

    // Each of these calls increments the cloud stub's counter, which shows in the call counts and
    // request ids of its answers.
    section("Recognition with vehicle attributes (cloud stand-in)");
    send_form("/api/anpr/mmc", {picture()});
    call("POST", "/api/anpr/mmc/base64", {{"Content-Type", "application/json"}}, dump_compact(Json{{"image", b64}}),
         "json {\"image\": <base64 of plates.png>}");
    call("POST", "/api/anpr/mmc/binary", {{"Content-Type", "image/png"}}, plates_,
         "body plates.png (" + std::to_string(plates_.size()) + " bytes)");
    send_json("POST", "/api/anpr/mmc/url", Json{{"url", pictures_url("plates.png")}});
    send_json("POST", "/api/anpr/mmc/url", Json{{"url", "http://10.0.0.1/plates.png"}});
    send_form("/api/anpr/mmc/batch", {picture("images"), {"images", "notes.txt", "text/plain", "plate list\n"}});
    send_form("/api/anpr/mmc", {{"image", "notes.txt", "text/plain", "plate list\n"}});
  }

  void saved_images() {
    section("Saved images");
    // Files of the first two records, a name that does not exist, and a name holding an encoded
    // "../" towards the history database.
    for (const char* name : {"1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg", "1_crop_1.jpg", "2_full.jpg", "no_such.jpg",
                             "..%2Fserver_history.db"})
      get(std::string("/api/images/") + name);
  }

  // Paging, lookup by id (existing, missing, not a number), search, the three exports, stats and
  // chart. After each export a health request on the same connection records that the connection
  // still serves.
  void history() {
    section("History and statistics");
    get("/api/history?limit=2");
    get("/api/history?limit=1&offset=3");
    get("/api/history/1");
    get("/api/history/999");
    get("/api/history/one");
    get("/api/history/search?q=ab12&limit=2");
    get("/api/history/search?q=ZZ99");
    get("/api/history/search?min_confidence=90&mmc_make=volvo&limit=1");
    get("/api/history/export/csv");
    get("/api/health?pretty=false", "GET /api/health?pretty=false (on the connection of the export)");
    get("/api/history/export/json?limit=1");
    get("/api/health?pretty=false", "GET /api/health?pretty=false (on the connection of the export)");
    get("/api/history/export/xml?limit=1&pretty=false");
    get("/api/health?pretty=false", "GET /api/health?pretty=false (on the connection of the export)");
    get("/api/stats");
    get("/api/stats/chart?period=24");
    // The record is deleted, fetched, then deleted again, so the snapshot holds the answer for an
    // id already gone.
    call("DELETE", "/api/history/2");
    get("/api/history/2");
    call("DELETE", "/api/history/2");
    // A batch mixing existing ids with id 404, then ids given as a string instead of a list.
    send_json("POST", "/api/history/batch-delete", Json{{"ids", Json::array({3, 4, 404})}});
    send_json("POST", "/api/history/batch-delete", Json{{"ids", "3"}});
    get("/api/stats");
  }

  // A watchlist entry is added before the recognition run while the event stream is open, so that
  // recognition can raise alerts.
  void watchlist_and_alerts() {
    section("Watchlist, alerts and live events");
    get("/api/watchlist");
    send_json("POST", "/api/watchlist", Json{{"plate", "ab-12"}, {"label", "Snapshot car"}});
    // A 65-character plate.
    send_json("POST", "/api/watchlist", Json{{"plate", std::string(65, 'A')}, {"label", "too long"}});
    get("/api/watchlist");
    get("/api/alerts");

    // The event stream on a connection of its own, while a recognition
    // raises alerts; read until the log line of a later step has come.
    requested_.emplace_back("GET", "/api/events");
    // A second connection, because the stream holds its connection open while the main one keeps
    // making calls.
    Wire events(port_);
    write_request("GET", "/api/events", {}, "", "GET /api/events (open while the next two steps run)");
    // Sent through begin() rather than call(), so the request is recorded in requested_ by hand
    // above.
    WireAnswer stream = events.begin(request_bytes("GET", "/api/events", {}, ""));
    auto has = [](const std::string& text) {
      return [text](const std::string& body) { return body.find(text) != std::string::npos; };
    };
    // The next steps run only once the stream has sent its "connected" event. Otherwise events
    // raised by them could be missed.
    const bool connected = stream.answered && events.follow(stream, has("event: connected\n"));
    send_form("/api/anpr", {picture()});
    call("PUT", "/api/threads?count=4");
    // Read until the thread resize's log line arrives on the stream. Anything sent before it, such
    // as the recognition's alert, is in what was read. It short-circuits when the stream never
    // connected.
    const bool followed = connected && events.follow(stream, has("Thread pool resized"));
    events.close();
    out_ += "\n### GET /api/events: what the stream sent until then\n";
    write_answer(stream, "/api/events");
    // The snapshot records that the stream ended early instead of failing here.
    if (!followed) out_ += "(the stream ended before the resize's log line)\n";

    get("/api/alerts");
    get("/api/alerts?unread_only=true&limit=1");
    get("/api/alerts/count");
    // Alerts are counted before and after being marked read.
    call("POST", "/api/alerts/read");
    get("/api/alerts/count");
    get("/api/history?limit=1");
    // The second delete of the same id records the answer for an entry already removed.
    call("DELETE", "/api/watchlist/1");
    call("DELETE", "/api/watchlist/1");
    get("/api/watchlist");
    get("/api/logs?limit=3");
  }

  // Thread count, region and models are changed and put back, and the attribute back end is
  // switched. A recognition under the changed region shows its effect, and the settings file is
  // shown at the end as the server has saved it.
  void settings_routes() {
    section("Settings");
    get("/api/threads");
    call("PUT", "/api/threads?count=2");
    get("/api/threads");
    // A count of zero.
    call("PUT", "/api/threads?count=0");
    get("/api/health");

    get("/api/regions");
    get("/api/region");
    send_json("PUT", "/api/region", Json{{"region", "korea"}});
    get("/api/region");
    send_form("/api/anpr", {picture()});
    send_json("PUT", "/api/region", Json{{"region", "atlantis"}});
    send_json("PUT", "/api/region", Json::object());
    // Set back to univ, so later steps recognise under it.
    send_json("PUT", "/api/region", Json{{"region", "univ"}});
    get("/api/region");

    send_json("PUT", "/api/models", Json{{"detector_model", "640p_fp32"}, {"ocr_model", "fp32"}});
    send_json("PUT", "/api/models", Json{{"detector_model", "no_such_model"}});
    send_json("PUT", "/api/models", Json::object());
    get("/api/health");

    get("/api/mmc/status");
    send_json("PUT", "/api/mmc/backend", Json{{"backend", "local"}});
    get("/api/mmc/status");
    // The on-device back end now reaches the fake llama-server, so this recognition's attributes
    // come from it rather than the cloud stub.
    send_form("/api/anpr/mmc", {picture()}, "POST /api/anpr/mmc (on-device back end, llama-server stand-in)");
    // An unknown back end name.
    send_json("PUT", "/api/mmc/backend", Json{{"backend", "quantum"}});
    get("/api/config");
    file("~/.zantrel/server_config.yaml", settings_file());
    get("/api/logs?limit=8");
  }

  // The error_code form keeps exists() from throwing. A missing file is written as "(missing)".
  void file(const std::string& shown, const fs::path& path) {
    out_ += "\n### file " + shown + "\n";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      out_ += "(missing)\n";
      return;
    }
    bool changed = false;
    out_ += indent(normalised_text(testkit::read_file(path), changed), "| ");
  }

  // MCP: a session's messages; each answer is one event-stream frame.
  WireAnswer mcp_post(const Json& message, const std::string& title = {}) {
    // Session headers are added only once initialize has given a session id. They are dropped
    // again after session_ is cleared.
    Headers headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    if (!session_.empty()) {
      headers.emplace_back("Mcp-Session-Id", session_);
      headers.emplace_back("MCP-Protocol-Version", "2025-06-18");
    }
    std::string note = "json " + dump_compact(message);
    // Long messages are cut to 300 characters plus "...".
    if (note.size() > 300) note = note.substr(0, 300) + "...";
    return call("POST", "/mcp", headers, dump_compact(message), note, title);
  }

  Json rpc(int id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  }

  Json tool(int id, const std::string& name, Json arguments = Json::object()) {
    return rpc(id, "tools/call", Json{{"name", name}, {"arguments", std::move(arguments)}});
  }

  void mcp() {
    section("MCP");
    const WireAnswer init = mcp_post(rpc(1, "initialize",
                                         Json{{"protocolVersion", "2025-06-18"},
                                              {"capabilities", Json::object()},
                                              {"clientInfo", Json{{"name", "snapshot"}, {"version", "1"}}}}));
    // Empty when the answer carries no session id, and then later posts go without session
    // headers.
    session_ = init.header("Mcp-Session-Id").value_or("");
    // A notification: no id, so no result is expected.
    mcp_post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    mcp_post(rpc(2, "tools/list"));
    mcp_post(tool(3, "list_regions"));
    mcp_post(tool(4, "server_status"));
    mcp_post(tool(5, "get_history", Json{{"limit", 1}}));
    {
      // Built by hand rather than through mcp_post, so the note shows a placeholder instead of the
      // first 300 characters of the base64 text.
      Json call = tool(6, "detect_plate", Json{{"image_base64", base64_encode(plates_)}});
      requested_.emplace_back("POST", "/mcp");
      write_request("POST", "/mcp", {}, "json tools/call detect_plate {\"image_base64\": <base64 of plates.png>}",
                    "POST /mcp tools/call detect_plate");
      Headers headers = {{"Accept", "application/json, text/event-stream"},
                         {"Content-Type", "application/json"},
                         {"Mcp-Session-Id", session_},
                         {"MCP-Protocol-Version", "2025-06-18"}};
      write_answer(wire_->exchange(request_bytes("POST", "/mcp", headers, dump_compact(call))), "/mcp");
    }
    mcp_post(tool(7, "detect_plate_url", Json{{"image_url", pictures_url("plates.png")}}));
    // A link-local address outside ZANTREL_URL_FETCH_ALLOW.
    mcp_post(tool(8, "detect_plate_url", Json{{"image_url", "http://169.254.169.254/latest/meta-data/"}}));
    mcp_post(tool(9, "no_such_tool"));
    note("Eight more calls at once (what reaches the server's standard error is at the end):");
    // Ids 10 to 17, titled "1 of 8" to "8 of 8". The note above points to the server's standard
    // error, shown at the end.
    for (int id = 10; id < 18; ++id) mcp_post(tool(id, "list_regions"), "POST /mcp tools/call list_regions (" + std::to_string(id - 9) + " of 8)");

    // The session's own event stream: its head.
    {
      // Only the status line and headers are written. The stream's connection closes when `stream`
      // leaves this scope.
      requested_.emplace_back("GET", "/mcp");
      Headers headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session_}, {"MCP-Protocol-Version", "2025-06-18"}};
      write_request("GET", "/mcp", headers, "", "GET /mcp (the session's stream; its head only)");
      Wire stream(port_);
      WireAnswer head = stream.begin(request_bytes("GET", "/mcp", headers, ""));
      write_head(head, false);
    }
    // The session is ended, then used again, then dropped, so both the ended-session and
    // no-session answers are recorded.
    call("DELETE", "/mcp", {{"Mcp-Session-Id", session_}, {"MCP-Protocol-Version", "2025-06-18"}});
    mcp_post(rpc(18, "tools/list"), "POST /mcp tools/list (the ended session)");
    session_.clear();
    mcp_post(rpc(19, "tools/list"), "POST /mcp tools/list (no session)");
    // GET on the mount with a trailing slash and no session.
    call("GET", "/mcp/", {{"Accept", "text/event-stream"}});
  }

  // Late in the sequence, so that a change here moves few later lines.
  void batches() {
    section("Batches against the pixel budget");
    // 0.92 + 0.92 = 1.84 megapixels, within the 2 megapixels in flight set in the settings file.
    note("Two sample pictures of 0.92 megapixels each, with 2 megapixels in flight allowed:");
    send_form("/api/anpr/batch", {picture("images"), picture("images")});
    send_form("/api/anpr/mmc/batch", {picture("images"), picture("images")});
  }

  // ------------------------------------------------------------ the console

  void console_run(const std::vector<std::string>& args) {
    // A value after "--port" that equals the server's port is shown as "<port>".
    std::string shown = "za-anpr";
    for (std::size_t i = 0; i < args.size(); ++i)
      shown += " " + (i > 0 && args[i - 1] == "--port" && args[i] == std::to_string(port_) ? "<port>" : args[i]);
    out_ += "\n### $ " + normal_.text(shown) + "\n";
    std::vector<std::string> argv = {ZANTREL_CONSOLE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // NO_COLOR keeps colour codes out of the recorded output. Input is empty, and a run is stopped
    // after 120 s.
    const process::RunResult r =
        process::run(argv, {.env = {{"NO_COLOR", "1"}}, .in = process::Stream::null(), .timeout = process::Seconds(120)});
    // A run stopped by the time-out is marked next to its status.
    out_ += "exit status " + std::to_string(r.status.returncode) + (r.timed_out ? " (timed out)" : "") + "\n";
    bool changed = false;
    // Server-list rows are rewritten after text(), so the version column already reads "<version>"
    // when list_rows matches it.
    out_ += "stdout:\n" + indent(list_rows(normalised_text(r.out, changed)), "| ");
    out_ += "stderr:\n" + indent(normalised_text(r.err, changed), "| ");
  }

  // The row of `server list` shows the server's pid and port in columns.
  std::string list_rows(std::string text) const {
    // The row carries the raw pid and port as bare columns, which neither the "PID: " rule nor the
    // port rule covers. For example "\n  1   4321   41234   <version>   7s   " becomes "\n  1
    // <pid>  <port>  <version>  <uptime>  ", with the column widths fixed as well.
    const std::regex row("(\\n  1 +)" + std::to_string(server_->pid()) + " +" + std::to_string(port_) + " +<version> +\\d+[smh] +");
    return std::regex_replace(text, row, "$1<pid>  <port>  <version>  <uptime>  ");
  }

  // Console commands run against the running server, including a daemon start while it already
  // runs and a detect with one missing file. The server is then stopped, and status and health are
  // asked again once it has gone.
  void console() {
    section("The console against the running server");
    const std::string port = std::to_string(port_);
    console_run({"server", "start", "--daemon"});
    console_run({"server", "status"});
    console_run({"server", "health", "--port", port});
    console_run({"server", "mmc", "--port", port});
    // The sample is written into the temporary HOME so its path normalises to "<home>/plates.png".
    const fs::path sample = home_.path() / "plates.png";
    testkit::write_file(sample, plates_);
    console_run({"server", "detect", sample.string(), "--port", port});
    console_run({"server", "detect", sample.string(), (home_.path() / "missing.png").string(), "--mmc", "--region",
                 "kr", "--port", port});
    console_run({"server", "region", "--port", port});
    console_run({"server", "region", "korea", "--port", port});
    console_run({"server", "region", "univ", "--port", port});
    console_run({"server", "list"});
    console_run({"server", "logs", "-n", "5"});
    console_run({"mmc-backend"});
    console_run({"mmc-backend", "local", "--port", port});
    console_run({"mmc-backend", "cloud", "--port", port});
    file("~/.zantrel/server_config.yaml", settings_file());
    console_run({"server", "stop", "--port", port});
    // Waits up to 60 s for the server to exit after the stop command. The result is empty if it is
    // still running.
    const auto status = server_->wait(60s);
    console_run({"server", "status"});
    console_run({"server", "health", "--port", port});

    section("The server program's own output");
    // The exit status, or "(still running)", comes before the server's own output, which includes
    // what the MCP calls wrote to standard error.
    out_ += "exit status " + (status ? std::to_string(status->returncode) : std::string("(still running)")) + "\n";
    bool changed = false;
    out_ += "stdout:\n" + indent(normalised_text(server_->out(), changed), "| ");
    out_ += "stderr:\n" + indent(normalised_text(server_->err(), changed), "| ");
  }

  // Members are destroyed in reverse order: the connection and server go before the stubs, the
  // environment changes and the temporary HOME.
  testkit::TempHome home_;
  // Clears the server's variables from the environment for the run's lifetime.
  ServerVariablesUnset unset_;
  // Unsets ZANTREL_ANPR_STARTED_BY for the run's lifetime.
  testkit::ScopedEnv started_by_{"ZANTREL_ANPR_STARTED_BY", std::nullopt};
  testkit::ModelService models_;
  testkit::StubServer cloud_, pictures_;
  // Atomic, because the stub's handlers update it while the run reads it.
  std::atomic<int> cloud_calls_{0};
  testkit::TempDir llama_dir_{"zantrel-snapshot-llama"};
  std::optional<process::Child> llama_;
  int llama_port_ = 0;
  int port_ = 0;
  std::string plates_;
  std::string version_;
  Normaliser normal_;
  std::optional<ServerProcess> server_;
  std::optional<Wire> wire_;
  std::string session_;
  std::string out_;
  // Method and path without the query, for every request sent, including the hand-built ones.
  std::vector<std::pair<std::string, std::string>> requested_;
};

// Local hour of the clock, compared before and after a run.
int local_hour() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  return parts.tm_hour;
}

// Both texts go to temporary files so diff -u can compare them. The labels make the header name
// the committed file and "this run".
std::string unified_diff(const std::string& expected, const std::string& actual) {
  testkit::TempDir dir("zantrel-snapshot-diff");
  testkit::write_file(dir / "server_snapshot.txt", expected);
  testkit::write_file(dir / "this_run.txt", actual);
  const process::RunResult r =
      process::run({"diff", "-u", "--label", "tests/server/app/data/server_snapshot.txt", "--label", "this run",
                    (dir / "server_snapshot.txt").string(), (dir / "this_run.txt").string()});
  return r.out;
}

TEST(ServerSnapshot, AnswersMatchTheCommittedSnapshot) {
  std::string why;
  // Without a private network namespace the test is skipped, since `server list` would also see
  // other servers on the machine.
  if (!testkit::enter_private_network(why)) GTEST_SKIP() << why;
  std::string text;
  std::vector<std::string> missing;
  // The chart counts by hour: a run that crosses an hour is run again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int hour = local_hour();
    SnapshotRun run;
    text = run.run();
    missing = run.routes_not_exercised();
    if (local_hour() == hour) break;
  }
  // Checked in update mode too, so a new route needs a step before the snapshot can be accepted.
  EXPECT_TRUE(missing.empty()) << "routes without a step in the snapshot: " << testing::PrintToString(missing);

  const char* update = std::getenv("ZANTREL_UPDATE_SNAPSHOT");
  // Update mode writes the text and returns without comparing.
  if (update && std::string(update) == "1") {
    testkit::write_file(kSnapshotFile, text);
    std::cout << "wrote " << kSnapshotFile << "\n";
    return;
  }
  std::error_code ec;
  // Without a committed file there is nothing to compare, and the message says how to write one.
  ASSERT_TRUE(fs::exists(kSnapshotFile, ec)) << kSnapshotFile << " is missing; write it with ZANTREL_UPDATE_SNAPSHOT=1";
  const std::string expected = testkit::read_file(kSnapshotFile);
  if (expected != text) {
    // The whole text of this run, for a closer look.
    const fs::path actual = fs::temp_directory_path() / "server_snapshot.this_run.txt";
    testkit::write_file(actual, text);
    std::string diff = unified_diff(expected, text);
    std::size_t at = 0;
    // Keeps the diff up to its 400th line, and marks that more follows.
    for (int line = 0; line < 400 && at != std::string::npos; ++line) at = diff.find('\n', at + 1);
    if (at != std::string::npos) diff = diff.substr(0, at + 1) + "... (the diff goes on)\n";
    ADD_FAILURE() << "the server's answers differ from " << kSnapshotFile << "; this run's text is in " << actual
                  << " (rewrite the snapshot with ZANTREL_UPDATE_SNAPSHOT=1 when the change is meant):\n"
                  << diff;
  }
}

}  // namespace
}  // namespace zantrel::server::test

// Byte-identity check between two builds of za-anpr-server: both programs
// run side by side, each on its own copy of one store of detections (plates
// with vehicle attributes, watchlist hits and their alerts, saved images),
// under HOMEs of the same shape, and every request of a fixed script goes
// to A and then to B: the records routes (statistics, history pages,
// searches, every detection by id, exports, watchlist, alerts, images), MCP
// (initialize, the tools, get_history at many limits), then writes
// (watchlist entries, deletions, alerts read, recognitions that raise
// alerts, pictures fetched by URL from servers on 127.0.0.1 and refused
// ones, through REST and MCP) and the reads again. Status line, headers and body are compared
// after what varies from run to run is masked (the date, durations, the
// uptime, clock times written during the run, the MCP session id, the two
// folders' names); at the end the server logs, standard error and every
// file of the two results folders are compared the same way.
//
//   server_identity <za-anpr-server A> <za-anpr-server B> [detections]
//
// Prints one line per differing request (and a count per route family) and
// ends with status 0 when every answer of B matched A's;
// SERVER_IDENTITY_VERBOSE=1 prints every request.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/free_ports.h"
#include "fixtures/loopback_client.h"
#include "fixtures/http_stub.h"
#include "fixtures/model_service.h"
#include "fixtures/picture_server.h"
#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"

using namespace zantrel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ the store

const char* const kMakes[] = {"Volkswagen", "Toyota", "BMW", "Ford", "Renault"};
// Each vehicle table is indexed modulo its length of 5 (2 for sides) in fill_store.
const char* const kModels[] = {"Golf", "Corolla", "X5", "Focus", "Clio"};
const char* const kColours[] = {"silver", "black", "white", "blue", "red"};
const char* const kTypes[] = {"estate", "hatchback", "suv", "sedan", "van"};
const char* const kNations[] = {"D", "F", "NL", "ZA", "GB"};
const char* const kSides[] = {"rear", "front"};
// These four plates fill the watchlist and are also written as detected plate texts, which raises
// the alerts.
const char* const kWatched[] = {"WATCH1", "CA77", "ZZ-9", "GP 12"};

// `detections` detections written through the store, with alerts for the
// plates the watchlist holds, half of them read; their clock times moved
// into 2025, so that anything a server writes during the run (2026 or
// later) tells itself apart.
void fill_store(const fs::path& file, const fs::path& images, int detections) {
  fs::create_directories(images);
  {
    // The database is scoped so it is closed before sqlite3 reopens the file below to rewrite the
    // times.
    store::ANPRDatabase db(file);
    for (const char* plate : kWatched) db.add_watchlist(plate, std::string("label of ") + plate);
    // The matcher is taken after all four watchlist entries exist, so each of them can match.
    const store::WatchlistMatcher matcher = db.watchlist_matcher();
    for (int i = 0; i < detections; ++i) {
      store::NewDetection d;
      // i % 11 == 0 gives a detection with no plates; otherwise there are 1 + i % 4 plates. For
      // example, i = 5 gives 2, i = 11 gives 0 and i = 12 gives 1.
      const int plates = i % 11 == 0 ? 0 : 1 + i % 4;
      Json per_plate = Json::array();
      for (int p = 0; p < plates; ++p) {
        std::string text = "CA" + std::to_string(i) + "X" + std::to_string(p);
        // For example, i = 17 with p = 0 becomes kWatched[1] = "CA77", and i = 34 becomes
        // kWatched[2] = "ZZ-9".
        if ((i + p) % 17 == 0) text = kWatched[(i / 17) % 4];
        // This check comes after the watchlist substitution, so it wins when both apply. For
        // example, i = 901 = 17 * 53 with p = 0 gives "ab-901".
        if ((i + p) % 53 == 0) text = "ab-" + std::to_string(i);
        d.plates.push_back(text);
        // (i * 7 + p) % 50 runs from 0 to 49, so confidences range from 0.5 to 0.99.
        d.confidences.push_back(0.5 + 0.01 * ((i * 7 + p) % 50));
        // Each further plate's box moves 40 px to the right.
        d.bboxes.push_back(Json::array({100 + 40 * p, 200, 140 + 40 * p, 230}));
        per_plate.push_back(Json{{"make", kMakes[(i + p) % 5]},    {"model", kModels[(i + 2 * p) % 5]},
                                 {"color", kColours[(i / 3) % 5]}, {"type", kTypes[(i / 5) % 5]},
                                 {"plate_nation", kNations[i % 5]}, {"vehicle_side", kSides[i % 2]}});
      }
      // A detection counts as failed only when it has no plates.
      d.success = plates > 0;
      d.processing_time = 0.25 + 0.001 * (i % 100);
      d.detector_time = 0.125;
      d.ocr_time = 0.0625 + 0.0001 * (i % 10);
      // Detection confidences are set on every third detection; mmc_data is left out on every
      // seventh.
      if (i % 3 == 0) d.detection_confidences = Json::array({0.9, 0.8});
      if (i % 7 != 0) d.mmc_data = Json{{"per_plate", std::move(per_plate)}};
      // Every watchlist match becomes an alert with the fixed confidence 0.875.
      for (const store::WatchlistMatch& m : matcher.match(d.plates))
        d.alerts.push_back({.plate = m.detected_plate, .label = m.label, .confidence = 0.875});
      const bool with_images = i % 5 == 0;
      // The store passes the id it assigned. Every fifth detection gets two placeholder files
      // named from that id, and the rest return nullopt.
      db.store_detection(d, [&](int64_t id) -> std::optional<store::ImageNames> {
        if (!with_images) return std::nullopt;
        const std::string stem = std::to_string(id) + "_identity";
        testkit::write_file(images / (stem + "_full.jpg"), "full " + std::to_string(id));
        testkit::write_file(images / (stem + "_thumb.jpg"), "thumb " + std::to_string(id));
        return store::ImageNames{stem + "_full.jpg", stem + "_thumb.jpg"};
      });
      // Marked once, midway: with 1200 detections this happens at i = 600, so alerts from earlier
      // detections are read and later ones are not.
      if (i == detections / 2) db.mark_alerts_read();
    }
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  // Times are built from the id. For id 61 the time is hour (61 / 60) % 24 = 1, minute 1, second
  // 427 % 60 = 7 and microseconds 2257, giving "2025-06-<today's day>T01:01:07.002257". Alerts
  // copy their detection's time, and watchlist id 3 gets "2025-05-01T08:00:03".
  const char* sql =
      "UPDATE detections SET timestamp = strftime('2025-06-%d', 'now') || 'T' ||"
      "  printf('%02d:%02d:%02d.%06d', (id / 60) % 24, id % 60, (id * 7) % 60, (id * 37) % 1000000);"
      "UPDATE alerts SET timestamp = (SELECT timestamp FROM detections d WHERE d.id = alerts.detection_id);"
      "UPDATE watchlist SET created_at = '2025-05-01T08:00:0' || id;";
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql, nullptr, nullptr, &error);
  // The message is copied before sqlite3_free, and the handle is closed before any throw.
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("rewriting the times: " + why);
}

// ------------------------------------------------------------ the servers

struct Side {
  std::string name;  // "srv-a" or "srv-b": folders of the same length
  fs::path root;
  int port = 0;
  // Stays empty until start() spawns the program.
  std::optional<process::Child> child{};
  // Filled by open_session in main and masked as "<session>" in every answer.
  std::string session{};  // its MCP session id
};

// Starts `program` on the folder `side.root`, a copy of `templ` (none: the
// folder as it is).
void start(Side& side, const std::string& program, const fs::path& templ) {
  // Without a template, as on the first start, the program runs on `side.root` itself.
  if (!templ.empty()) fs::copy(templ, side.root, fs::copy_options::recursive);
  const fs::path settings = side.root / "settings.yaml";
  // Rewritten on every start so that each copy points at its own database under its own root.
  testkit::write_file(settings, "health:\n  enabled: false\nserver:\n  threads: 2\nstorage:\n  database: " +
                                    (side.root / "store" / "history.db").string() + "\n");
  side.port = testkit::port_for_later();
  process::EnvChanges env;
  // HOME lies inside the root; files_of later reads logs from home/.zantrel/logs there.
  env["HOME"] = (side.root / "home").string();
  env["ANPR_MMC_ENABLED"] = "false";
  env["ZANTREL_MMC_URL"] = std::nullopt;
  env["ZANTREL_URL_FETCH_ALLOW"] = "127.0.0.1/32";  // the remote servers of the URL fetches
  // stdout and stderr are truncated into the root, where the readiness check and the final file
  // comparison read them.
  side.child.emplace(process::spawn(
      {program, "--host", "127.0.0.1", "--port", std::to_string(side.port), "--config", settings.string()},
      {.env = std::move(env),
       .new_session = true,
       .in = process::Stream::null(),
       .out = process::Stream::truncate_to(side.root / "out.txt"),
       .err = process::Stream::truncate_to(side.root / "err.txt")}));
  // Polls out.txt every 50 ms for up to 120 s for the ready line. It stops early if the child
  // exits, and then throws with both outputs.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (testkit::read_file(side.root / "out.txt").find("Server ready on") != std::string::npos) return;
    if (!side.child->running()) break;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(side.name + " did not start: " + testkit::read_file(side.root / "out.txt") +
                           testkit::read_file(side.root / "err.txt"));
}

// One request, its whole answer as sent (the connection closes after it).
std::string exchange(const Side& side, const std::string& method, const std::string& target,
                     const std::string& headers, const std::string& body) {
  // Each request opens a fresh connection. With Connection: close the whole answer is what arrives
  // before the server closes.
  testkit::RawClient c(side.port);
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(side.port) +
                     "\r\nConnection: close\r\n" + headers;
  // An empty POST or PUT still sends "Content-Length: 0"; a GET or DELETE without a body sends no
  // length.
  if (!body.empty() || method == "POST" || method == "PUT") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(head + "\r\n" + body);
  c.read(60s);
  return c.got();
}

// ------------------------------------------------------------ masking

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position without advancing, so the string is returned
  // unchanged.
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement such as ":<port>" is never
  // scanned again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The body of an answer as its client reads it (chunks joined).
std::string unchunked(const std::string& body) {
  // Reads a hex size line, takes that many bytes and skips their CRLF. "5\r\nhello\r\n0\r\n\r\n"
  // gives "hello"; a body with no CRLF at all comes back unchanged.
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t line = body.find("\r\n", at);
    if (line == std::string::npos) return body;
    const std::size_t n = std::strtoul(body.substr(at, line - at).c_str(), nullptr, 16);
    if (n == 0) break;
    out += body.substr(line + 2, n);
    at = line + 2 + n + 2;
  }
  return out;
}

// What varies from run to run, masked; the rest as sent. Framing
// (Content-Length, chunk sizes) is compared through the masked body.
std::string masked(const Side& side, const std::string& answer) {
  // Without a blank line the whole answer is treated as head and the body is empty.
  const std::size_t end = answer.find("\r\n\r\n");
  std::string head = end == std::string::npos ? answer : answer.substr(0, end);
  std::string body = end == std::string::npos ? "" : answer.substr(end + 4);
  // Joining the chunks keeps differences in chunk boundaries from counting as differences.
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) body = unchunked(body);
  // Date and Content-Length are dropped from the head, so a length that changed only because of
  // masked values does not count.
  static const std::regex date("\r\nDate: [^\r]*"), length("\r\nContent-Length: [0-9]*");
  head = std::regex_replace(head, date, "");
  head = std::regex_replace(head, length, "");
  std::string text = head + "\r\n\r\n" + body;
  // The session id and the root path are replaced before the port, and each side uses its own
  // values, so both texts end up with the same placeholders.
  if (!side.session.empty()) text = replace_all(text, side.session, "<session>");
  text = replace_all(text, side.root.string(), "<root>");
  text = replace_all(text, ":" + std::to_string(side.port), ":<port>");
  // Matches only years 2026 to 2099, for example "2026-03-04T05:06:07.123" becomes "<now>". The
  // 2025 times written into the store stay visible and are compared.
  static const std::regex now_time("20(2[6-9]|[3-9][0-9])-[0-9][0-9]-[0-9][0-9][T ][0-9:]{8}(\\.[0-9]+)?");
  // Also matches the backslash-escaped quotes of JSON carried inside a JSON string, as in MCP text
  // content.
  static const std::regex clock_time("\"timestamp\\\\?\": ?\\\\?\"[0-9][0-9]:[0-9][0-9]:[0-9][0-9]");
  // The key keeps its plain or escaped quotes through $1 and $3, and only the numeric value
  // becomes <n>.
  static const std::regex durations(
      "(\"|\\\\\")(processing_time|detector_time|ocr_time|processing_sec|detector_sec|ocr_sec|uptime|uptime_seconds|"
      "avg_processing_sec|processing_time_ms|detector_time_ms|ocr_time_ms|memory_mb|_client_sec)(\"|\\\\\"): "
      "?[-0-9.e+]+");
  // This must run before csv_times, whose pattern anchors on the "<now>," that this replacement
  // leaves.
  text = std::regex_replace(text, now_time, "<now>");
  text = std::regex_replace(text, clock_time, "\"timestamp\": \"<clock>");
  // The durations of a log line ("Detected: AB12 (0.03s)") and of the
  // export's rows written during the run.
  static const std::regex line_seconds("\\([0-9]+\\.[0-9]+s\\)");
  // After a <now> field and three more fields, the next three numbers are masked. For example,
  // "<now>,a,b,c,0.031,0.012,0.004" becomes "<now>,a,b,c,<n>,<n>,<n>".
  static const std::regex csv_times("(<now>,[^,\n]*,[^,\n]*,[^,\n]*,)[-0-9.e]+,[-0-9.e]+,[-0-9.e]+");
  text = std::regex_replace(text, durations, "$1$2$3: <n>");
  text = std::regex_replace(text, line_seconds, "(<n>s)");
  text = std::regex_replace(text, csv_times, "$1<n>,<n>,<n>");
  return text;
}

// ------------------------------------------------------------ the script

struct Call {
  // The key under which main counts compared and differing answers.
  std::string family;
  std::string method, target, headers, body;
  // When set, run() adds each side's session headers before sending.
  bool mcp = false;
};

// A JSON-RPC 2.0 request; the caller picks the id.
std::string mcp_body(int id, const std::string& method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  return m.dump();
}

const std::string kMcpHeaders = "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";

// `round` sets the base of the MCP ids, so the first round uses 101 and up and the second 201 and
// up.
std::vector<Call> reads(int detections, int round) {
  std::vector<Call> calls;
  const auto get = [&](const std::string& family, const std::string& target) {
    calls.push_back({family, "GET", target, "", ""});
  };
  get("stats", "/api/stats");
  for (const char* period : {"", "?period=24", "?period=720", "?period=100000", "?period=0", "?period=-5", "?period=abc"})
    get("stats", std::string("/api/stats/chart") + period);
  get("history", "/api/history");
  // 12 limits x 8 offsets gives 96 history pages. Offsets 1199 and 1200 sit at the end of the
  // default 1200-detection store.
  for (const char* limit : {"1", "2", "7", "20", "50", "100", "999", "1000", "1001", "0", "-1", "x"})
    for (const char* offset : {"0", "1", "13", "500", "1199", "1200", "5000", "-3"})
      get("history", std::string("/api/history?limit=") + limit + "&offset=" + offset);
  get("history", "/api/history?limit=3&pretty=false");
  // 10 queries x 3 limits gives 30 searches. The query text, including "%" and "_", is sent
  // unencoded.
  for (const char* q : {"", "CA1", "ca1", "WATCH", "ZZ", "%", "_", "X0", "ab-", "nothing"})
    for (const char* limit : {"5", "100", "1000"})
      get("search", std::string("/api/history/search?q=") + q + "&limit=" + limit);
  for (const char* filter :
       {"min_confidence=0.9", "min_confidence=50", "min_confidence=95", "min_confidence=101", "min_confidence=-1",
        "mmc_make=Toyota", "mmc_make=toyota", "mmc_model=Golf", "mmc_color=red", "mmc_type=van", "mmc_nation=ZA",
        "mmc_side=front", "mmc_make=BMW&mmc_color=white&limit=1000", "date_from=2025-01-01", "date_to=2025-01-01",
        "date_from=2025-06-01&date_to=2030-01-01&limit=1000", "offset=10&limit=10", "offset=-1", "limit=0",
        "q=CA&offset=990&limit=20", "min_confidence=x"})
    get("search", std::string("/api/history/search?") + filter);
  // Ids -1 to detections + 3 (1,205 requests for 1200) cover the missing ids at both ends.
  for (int id = -1; id <= detections + 3; ++id) get("detection", "/api/history/" + std::to_string(id));
  get("detection", "/api/history/abc");
  get("detection", "/api/history/99999999999999999999");
  for (const char* e : {"/csv", "/csv?limit=0", "/csv?limit=10", "/json?limit=25", "/json?limit=25&pretty=false",
                        "/xml?limit=3", "/csv?limit=-2"})
    get("export", std::string("/api/history/export") + e);
  get("watchlist", "/api/watchlist");
  for (const char* limit : {"", "?limit=1", "?limit=50", "?limit=1000", "?limit=0", "?limit=-1", "?limit=q"})
    get("alerts", std::string("/api/alerts") + limit);
  get("alerts", "/api/alerts/count");
  // 6 ids x 2 suffixes; only the ids the store gave images have these files.
  for (int id : {1, 5, 6, 10, 11, 100})
    for (const char* suffix : {"_identity_full.jpg", "_identity_thumb.jpg"})
      get("images", "/api/images/" + std::to_string(id) + suffix);
  for (const char* name : {"nothing.jpg", "..%2Fsettings.yaml", "%2e%2e", "1_full.jpg"}) get("images", std::string("/api/images/") + name);
  // MCP: the session is opened by run() before these.
  int id = 100 * round;
  // The ids start at 100 * round + 1.
  for (const char* limit : {"", "0", "1", "20", "999", "1000", "1001", "-1", "\"x\"", "2.5", "true", "null"}) {
    Json args = Json::object();
    // An empty entry sends no limit. The others are parsed as JSON, so "\"x\"" is a string, 2.5 a
    // fraction, and true and null keep their types.
    if (*limit) args["limit"] = parse_json(limit);
    calls.push_back({"mcp", "POST", "/mcp", kMcpHeaders, mcp_body(++id, "tools/call", {{"name", "get_history"}, {"arguments", args}}), true});
  }
  calls.push_back({"mcp", "POST", "/mcp", kMcpHeaders, mcp_body(++id, "tools/list", Json::object()), true});
  calls.push_back({"mcp", "POST", "/mcp", kMcpHeaders, mcp_body(++id, "tools/call", {{"name", "list_regions"}, {"arguments", Json::object()}}), true});
  // Asks for a tool name that the other calls never use.
  calls.push_back({"mcp", "POST", "/mcp", kMcpHeaders, mcp_body(++id, "tools/call", {{"name", "nothing"}, {"arguments", Json::object()}}), true});
  return calls;
}

// Where the URL fetches of the writes fetch from: the picture (a picture
// server) and `remote` (a stub answering /gone.png 404, /moved.png 302 and
// /text.png with bytes that are no picture).
struct Remotes {
  std::string picture;
  std::string remote;
  std::string large;  // the picture, then zeros: past 5 MiB (kept in huge pages)
};

// The calls run in this order and some depend on it: each repeated DELETE meets the entry its
// predecessor removed.
std::vector<Call> writes(const std::string& picture, const Remotes& at) {
  std::vector<Call> calls;
  const std::string json = "Content-Type: application/json\r\n";
  const auto add = [&](const std::string& family, const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "") {
    calls.push_back({family, method, target, headers, body});
  };
  add("watchlist", "POST", "/api/watchlist", json, R"({"plate": "ab12", "label": "stolen"})");
  add("watchlist", "POST", "/api/watchlist", json, R"({"plate": " - ", "label": "x"})");
  add("watchlist", "POST", "/api/watchlist", json, R"({"plate": "", "label": ""})");
  // A 65-character plate.
  add("watchlist", "POST", "/api/watchlist", json, "{\"plate\": \"" + std::string(65, 'A') + "\"}");
  // The values carry an escape sequence and a newline.
  add("watchlist", "POST", "/api/watchlist", json, R"({"plate": "CA5X1\u001b[31m", "label": "line\nbreak"})");
  add("watchlist", "POST", "/api/watchlist", json, "not json");
  add("watchlist", "DELETE", "/api/watchlist/2");
  add("watchlist", "DELETE", "/api/watchlist/2");
  add("watchlist", "DELETE", "/api/watchlist/abc");
  add("watchlist", "GET", "/api/watchlist");
  for (int i = 0; i < 3; ++i)
    add("recognition", "POST", "/api/anpr/binary?pretty=false", "Content-Type: image/png\r\n", picture);
  add("recognition", "POST", "/api/anpr/base64", json, "{\"image\": \"" + base64_encode(picture) + "\"}");
  add("recognition", "POST", "/api/anpr/binary", "Content-Type: image/png\r\n", "not a picture");
  // Each URL is sent twice, through REST and through MCP detect_plate_url, so 10 URLs make 20
  // calls.
  for (const std::string& url :
       {at.picture, at.large, at.remote + "/gone.png", at.remote + "/moved.png", at.remote + "/text.png",
        std::string("http://127.0.0.2:9/car.png"), std::string("http://localhost/car.png"),
        std::string("http://[::1]:9/car.png"), std::string("ftp://127.0.0.1/car.png"), std::string("car.png")}) {
    add("url", "POST", "/api/anpr/url?pretty=false", json, Json{{"url", url}}.dump());
    // The MCP id is the position in the list at this moment, so both sides receive the same ids.
    calls.push_back({"url", "POST", "/mcp", kMcpHeaders,
                     mcp_body(static_cast<int>(calls.size()), "tools/call",
                              {{"name", "detect_plate_url"}, {"arguments", {{"image_url", url}}}}),
                     true});
  }
  add("url", "POST", "/api/anpr/mmc/url", json, Json{{"url", at.picture}}.dump());
  add("url", "POST", "/api/anpr/url", json, R"({"url": 5})");
  add("url", "POST", "/api/anpr/url", json, R"({"nothing": 1})");
  // Batches: pictures and a part that is none, with a region field; more
  // images than a batch takes; a form that is not multipart.
  const auto part = [](const std::string& name, const std::string& filename, const std::string& content) {
    // The filename is written only when it is non-empty, and the parts carry no Content-Type.
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
           (filename.empty() ? "" : "; filename=\"" + filename + "\"") + "\r\n\r\n" + content + "\r\n";
  };
  const std::string form = "Content-Type: multipart/form-data; boundary=B\r\n";
  // One valid picture, one part that is no picture, a region field, and a picture part with no
  // filename.
  add("recognition", "POST", "/api/anpr/batch", form,
      part("images", "a.png", picture) + part("images", "b.png", "not a picture") + part("region", "", "eu") +
          part("images", "", picture) + "--B--\r\n");
  std::string too_many;
  // 101 parts of one byte each.
  for (int i = 0; i < 101; ++i) too_many += part("images", "p" + std::to_string(i) + ".png", "x");
  add("recognition", "POST", "/api/anpr/batch?pretty=false", form, too_many + "--B--\r\n");
  add("recognition", "POST", "/api/anpr/batch", "Content-Type: application/x-www-form-urlencoded\r\n",
      "images=x&region=eu");
  // The same id is deleted twice, then id 0.
  add("history", "DELETE", "/api/history/3");
  add("history", "DELETE", "/api/history/3");
  add("history", "DELETE", "/api/history/0");
  // Includes 999999, which lies beyond any id the store wrote for the default 1200 detections.
  add("history", "POST", "/api/history/batch-delete", json, R"({"ids": [4, 5, 6, 999999]})");
  add("history", "POST", "/api/history/batch-delete", json, R"({"ids": []})");
  add("history", "POST", "/api/history/batch-delete", json, R"({"ids": ["x"]})");
  add("history", "POST", "/api/history/batch-delete", json, R"({"nothing": 1})");
  // The count is read before and after marking alerts read twice.
  add("alerts", "GET", "/api/alerts/count");
  add("alerts", "POST", "/api/alerts/read");
  add("alerts", "POST", "/api/alerts/read");
  add("alerts", "GET", "/api/alerts/count");
  add("logs", "GET", "/api/logs?limit=200");
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <za-anpr-server A> <za-anpr-server B> [detections]\n", argv[0]);
    return 2;
  }
  const std::string program_a = fs::absolute(argv[1]).string(), program_b = fs::absolute(argv[2]).string();
  // The default of 1200 matches the offsets 1199 and 1200 used in reads().
  const int detections = argc == 4 ? std::atoi(argv[3]) : 1200;
  const char* verbose_env = std::getenv("SERVER_IDENTITY_VERBOSE");
  // Verbose when the variable is set, non-empty and not "0".
  const bool verbose = verbose_env && *verbose_env && std::string(verbose_env) != "0";

  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  testkit::TempDir dir("server-identity");
  const fs::path templ = dir / "template";
  // The home folder is made in the template so that each copy starts with one.
  fs::create_directories(templ / "home");
  // A first start on the new store: it records its results folder as a new
  // store's, and the model cache is filled.
  store::ANPRDatabase(templ / "store" / "history.db");
  {
    // Program A runs once on the template itself, before any detections exist.
    Side first{.name = "first", .root = templ};
    start(first, program_a, {});
    // Stopped before the store is filled and the template copied.
    first.child->terminate_then_kill(30s);
  }
  // The template keeps no output of the first start.
  fs::remove(templ / "out.txt");
  fs::remove(templ / "err.txt");
  fill_store(templ / "store" / "history.db", templ / "store" / "history.db_results" / "images", detections);
  std::printf("store of %d detections written\n", detections);

  Side a{.name = "srv-a", .root = dir / "srv-a"}, b{.name = "srv-b", .root = dir / "srv-b"};
  // Both sides start from identical copies, one after the other.
  start(a, program_a, templ);
  start(b, program_b, templ);

  // For each family: answers compared, answers differing.
  std::map<std::string, std::pair<int, int>> by_family;  // compared, differing
  int compared = 0, differing = 0, raw_same = 0;
  // Each call goes to A and then to B with the same headers apart from the session id.
  const auto run = [&](const Call& call) {
    std::string answers[2];
    Side* sides[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      std::string headers = call.headers;
      if (call.mcp) headers += "Mcp-Session-Id: " + sides[i]->session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
      answers[i] = exchange(*sides[i], call.method, call.target, headers, call.body);
    }
    // Each answer is masked with its own side's root, port and session.
    const std::string ma = masked(a, answers[0]), mb = masked(b, answers[1]);
    ++compared;
    ++by_family[call.family].first;
    // Counts answers identical before masking.
    if (answers[0] == answers[1]) ++raw_same;
    const std::string shown = call.method + " " + call.target + (call.mcp ? " " + call.body : "");
    if (ma != mb) {
      ++differing;
      ++by_family[call.family].second;
      // At most 2000 characters of each masked answer are printed.
      std::printf("DIFFERENT  %s\n--- A\n%s\n--- B\n%s\n", shown.c_str(), ma.substr(0, 2000).c_str(),
                  mb.substr(0, 2000).c_str());
    } else if (verbose) {
      std::printf("same       %s (%zu bytes)\n", shown.c_str(), answers[0].size());
    }
  };
  // The MCP session of each side.
  const auto open_session = [&] {
    // The initialize answer must carry an Mcp-Session-Id header; without one, run stops with an
    // exception.
    for (Side* s : {&a, &b}) {
      const std::string got =
          exchange(*s, "POST", "/mcp", kMcpHeaders,
                   mcp_body(1, "initialize", {{"protocolVersion", "2025-06-18"},
                                              {"capabilities", Json::object()},
                                              {"clientInfo", {{"name", "identity"}, {"version", "1"}}}}));
      static const std::regex sid("Mcp-Session-Id: ([^\r]*)");
      std::smatch m;
      if (!std::regex_search(got, m, sid)) throw std::runtime_error(s->name + ": no MCP session: " + got);
      s->session = m[1];
    }
  };
  // Opened first because reads() ends with MCP calls that need the session.
  open_session();
  for (const Call& c : reads(detections, 1)) run(c);
  testkit::PictureServer pictures(testkit::car_picture_png(), 0);
  std::string padded = testkit::car_picture_png();
  // 5 MiB plus 3 bytes is 5,242,883 bytes, the picture followed by zeros.
  padded.resize((std::size_t{5} << 20) + 3, '\0');
  testkit::PictureServer large(std::move(padded), 0);
  testkit::StubServer remote;
  {
    testkit::ScriptedResponse gone, moved, text;
    gone.status = 404;
    gone.body = "no";
    moved.status = 302;
    // The redirect points at the real picture server.
    moved.headers = {{"Location", pictures.url("/car.png")}};
    text.body = "not a picture";
    remote.on("GET", "/gone.png", gone);
    remote.on("GET", "/moved.png", moved);
    remote.on("GET", "/text.png", text);
  }
  for (const Call& c : writes(testkit::car_picture_png(), {pictures.url("/car.png"), remote.url(), large.url("/large.png")}))
    run(c);
  for (const Call& c : reads(detections, 2)) run(c);

  // The logs and files the two runs left.
  for (Side* s : {&a, &b}) {
    // Both servers are stopped before their files are read, so the logs are complete.
    s->child->terminate_then_kill(30s);
  }
  const auto files_of = [](const Side& s) {
    std::map<std::string, std::string> files;
    // Reads logs from home/.zantrel/logs and every store file except .db and .db-journal.
    for (const fs::path& part : {fs::path("home") / ".zantrel" / "logs", fs::path("store")}) {
      if (!fs::exists(s.root / part)) continue;
      for (const auto& e : fs::recursive_directory_iterator(s.root / part)) {
        if (!e.is_regular_file() || e.path().extension() == ".db" || e.path().extension() == ".db-journal") continue;
        // The "\r\n\r\n" prefix makes masked() see an empty head and treat the whole file as body.
        files[fs::relative(e.path(), s.root).string()] = masked(s, "\r\n\r\n" + testkit::read_file(e.path()));
      }
    }
    // err.txt is compared; out.txt is not.
    files["err.txt"] = masked(s, "\r\n\r\n" + testkit::read_file(s.root / "err.txt"));
    return files;
  };
  const auto fa = files_of(a), fb = files_of(b);
  int files_differing = 0;
  for (const auto& [name, text] : fa) {
    const auto it = fb.find(name);
    if (it == fb.end() || it->second != text) {
      ++files_differing;
      std::printf("DIFFERENT  file %s\n", name.c_str());
    }
  }
  // Files only A has were counted above; here those only B has.
  for (const auto& [name, text] : fb)
    if (!fa.count(name)) ++files_differing, std::printf("DIFFERENT  file %s (only B has it)\n", name.c_str());

  for (const auto& [family, counts] : by_family)
    std::printf("%-12s %5d compared, %d differing\n", family.c_str(), counts.first, counts.second);
  std::printf("%d requests compared (%d byte for byte as sent), %d differing; %zu files compared, %d differing\n",
              compared, raw_same, differing, fa.size(), files_differing);
  // Exits 0 only when every answer and every file matched.
  return differing == 0 && files_differing == 0 ? 0 : 1;
}

/*
 * Checks the arguments, then sends each input image to the cloud recognition service and prints
 * what it reads. cmd_test_api decides in a fixed order: the `list_models` flag first, then the
 * inputs, detector, recogniser and the account taken from the environment. Only then is any file
 * read. Each image goes through send_image, which prints the plates, timing and quota on that
 * image's line. Accepted answers are gathered into one JSON array, and write_results writes it
 * once, after the last image.
 */
#include "cli/cloud_test_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/read_command.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text_format.h"
#include "net/http_client.h"
#include "net/url_rules.h"
#include "recognition/regions/region_names.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

namespace {

// 5 × 1024 × 1024 bytes. Larger files are refused before they are read; for example, 6291456 bytes
// is reported as "6.0MB".
constexpr std::uintmax_t kMaxImageBytes = 5242880;  // 5 MiB
// Used as both the connect and the read timeout of every request.
constexpr auto kTimeout = std::chrono::seconds(60);

// The only detector names cmd_test_api lets through; the catalogue marks a row as accepted by
// finding its name here.
const char* const kDetectors[] = {"v14_pico_640p_fp32", "v14_micro_640p_fp32", "v14_small_640p_fp32",
                                  "v14_medium_640p_fp32", "v14_large_640p_fp32"};
// The only recogniser names accepted, checked the same way as kDetectors.
const char* const kRecognisers[] = {"v14_pico_fp32",   "v14_micro_fp32", "v14_small_fp32", "v14_medium_fp32",
                                    "v14_large_fp32",  "v15_pico_fp32",  "v15_micro_fp32", "v15_small_fp32",
                                    "v15_medium_fp32", "v15_large_fp32"};
// Row order of every catalogue group.
const char* const kSizes[] = {"pico", "micro", "small", "medium", "large"};

template <std::size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
  // Compares each C string with the std::string through operator==, for an array of any fixed
  // size.
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// ---- Catalogue ----

void print_catalogue() {
  const std::string heavy(70, '='), light(70, '-');
  struct Group {
    const char* heading;
    // For example, "v14_" + "small" + "_640p_fp32" gives v14_small_640p_fp32, which is in
    // kDetectors and so gets the tick.
    const char* prefix;  // name = prefix + size + suffix
    const char* suffix;
  };
  const auto print_group = [](const Group& g, bool detector) {
    print_line(g.heading);
    for (const char* size : kSizes) {
      std::string name = std::string(g.prefix) + size + g.suffix;
      const bool accepted = detector ? listed(kDetectors, name) : listed(kRecognisers, name);
      // Pads short names to 28 columns so the marks line up; longer names keep their full length.
      name.resize(std::max<std::size_t>(name.size(), 28), ' ');
      print_line("    \u2022 " + name + (accepted ? " (test-api: \u2705)" : " (test-api: \u274C)"));
    }
  };
  print_line("Zantrel ANPR SDK - Available Models");
  print_line(heavy);
  print_line("Showing test-api support status\n");
  print_line("\U0001F680 DETECTOR MODELS");
  print_line(light);
  // Only the first group's names appear in kDetectors, so the 320p and FP16 rows all print the
  // cross.
  for (const Group& g : {Group{"  640p FP32:", "v14_", "_640p_fp32"}, Group{"\n  640p FP16:", "v14_", "_640p_fp16"},
                         Group{"\n  320p FP32:", "v14_", "_320p_fp32"}, Group{"\n  320p FP16:", "v14_", "_320p_fp16"}})
    print_group(g, true);
  print_line("\n\U0001F524 OCR MODELS");
  print_line(light);
  // V15 INT8 names are not in kRecognisers, so that group prints crosses only.
  for (const Group& g : {Group{"  V14 FP32:", "v14_", "_fp32"}, Group{"\n  V15 FP32:", "v15_", "_fp32"},
                         Group{"\n  V15 INT8:", "v15_", "_int8"}})
    print_group(g, false);
  print_line("\n\U0001F30D REGIONS:");
  print_line(light);
  for (const char* line : {"    \u2022 eup   - Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)",
                           "    \u2022 na    - North America (US, CA, MX)", "    \u2022 kr    - Korea",
                           "    \u2022 cn    - China", "    \u2022 jp    - Japan",
                           "    \u2022 univ  - Universal (all regions)",
                           "    Or use 2-letter country code: at, de, fr, ru, us, kr, cn, jp, au...",
                           "    Or full country name: austria, germany, korea, china, japan..."})
    print_line(line);
  print_line("\n" + heavy);
  print_line("\n\u26A1 320p models are FASTER (2x) but test-api only supports 640p");
  print_line("\n\U0001F4DA Examples:");
  print_line("   za-anpr test-api image.jpg");
  print_line("   za-anpr test-api image.jpg --detector v14_small_640p_fp32 --region kr");
}

// ---- Checks before anything is sent ----

template <std::size_t N>
void print_refusal(const std::string& name, const char* limit, const char* const (&accepted)[N], bool speed_tip) {
  // Lists every accepted name. The speed tip is passed only for detectors.
  print_line("\u274C Error: test-api doesn't support '" + name + "'");
  print_line("");
  print_line(limit);
  print_line("");
  print_line("\u2705 test-api supports:");
  for (const char* n : accepted) print_line(std::string("   \u2022 ") + n);
  print_line("");
  if (speed_tip) print_line("\u26A1 320p models are 2\u00D7 faster - great for local processing!");
  print_line("\U0001F50D See all models: za-anpr test-api --list-models");
}

struct Account {
  std::string url, user_id, api_key;
};

// The configured service, or none after the error line.
std::optional<Account> configured_account() {
  // The order here matches the values array and the Account fields.
  const char* const names[] = {"ZANTREL_CLOUD_ANPR_URL", "ZANTREL_CLOUD_ANPR_USER_ID", "ZANTREL_CLOUD_ANPR_API_KEY"};
  std::string values[3], missing;
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    // An empty variable counts as unset, and the loop continues so that every missing name ends up
    // in one comma-joined message.
    if (v && *v) {
      values[i] = v;
    } else {
      missing += (missing.empty() ? "" : ", ") + std::string(names[i]);
    }
  }
  if (!missing.empty()) {
    print_line("Error: cloud recognition service not configured (set " + missing + ")");
    return std::nullopt;
  }
  // The API key travels only over https, or to this machine.
  if (const auto why = net::refusal_of_insecure_url(values[0])) {
    print_line("Error: cloud recognition service not configured (ZANTREL_CLOUD_ANPR_URL: " + *why + ")");
    return std::nullopt;
  }
  return Account{values[0], values[1], values[2]};
}

// ---- Answers ----

// A count the service sends as an integer, a number or the text of an integer.
long long as_integer(const Json& value) {
  // Booleans become 1 or 0. Floats are truncated toward zero, so 3.9 gives 3 and -2.7 gives -2.
  // NaN and infinities throw ValueError, and text must parse as an integer. Any other type throws
  // TypeError.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw ValueError("cannot convert float " + format_float(d) + " to integer");
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (const auto n = parse_int(s)) return *n;
    throw ValueError("invalid literal for int() with base 10: '" + s + "'");
  }
  throw TypeError("int() argument must be a string or a number, not '" + std::string(value.type_name()) + "'");
}

// Any JSON number is accepted and booleans count as 1 or 0; anything else throws TypeError showing
// the value.
double as_seconds(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) throw TypeError("processing time is not a number: " + display(value));
  return value.get<double>();
}

// An answer with an error status: the status, and the quota when the body
// tells it.
void report_error_status(const http::Response& response) {
  print_line("Error: " + std::to_string(response.status));
  // Printed as its own line below the status.
  if (response.status == 403 && response.body.find("Usage limit exceeded") != std::string::npos)
    print_line(" (Daily limit reached)");
  // A body that fails to parse or convert is silently ignored. For example, usage 100 with day_max
  // 100 shows "0 remaining".
  try {
    const Json body = parse_json(response.body);
    if (body.is_object() && body.contains("usage") && body.contains("day_max")) {
      const long long usage = as_integer(body.at("usage")), day_max = as_integer(body.at("day_max"));
      print_line("\nAPI Usage: " + std::to_string(usage) + "/" + std::to_string(day_max) + " requests today (" +
                 std::to_string(day_max - usage) + " remaining)");
    }
  } catch (const std::exception&) {
    // A body without a readable quota shows only the status.
  }
}

// Sends one image and prints what comes back on its line. Returns the
// answer when the service accepted it.
std::optional<Json> send_image(const fs::path& image, const Account& account, const Namespace& args) {
  const std::string name = escape_controls(image.filename().string());
  // fs::file_size throws on an unreadable path; cmd_test_api's std::exception handler prints it.
  const std::uintmax_t size = fs::file_size(image);
  if (size > kMaxImageBytes) {
    print_line("Error: File " + name + " is too large (" + format_fixed(static_cast<double>(size) / 1024 / 1024, 1) +
               "MB). Maximum size is 5MB.");
    return std::nullopt;
  }
  http::Request request;
  request.method = "POST";
  request.url = account.url;
  request.body = read_file(image);
  const std::optional<std::string> region =
      args.is_none("region") ? std::nullopt : std::optional<std::string>(args.str("region"));
  request.headers = {{"Content-Type", "image/jpeg"},
                     {"x-api-key", account.api_key},
                     {"user-id", account.user_id},
                     {"detector_model_version", args.str("detector")},
                     {"ocr_model_version", args.str("ocr")},
                     {"region", regions::to_api_region(region)}};
  request.connect_timeout = kTimeout;
  request.read_timeout = kTimeout;
  // A redirect answer is a 3xx status, so the check below reports it as an error.
  request.follow_redirects = false;

  const http::Response response = http::send(request);
  // Any status outside 200–299 returns nothing, so nothing is saved for this image.
  if (response.status < 200 || response.status > 299) {
    report_error_status(response);
    return std::nullopt;
  }
  // Malformed JSON and a non-object answer throw; the caller prints the error and moves on to the
  // next image.
  Json answer = parse_json(response.body);
  if (!answer.is_object()) throw TypeError("the answer is not a JSON object");

  const auto results = answer.find("results");
  if (results != answer.end()) {
    if (!results->is_array()) throw TypeError("results is not a list");
    // Plates stay on the image's line as "TEXT (CONF%) ". A missing ocr shows N/A and a missing
    // ocr_conf shows 0.
    for (const Json& plate : *results) {
      if (!plate.is_object()) throw TypeError("a plate entry is not an object");
      const std::string text = plate.contains("ocr") ? display(plate.at("ocr")) : "N/A";
      const std::string confidence = plate.contains("ocr_conf") ? display(plate.at("ocr_conf")) : "0";
      print_raw(text + " (" + confidence + "%) ");
    }
  }
  // A newline is printed here only when there are no plates; otherwise the next print_line,
  // normally the timing, ends the line.
  if (results == answer.end() || results->empty()) print_line("");
  if (answer.contains("ltrb_proc_sec") && answer.contains("ocr_proc_sec"))
    print_line("[" + format_fixed(as_seconds(answer.at("ltrb_proc_sec")) + as_seconds(answer.at("ocr_proc_sec")), 2) +
               "s]");
  if (answer.contains("usage") && answer.contains("day_max"))
    print_line("  API: " + std::to_string(as_integer(answer.at("usage")) + 1) + "/" +
               std::to_string(as_integer(answer.at("day_max"))));
  return answer;
}

void write_results(const std::string& json_path, const Json& entries) {
  std::error_code ec;
  // Resolves the parts of the path that exist. If that fails, it falls back to the lexically
  // normalised absolute path.
  fs::path target = fs::weakly_canonical(fs::absolute(json_path), ec);
  if (ec) target = fs::absolute(json_path).lexically_normal();
  WriteOptions options;
  // The file is replaced atomically, keeping existing permissions, without following symlinks and
  // without syncing.
  options.keep_permissions = true;
  options.follow_symlinks = false;
  options.sync = false;
  write_file_atomically(target, dump_pretty_ascii(entries), options);
  print_line("\nResults saved to: " + escape_controls(target.string()));
}

}  // namespace

void cmd_test_api(const Namespace& args) {
  // Checked before anything else, so the catalogue needs neither inputs nor configuration.
  if (args.flag("list_models")) {
    print_catalogue();
    return;
  }
  const std::vector<std::string> inputs = args.list("input");
  if (inputs.empty()) {
    print_line("Error: No input files specified.");
    print_line("Usage: za-anpr test-api image.jpg [--detector MODEL] [--ocr MODEL]");
    print_line("       za-anpr test-api --list-models");
    return;
  }
  const std::string detector = args.str("detector"), ocr = args.str("ocr");
  // The detector is checked before the recogniser, so only the first unsupported name is reported.
  if (!listed(kDetectors, detector)) {
    print_refusal(detector, "test-api is limited to 640p_fp32 models (cloud API restriction)", kDetectors, true);
    return;
  }
  if (!listed(kRecognisers, ocr)) {
    print_refusal(ocr, "test-api is limited to fp32 OCR models (cloud API restriction)", kRecognisers, false);
    return;
  }
  // The environment is read once for all images; a missing or refused setting ends the command
  // before any file is touched.
  const std::optional<Account> account = configured_account();
  if (!account) return;

  const std::string json_path = args.str("json");
  Json collected = Json::array();
  for (const std::string& input : inputs) {
    const auto resolved = validate_file_path(input);
    std::error_code ec;
    // The error_code overload keeps a stat failure from throwing, so the path is simply reported
    // as invalid.
    if (!resolved || !fs::is_regular_file(*resolved, ec)) {
      print_line("Error: " + escape_controls(input) + " is not a valid image file");
      continue;
    }
    // No newline here: send_image completes this line.
    print_raw(escape_controls(resolved->filename().string()) + ": ");
    try {
      std::optional<Json> answer = send_image(*resolved, *account, args);
      // An entry is kept only when the service accepted the image and a results path was given.
      if (answer && !json_path.empty()) {
        Json entry = Json::object();
        entry["file"] = resolved->string();
        entry["detector_model"] = detector;
        entry["ocr_model"] = ocr;
        entry["result"] = std::move(*answer);
        collected.push_back(std::move(entry));
      }
    } catch (const http::Error& e) {
      const std::string text = e.what();
      // Connection failures are split by their message into a timeout and other connect errors.
      // Every other transport failure prints its own text.
      if (e.failure() != http::Failure::Connect)
        print_line("Error: " + text);
      else if (text.find("timed out") != std::string::npos)
        print_line("Error: Request timed out");
      else
        print_line("Error: Failed to connect to API (" + text + ")");
    } catch (const std::exception& e) {
      // Catches the remaining failures (JSON, conversion and filesystem errors) so the loop
      // continues with the next input.
      print_line(std::string("Error: ") + e.what());
    }
  }
  // No file is written, and none is replaced, when no image was accepted.
  if (!json_path.empty() && !collected.empty()) write_results(json_path, collected);
}

}  // namespace zantrel::cli

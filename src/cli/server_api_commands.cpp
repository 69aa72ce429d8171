// The server commands that ask a running server: status (through server
// control first), health, mmc, detect and region.
#include <glob.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/read_command.h"
#include "cli/server_client.h"
#include "cli/server_command.h"
#include "common/ascii.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text_format.h"
#include "imaging/picture.h"
#include "net/http_client.h"
#include "service/health.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

namespace {

// Both the connect and the read wait of every status request; a server slower than this ends the
// status report early, or turns its MMC line into the quota-unknown one.
constexpr auto kStatusTimeout = std::chrono::seconds(5);

// The member `key` of an answer, or `fallback` when it has none. An answer
// that is not an object has no members to read: that is a failure.
Json member(const Json& answer, const std::string& key, Json fallback) {
  // Throwing here sends a malformed answer down the caller's catch path: status stops its report
  // quietly, while health, mmc and region print the could-not-reach line.
  if (!answer.is_object()) throw TypeError("the server's answer is not a JSON object: " + dump_compact(answer));
  const auto it = answer.find(key);
  // A member that is present but null is returned as null; the fallback is used only when the key
  // is absent.
  return it == answer.end() ? std::move(fallback) : *it;
}

std::string text_of(const Json& answer, const std::string& key, Json fallback) {
  return display(member(answer, key, std::move(fallback)));
}

// A value used as a number (true and false count as 1 and 0).
double number_of(const Json& value, const std::string& what) {
  // For example, true gives 1 and 42 gives 42.0; text or null throws, naming `what`, so the
  // caller's catch path reports the value.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return value.get<double>();
  throw TypeError(what + " is not a number: " + display(value));
}

// The health answer's mmc_available, else its mmc_enabled, else false.
bool mmc_available(const Json& health) {
  // The inner lookup runs before the outer one. {"mmc_enabled": true} gives true, and
  // {"mmc_available": false, "mmc_enabled": true} gives false, because a present mmc_available
  // wins.
  return truthy(member(health, "mmc_available", member(health, "mmc_enabled", false)));
}

// The health_check report when present and not empty.
std::optional<Json> health_check(const Json& health) {
  Json report = member(health, "health_check", Json::object());
  // A missing report becomes an empty object, which truthy rejects; any other value truthy accepts
  // must be an object, or the caller's report stops here.
  if (!truthy(report)) return std::nullopt;
  if (!report.is_object()) throw TypeError("health_check is not a JSON object: " + dump_compact(report));
  return report;
}

// One GET of its own for the status report: no extra headers, 5 s, the
// whole body decoded. Any failure, an error status included, throws.
Json status_get(const std::string& url) {
  http::Request request;
  request.url = url;
  request.connect_timeout = kStatusTimeout;
  request.read_timeout = kStatusTimeout;
  const http::Response response = http::send(request);
  // Only 2xx counts as an answer; a 404 or 500 throws with the server's reason, before the body is
  // parsed.
  if (response.status < 200 || response.status > 299) throw ServerErrorStatus(response.status, response.reason);
  return parse_json(response.body);
}

void could_not_reach(const std::string& base, const std::exception& e) {
  // Used for every failure of the request or of reading its answer, so a type error in a reachable
  // server's answer is also reported this way.
  print_line("Error: Could not reach server at " + base + " (" + e.what() + ")");
}

// The vehicle-attribute line of the status report.
std::string status_mmc_line(const std::string& url) {
  try {
    // Any failure in here, a non-object answer included, ends in the quota-unknown line below
    // rather than aborting the status report.
    const Json mmc = status_get(url + "/api/mmc/status");
    const Json backend = member(mmc, "backend", nullptr);
    // A missing backend compares as null, so it matches neither branch and falls through to the
    // error line.
    if (backend == "cloud")
      return "  MMC:      Available (" + text_of(mmc, "mmc_calls_today", 0) + "/" + text_of(mmc, "mmc_daily_limit", 0) +
             " today, " + text_of(mmc, "mmc_remaining", 0) + " remaining)";
    // The on-device back end reports no quota: it is available, not failing.
    if (backend == "local" && truthy(member(mmc, "available", false))) return "  MMC:      Available (local)";
    return "  MMC:      Error - " + text_of(mmc, "error", "unknown");
  } catch (const std::exception&) {
    return "  MMC:      Available (quota unknown)";
  }
}

// An image to upload: a regular file within the size `read` accepts, so a
// FIFO, a device or a link to one is refused at once, never read.
std::string upload_bytes(const fs::path& path) {
  try {
    // The cap is the same one `read` uses for image files, so an oversized upload is refused
    // before any bytes go out.
    return read_regular_file(path, imaging::kMaxImageFileBytes);
  } catch (const FileError& e) {
    // The file helper's error codes become short texts for the per-file error line; any other code
    // keeps its system message.
    if (e.code() == std::errc::invalid_argument) throw ValueError("cannot read image file (not a regular file)");
    if (e.code() == std::errc::file_too_large)
      throw ValueError("cannot read image file (larger than " + std::to_string(imaging::kMaxImageFileBytes) +
                       " bytes)");
    throw ValueError("cannot read image file: " + e.code().message());
  }
}

}  // namespace

std::string uptime_text(double u) {
  // Whole seconds below a minute, whole minutes below an hour, then tenths of hours: 45 gives
  // "45s", 180 gives "3m", 5400 gives "1.5h".
  if (u < 60) return format_fixed(u, 0) + "s";
  if (u < 3600) return format_fixed(u / 60, 0) + "m";
  return format_fixed(u / 3600, 1) + "h";
}

void cmd_server_status(const Namespace&) {
  const service::ServerStatus status = service::get_status();
  // A stopped server is not an error: the hint is printed and the command returns normally.
  if (!status.running) {
    print_line("Server is not running");
    print_line("  Installed version: " + service::get_installed_version());
    print_line("  Start with: za-anpr server start --daemon");
    return;
  }
  print_line("Server running (PID: " + (status.pid ? std::to_string(*status.pid) : "None") + ")");
  print_line("  URL: " + status.url);
  try {
    // Uses the status request with its fixed timeout rather than server_api, so these details
    // follow the server control probe with their own limits.
    const Json health = status_get(status.url + "/api/health?detailed=true");
    // Kept as JSON, not text, so the version comparison below sees the "?" fallback when the
    // server reports none.
    const Json version = member(health, "version", "?");
    print_line("  Version:  " + display(version));
    print_line("  Detector: " + text_of(health, "detector_version", "?") + " (" + text_of(health, "sdk_version", "?") +
               ")");
    print_line("  OCR:      " + text_of(health, "ocr_version", "?"));
    print_line("  Region:   " + text_of(health, "region", "?"));
    print_line("  Threads:  " + text_of(health, "threads", "?"));
    print_line("  Requests: " + text_of(health, "requests_served", 0));
    print_line("  Errors:   " + text_of(health, "errors", 0));
    // A missing uptime shows "0s"; a non-numeric one throws and ends the report at this line.
    print_line("  Uptime:   " + uptime_text(number_of(member(health, "uptime", 0), "uptime")));
    if (const auto report = health_check(health)) {
      print_line(std::string("  Health:   ") + (truthy(member(*report, "healthy", false)) ? "OK" : "UNHEALTHY"));
      const Json memory = member(*report, "memory_mb", 0);
      if (truthy(memory)) print_line("  Memory:   " + format_fixed(number_of(memory, "memory_mb"), 0) + " MB");
    }
    // The quota request is made only when the health answer says MMC is available.
    print_line(mmc_available(health) ? status_mmc_line(status.url) : "  MMC:      Unavailable");

    const std::string installed = service::get_installed_version();
    // The warning appears only when both versions are known and they differ.
    if (version != "?" && installed != "unknown" && version != installed) {
      print_line("");
      print_line("  WARNING: Version mismatch!");
      print_line("    Running server:    " + display(version));
      print_line("    Installed package: " + installed);
      print_line("    Run: za-anpr server upgrade");
    }
  } catch (const std::exception&) {
    // The server passed the probe but its details failed: the report ends
    // with what it has.
  }
}

void cmd_server_health(const Namespace& args) {
  const std::string base = server_base_url(args);
  try {
    // Unlike status, this goes through server_api; any failure, unreachable or malformed, prints
    // the single could-not-reach line.
    const Json health = server_api(base + "/api/health?detailed=true");
    print_line("Status:    " + text_of(health, "status", "?"));
    print_line("Version:   " + text_of(health, "version", "?"));
    print_line("SDK:       " + text_of(health, "sdk_version", "?"));
    print_line("Detector:  " + text_of(health, "detector_version", "?"));
    print_line("OCR:       " + text_of(health, "ocr_version", "?"));
    print_line("Region:    " + text_of(health, "region", "?"));
    print_line("Threads:   " + text_of(health, "threads", "?"));
    print_line("Requests:  " + text_of(health, "requests_served", 0));
    print_line("Errors:    " + text_of(health, "errors", 0));
    print_line("Uptime:    " + uptime_text(number_of(member(health, "uptime", 0), "uptime")));
    if (const auto report = health_check(health)) {
      print_line(std::string("Healthy:   ") + (truthy(member(*report, "healthy", false)) ? "Yes" : "No"));
      const Json memory = member(*report, "memory_mb", 0);
      if (truthy(memory)) print_line("Memory:    " + format_fixed(number_of(memory, "memory_mb"), 0) + " MB");
    }
    print_line(std::string("MMC:       ") + (mmc_available(health) ? "Available" : "Unavailable"));
  } catch (const std::exception& e) {
    could_not_reach(base, e);
  }
}

void cmd_server_mmc(const Namespace& args) {
  const std::string base = server_base_url(args);
  try {
    const Json mmc = server_api(base + "/api/mmc/status");
    const bool available = truthy(member(mmc, "available", false));
    print_line(std::string("MMC:       ") + (available ? "Available" : "Unavailable"));
    // Only the cloud back end has a daily quota to show.
    if (available && member(mmc, "backend", nullptr) == "cloud")
      print_line("Usage:     " + text_of(mmc, "mmc_calls_today", 0) + "/" + text_of(mmc, "mmc_daily_limit", 0) +
                 " today (" + text_of(mmc, "mmc_remaining", 0) + " remaining)");
    if (available)
      print_line("Detect:    za-anpr server detect car.jpg --mmc");
    else
      print_line("Note:      MMC requires internet. Restart server when online.");
  } catch (const std::exception& e) {
    could_not_reach(base, e);
  }
}

std::vector<std::string> expand_image_inputs(const std::vector<std::string>& inputs) {
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    glob_t found{};
    // Directory order, no sorting; a backslash is an ordinary character.
    const int rc = ::glob(input.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found);
    const std::size_t before = files.size();
    if (rc == 0)
      for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    // Nothing matched: the input is kept as a literal path if it exists, which covers names that
    // glob cannot match.
    if (files.size() > before) continue;
    std::error_code ec;
    // An error while checking counts as not found and gives the warning.
    if (fs::exists(input, ec))
      files.push_back(input);
    else
      print_line("Warning: " + escape_controls(input) + " not found, skipping");
  }
  return files;
}

void cmd_server_detect(const Namespace& args) {
  const std::string base = server_base_url(args);
  const std::string region = args.str("region");
  const bool with_mmc = args.flag("mmc");
  const std::vector<std::string> files = expand_image_inputs(args.list("images"));
  // No usable images prints the usage and returns without a failure status.
  if (files.empty()) {
    print_line("No images provided.");
    print_line("Usage: za-anpr server detect <image> [image2 ...] [--region korea] [--mmc]");
    return;
  }
  const std::string url = base + (with_mmc ? "/api/anpr/mmc" : "/api/anpr");

  for (const std::string& file : files) {
    // "photos/" names the folder photos, as "photos" does.
    std::string_view trimmed = file;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const fs::path path(trimmed);
    // The name as the file system gives it is sent; the console shows it escaped.
    const std::string name = escape_controls(path.filename().string());
    // The suffix test is case-insensitive. A folder such as "photos" has no suffix, so it is
    // skipped here as an unsupported format.
    if (!ALLOWED_IMAGE_EXTENSIONS.count(ascii_lower(path.extension().string()))) {
      print_line("Skipping " + name + ": unsupported format");
      continue;
    }
    try {
      ApiRequest upload;
      // Every upload is labelled image/jpeg whatever its suffix, and it carries the file name as
      // the file system gives it.
      upload.files.emplace_back("image", FileEntry{path.filename().string(), upload_bytes(path), "image/jpeg"});
      if (!region.empty()) upload.data.emplace_back("region", region);
      const Json reply = server_api(url, std::move(upload));

      const Json plates = member(reply, "results", Json::array());
      const std::string seconds = format_fixed(number_of(member(reply, "processing_sec", 0), "processing_sec"), 2);
      // Only an explicit falsy success counts as failed; an answer without the key is treated as a
      // success.
      const bool failed = reply.contains("success") && !truthy(reply["success"]);
      // A failed answer that still lists plates takes the plates branch, so its plates are printed
      // and its error is not.
      if (failed && (plates.is_null() || plates.empty())) {
        // A recognition failure answered with 200 says why.
        print_line("  " + name + ": Error - " + text_of(reply, "error", "unknown"));
      } else if (truthy(plates)) {
        // A non-list results value ends up in the per-file catch below as "Error - results is not
        // a list".
        if (!plates.is_array()) throw TypeError("results is not a list: " + dump_compact(plates));
        print_line("  " + name + ": " + std::to_string(plates.size()) + " plate(s)  [" + seconds + "s]");
        for (const Json& plate : plates) {
          std::string line = "    " + text_of(plate, "plate_text", "?") + " (" +
                             format_fixed(number_of(member(plate, "confidence", 0), "confidence"), 0) + "%)";
          // Attributes appear only when a make is present, in colour, make, model order with empty
          // ones left out: "white Kia" when the model is empty.
          if (truthy(member(plate, "mmc_make", ""))) {
            std::string attributes;
            for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) {
              const Json value = member(plate, key, "");
              if (!truthy(value)) continue;
              attributes += (attributes.empty() ? "" : " ") + display(value);
            }
            line += "  " + attributes;
          }
          print_line(line);
        }
      } else {
        print_line("  " + name + ": (no plates)  [" + seconds + "s]");
      }
    } catch (const ServerUnreachable& e) {
      print_line("  " + name + ": Error - server not reachable (" + e.reason() + ")");
    } catch (const std::exception& e) {
      print_line("  " + name + ": Error - " + e.what());
    }
  }
  // The total counts every expanded file, including those skipped for their suffix or that failed.
  if (files.size() > 1) print_line("\nTotal: " + std::to_string(files.size()) + " images processed");
}

void cmd_server_region(const Namespace& args) {
  const std::string base = server_base_url(args);
  const std::string name = args.str("name");
  if (!name.empty()) {
    try {
      // A given name makes this a change request; the listing below runs only when no name is
      // given.
      const Json reply = server_api(base + "/api/region", {.method = "PUT", .data = {{"region", name}}});
      // A missing success reads as null, so the whole answer is printed as the failure.
      if (truthy(member(reply, "success", nullptr)))
        print_line("Region changed: " + text_of(reply, "previous_region", nullptr) + " \u2192 " +
                   text_of(reply, "current_region", nullptr));
      else
        print_line("Failed: " + display(reply));
    } catch (const std::exception& e) {
      print_line(std::string("Error: ") + e.what());
    }
    return;
  }

  try {
    const Json info = server_api(base + "/api/region");
    print_line("Region:    " + text_of(info, "default_region", "?"));
    const Json active = member(info, "active_region", nullptr);
    // The active region is shown only when it is set and differs from the default.
    if (truthy(active) && active != member(info, "default_region", nullptr)) print_line("Active:    " + display(active));
  } catch (const std::exception& e) {
    could_not_reach(base, e);
    // Returning here skips the second request when the server could not be reached.
    return;
  }
  try {
    // Any failure of this second request, or a malformed answer, falls back to the fixed list
    // below.
    const Json groups = member(server_api(base + "/api/regions"), "internal_groups", Json::array());
    if (truthy(groups)) {
      if (!groups.is_array()) throw TypeError("internal_groups is not a list");
      std::string joined;
      for (const Json& group : groups) {
        // A single non-text group throws, so a partly valid list is never printed.
        if (!group.is_string()) throw TypeError("a region group is not a text: " + dump_compact(group));
        joined += (joined.empty() ? "" : ", ") + group.get<std::string>();
      }
      print_line("Available: " + joined + ", + 80 country codes");
    }
  } catch (const std::exception&) {
    print_line("Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes");
  }
}

}  // namespace zantrel::cli

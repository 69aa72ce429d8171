// The per-user model cache: one model file fetched from the model service,
// tested for updates and reused offline.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/user_folders.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/stopwatch.h"
#include "net/download.h"
#include "net/http_client.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "models/anpr_models.h"

namespace fs = std::filesystem;

namespace zantrel::models {

namespace {

constexpr const char* kBaseUrlVariable = "ZANTREL_MODEL_BASE_URL";
constexpr std::chrono::milliseconds kHeadTimeout{5000};
constexpr std::chrono::milliseconds kGetTimeout{30000};
constexpr std::size_t kChunkBytes = 8192;


// The first n characters of a text (UTF-8 sequences kept whole; a byte that
// starts no valid sequence counts as one character).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const Utf8Char c = utf8_decode(text, i);
    i += c.valid ? c.length : 1;
  }
  return std::string(text.substr(0, i));
}

// Whole mebibytes of a 32-bit size, printed with one decimal ("12.0").
std::string whole_mib(int32_t bytes) { return format_fixed(static_cast<double>(bytes / 1048576), 1); }

// A size announced in a header-only answer: absent or empty is 0; it must be
// an integer that fits 32 bits.
int32_t header_size32(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  const std::optional<int64_t> n = parse_int(*value);
  if (!n) throw std::runtime_error("invalid content-length: '" + *value + "'");
  if (*n < INT32_MIN || *n > INT32_MAX) throw std::runtime_error("content-length too large: " + *value);
  return static_cast<int32_t>(*n);
}

int64_t header_length(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  const std::optional<int64_t> n = parse_int(*value);
  if (!n) throw std::runtime_error("invalid content-length: '" + *value + "'");
  return *n;
}

// The home directory as "~" expands: HOME when set (empty means "/"), else
// the password database.

// A name that stays inside the cache directory: relative, no "..".
bool stays_inside(const std::string& name) {
  const fs::path p(name);
  if (p.is_absolute() || p.has_root_path()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// Writes text whole through a temporary file and a rename, so a reader never
// sees half a stamp.
void write_companion(const fs::path& companion, const std::string& stamp) {
  WriteOptions options;
  options.follow_symlinks = false;  // a link in the cache is replaced, not written through
  options.sync = false;
  try {
    write_file_atomically(companion, stamp, options);
  } catch (const FileError& e) {
    if (e.step() == FileError::Step::replace)
      throw fs::filesystem_error("cannot rename", e.path2(), e.path1(), e.code());
    throw std::runtime_error("could not write " + companion.string());
  }
}

std::string read_whole(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileError&) {
    throw std::runtime_error("could not read " + path.string());
  }
}

// An answer outside 2xx is a failed request.
void check_status(const http::Response& answer, const std::string& url) {
  const int status = answer.status;
  if (status >= 200 && status < 300) return;
  const char* kind = status >= 400 && status < 500   ? " Client Error"
                     : status >= 500 && status < 600 ? " Server Error"
                                                     : " Unexpected Status";
  throw std::runtime_error(std::to_string(status) + kind + " for url: " + url);
}

std::optional<std::string> header_of(const http::Response& answer, const char* name) {
  if (!answer.has_header(name)) return std::nullopt;
  return answer.header(name);
}

// A model file that could not be obtained: the cause on standard error,
// whatever the verbosity, and in `failure` when the caller asked for it.
void report_not_fetched(const std::string& line, std::string* failure) {
  print_error_line(line);
  if (failure) *failure = line;
}

void report_not_fetched(const std::string& file_name, const std::string& url, std::string_view why,
                        std::string* failure) {
  std::string line = "Model file " + file_name + " could not be fetched";
  if (why.find(url) == std::string_view::npos) line += " from " + url;
  line += ": ";
  line += why;
  report_not_fetched(line, failure);
}

std::mutex g_limits_mutex;
DownloadLimits g_limits;

// The process id in a partial file's name "<name>.part-<pid>-<n>", when the
// name has that form.
std::optional<pid_t> partial_owner(const std::string& name) {
  const std::size_t tag = name.rfind(".part-");
  if (tag == std::string::npos || tag == 0) return std::nullopt;
  const std::string rest = name.substr(tag + 6);
  const std::size_t dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto all_digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(std::string_view(rest).substr(0, dash)) || !all_digits(std::string_view(rest).substr(dash + 1)))
    return std::nullopt;
  const std::optional<int64_t> pid = parse_int(rest.substr(0, dash));
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Removes the partial downloads in `dir` whose process no longer runs (an
// interrupted run leaves them for good). A process that still runs, or one of
// another user, keeps its file.
void sweep_stale_partials(const fs::path& dir, const std::function<void(std::string_view)>& say) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> owner = partial_owner(name);
    if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    if (it->is_regular_file(removed) && fs::remove(it->path(), removed))
      say("Removed partial download of stopped process " + std::to_string(*owner) + ": " + name);
  }
}

}  // namespace

DownloadLimits download_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_download_limits(const DownloadLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

void discard_cached_file(const std::string& path, std::string_view reason) noexcept {
  try {
    if (path.empty()) return;
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return;
    const fs::path cache = fs::weakly_canonical(user_folders::model_cache(), ec);
    if (ec) return;
    // Inside the cache: the cache folder is a proper prefix of the file's path.
    const auto [end, at] = std::mismatch(cache.begin(), cache.end(), file.begin(), file.end());
    if (end != cache.end() || at == file.end()) return;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
    const bool gone = fs::remove(path, ec);
    fs::remove(path + ".last_modified", ec);
    if (gone)
      print_error_line("Removed cached file " + path + ": it could not be loaded (" + first_chars(reason, 200) +
                       "); the next use downloads it again");
  } catch (...) {
    // Best effort: a file that stays is fetched again only when its stamp changes.
  }
}

void print_download(int verbosity, std::string_view message) {
  if (verbosity < 1) return;
  std::string line;
  line.reserve(message.size() + 12);
  line += "[DOWNLOAD] ";
  line += message;
  print_coloured_line(ansi::cyan, line);
}

std::string get_data_dir() {
  const fs::path dir = user_folders::model_cache();
  fs::create_directories(dir);
  return dir.string();
}

std::string internal_download_file(const std::string& file_name, std::string* failure) {
  const int verbosity = env_int32("ZANTREL_VERBOSE", OutOfRange::Fail);
  const int skip_update = env_int32("ZANTREL_ANPR_SKIP_UPDATE", OutOfRange::Fail);
  if (file_name.empty() || !stays_inside(file_name)) return "";
  auto say = [verbosity](std::string_view message) { print_download(verbosity, message); };
  say("Processing: " + file_name);

  const char* base_env = std::getenv(kBaseUrlVariable);
  const std::string base_url = base_env ? base_env : "";
  const std::string url = base_url + file_name;
  const fs::path local = fs::path(get_data_dir()) / file_name;
  const fs::path companion = fs::path(local.string() + ".last_modified");
  const std::string local_text = local.string();

  // The one request that needs the base address; without one it fails with a
  // text that says what is missing.
  auto head = [&]() {
    if (base_url.empty()) throw std::runtime_error(std::string(kBaseUrlVariable) + " is not set");
    http::Request request;
    request.method = "HEAD";
    request.url = url;
    request.connect_timeout = kHeadTimeout;
    request.read_timeout = kHeadTimeout;
    request.follow_redirects = true;
    http::Response answer = http::send(request);
    check_status(answer, url);
    return answer;
  };

  // Cache test.
  bool usable = false;
  int32_t local_size = 0;
  std::error_code exists_error;
  if (fs::exists(local, exists_error)) {
    try {
      const std::uintmax_t size = fs::file_size(local);
      if (size > static_cast<std::uintmax_t>(INT32_MAX)) throw std::runtime_error("file too large");
      local_size = static_cast<int32_t>(size);
      if (local_size > 0) {
        say("Found cached file: " + file_name + " (" + whole_mib(local_size) + " MB)");
        usable = true;
      } else {
        say("Cached file is empty, will redownload");
      }
    } catch (const std::exception&) {
      say("Error checking cached file, will redownload");
    }
  } else {
    say("File not cached locally");
  }

  if (skip_update != 0 && usable) {
    say("Skip update check enabled, using cached file");
    return local_text;
  }

  std::string server_stamp;
  int64_t head_length = 0;  // what the header-only request announced (0: nothing)
  if (usable) {
    // Update test.
    try {
      say("Checking server for updates...");
      const Stopwatch check;
      const http::Response answer = head();
      if (verbosity >= 1) say("Server check took " + format_fixed(check.seconds(), 2) + " seconds");
      const int32_t server_size = header_size32(header_of(answer, "content-length"));
      head_length = server_size;
      server_stamp = answer.header("last-modified");
      say("Server: size=" + whole_mib(server_size) + " MB, last-modified=" + first_chars(server_stamp, 20) + "...");
      if (fs::exists(companion)) {
        const std::string local_stamp = unicode_strip(read_whole(companion));
        say("Local: last-modified=" + first_chars(local_stamp, 20) + "...");
        if (local_stamp == server_stamp) {
          say("\u2713 File is up to date, using cached version");
          return local_text;
        }
        say("\u26A0 Server has newer version, will download");
      } else {
        say("No timestamp file, comparing sizes...");
        if (local_size == server_size) {
          say("\u2713 Size matches (" + whole_mib(server_size) + " MB), assuming up to date");
          if (!server_stamp.empty()) write_companion(companion, server_stamp);
          return local_text;
        }
        say("\u26A0 Size mismatch (local: " + whole_mib(local_size) + " MB, server: " + whole_mib(server_size) + " MB)");
      }
    } catch (const std::exception& e) {
      say("Server unreachable: " + first_chars(e.what(), 50));
      say("\u2713 Using cached file (offline mode)");
      return local_text;
    }
  } else {
    // First fetch.
    say("File not found locally, must download");
    try {
      const http::Response answer = head();
      const int32_t server_size = header_size32(header_of(answer, "content-length"));
      head_length = server_size;
      server_stamp = answer.header("last-modified");
      say("Server file: " + whole_mib(server_size) + " MB");
    } catch (const std::exception& e) {
      say("Can't reach server: " + first_chars(e.what(), 50));
      if (base_url.empty())
        report_not_fetched("Model file " + file_name +
                               " is not in the model cache and no model service is configured: set " +
                               kBaseUrlVariable + " to the model service's base address (the remote file name is appended to it).",
                           failure);
      else
        report_not_fetched(file_name, url, e.what(), failure);
      return "";
    }
  }

  // Download: into a temporary file beside the local path, checked against
  // the announced length, then renamed into place; only then is the companion
  // written. A failed transfer never touches the local path.
  int64_t announced = 0;
  std::optional<ProgressBar> bar;
  bool bar_drawn = false;
  const DownloadLimits limits = download_limits();
  try {
    fs::create_directories(local.parent_path());
    sweep_stale_partials(local.parent_path(), say);
    say("Downloading from server...");
    const Stopwatch watch;
    // The most bytes this body may hold: its own length, else the length the
    // header-only request announced, else the cap.
    net::DownloadFile file(local, {.max_bytes = static_cast<std::uint64_t>(std::max<int64_t>(limits.max_bytes, 0)),
                                   .length = {},
                                   .fallback_length = head_length > 0 ? std::optional<std::uint64_t>(head_length)
                                                                      : std::nullopt,
                                   .sha256 = {}});
    bool length_announced = false;
    http::Request request;
    request.url = url;
    request.connect_timeout = kGetTimeout;
    request.read_timeout = kGetTimeout;
    request.low_speed_bytes = static_cast<long>(limits.low_speed_bytes);
    request.low_speed_window = limits.low_speed_window;
    request.follow_redirects = true;
    request.on_headers = [&](const http::Response& answer) {
      const std::optional<std::string> length = header_of(answer, "content-length");
      length_announced = length && !length->empty();
      announced = header_length(length);
      if (server_stamp.empty()) server_stamp = answer.header("last-modified");
      bar.emplace(announced, "B", true, file_name);
      return true;
    };
    request.on_data = [&](const char*, std::size_t size) {
      for (std::size_t offset = 0; offset < size; offset += kChunkBytes) {
        bar->update(static_cast<int64_t>(std::min(kChunkBytes, size - offset)));
        bar_drawn = true;
      }
      return true;
    };
    http::Response answer;
    try {
      answer = net::download(std::move(request), file);
    } catch (const net::DownloadError& e) {
      if (e.reason() != net::DownloadError::Reason::TooLarge) {
        // The whole answer arrived: its progress line ends before the error.
        if (!bar) bar.emplace(announced, "B", true, file_name);
        bar->close();
        bar_drawn = false;
        throw;
      }
      if (e.announced())
        throw std::runtime_error("Model file too large: " + std::to_string(e.received()) + " bytes announced, at most " +
                                 std::to_string(e.limit()) + " accepted");
      if (!length_announced && head_length > 0 && e.limit() == static_cast<std::uint64_t>(head_length))
        throw std::runtime_error("Download longer than announced: more than " + std::to_string(head_length) + " bytes");
      throw std::runtime_error("Model file too large: more than " + std::to_string(e.limit()) + " bytes");
    }
    check_status(answer, url);
    if (!bar) bar.emplace(announced, "B", true, file_name);
    bar->close();
    bar_drawn = false;
    if (!server_stamp.empty()) write_companion(companion, server_stamp);
    if (verbosity >= 1) {
      const double elapsed = watch.seconds();
      const double mb = static_cast<double>(announced) / 1024 / 1024;
      say("\u2713 Download complete: " + format_fixed(mb, 1) + " MB in " + format_fixed(elapsed, 2) + " seconds");
      if (elapsed > 0) say("Speed: " + format_fixed(mb / elapsed, 1) + " MB/s");
    }
    return local_text;
  } catch (const std::exception& e) {
    if (bar_drawn) bar->close();  // end the progress line before the error line
    say("Download error: " + first_chars(e.what(), 100));
    if (usable) {
      say("Using cached file instead");
      return local_text;
    }
    report_not_fetched(file_name, url, e.what(), failure);
    // Partial content only ever lived in the temporary file, so whatever is
    // at the local path now (nothing, an empty file, or a whole copy another
    // fetcher just put there) is left alone.
    return "";
  }
}

}  // namespace zantrel::models

/*
 * Locates, probes, installs and removes the llama-server program. `_find_server_bin` tries a fixed
 * order of places. `download_server_bin` first asks the lookup for a program that passes the
 * probe; otherwise it picks candidate variants and gets the release tag, and for the latest
 * release its digests, through `latest_release`. For each candidate it builds an asset name with
 * `_llama_asset`, unpacks it with `_download_extract`, finds the program with `walk_for`, checks
 * it with `_server_bin_runs`, and records its path in the marker file that later lookups read.
 * Overrides come from environment variables read at each call, and what persists is only on disk
 * under `bin_dir()`.
 */
#include "vehicle_attributes/local/server_bin.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/user_folders.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/unicode.h"
#include "net/archive.h"
#include "vehicle_attributes/local/fetch.h"

namespace fs = std::filesystem;

namespace zantrel::mmc_local {
namespace {

using namespace std::chrono_literals;

// Caps each captured stream of the `--version` probe, so a chatty program cannot grow memory
// without bound.
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// An unset or empty variable falls back to the default, and trailing slashes are trimmed so the
// appended path, which starts with `/`, never yields `//`.
std::string configured_host(const char* variable, const char* fallback) {
  auto value = detail::env(variable);
  return without_trailing_slashes(value && !value->empty() ? *value : fallback);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A release tag or variant as it may appear in a folder name and an address.
bool plain_token(const std::string& text) {
  // The first character must be alphanumeric and the rest alphanumeric or `.`, `_` or `-`. For
  // example, `v1.2-rc` passes, while `..`, `.x` and `a/b` fail, so a token can never add path
  // components to a folder name or download address.
  if (text.empty() || !std::isalnum(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

void check_token(const std::string& what, const std::string& value) {
  if (!plain_token(value)) throw ValueError("invalid " + what + ": '" + value + "'");
}

bool is_sha256_hex(const std::string& text) {
  // Accepts either case; `latest_release` lower-cases before calling it, so the stored digests are
  // lower-case.
  if (text.size() != 64) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

// The parsed latest-release answer: the tag, already checked as a plain token, and digests only
// for assets whose digest is `sha256:` followed by 64 hex digits.
struct LatestRelease {
  std::string tag;
  std::map<std::string, std::string> sha256;  // asset name -> digest, where the answer gives one
};

LatestRelease latest_release() {
  detail::FetchOptions options;
  options.connect_timeout = 30s;
  options.read_timeout = 30s;
  options.headers = {{"User-Agent", "zantrel-anpr"}};
  // Restricts the query to https (loopback excepted), as the header describes for the release
  // query.
  options.secure = true;
  const http::Response answer = detail::fetch(llama_api_latest(), options);
  const Json body = parse_json(answer.body);
  if (!body.is_object()) throw TypeError("the latest-release answer is not a JSON object");
  if (!body.contains("tag_name")) throw missing_key("tag_name");
  const Json& tag = body["tag_name"];
  if (!tag.is_string()) throw ValueError("invalid release tag: " + dump_compact(tag));
  LatestRelease release{.tag = tag.get<std::string>(), .sha256 = {}};
  // The tag is validated before it can reach any folder name or address.
  check_token("release tag", release.tag);
  if (body.contains("assets") && body["assets"].is_array()) {
    for (const Json& asset : body["assets"]) {
      // Malformed or digest-less assets are skipped silently, so their archives are simply
      // downloaded without a checksum check.
      if (!asset.is_object() || !asset.contains("name") || !asset["name"].is_string() || !asset.contains("digest") ||
          !asset["digest"].is_string())
        continue;
      const std::string digest = asset["digest"].get<std::string>();
      // `rfind` at position 0 is a prefix test. For example, `sha256:AB…` becomes `ab…` after
      // dropping the 7-character prefix and lower-casing.
      if (digest.rfind("sha256:", 0) != 0) continue;
      const std::string hex = ascii_lower(digest.substr(7));
      if (is_sha256_hex(hex)) release.sha256[asset["name"].get<std::string>()] = hex;
    }
  }
  return release;
}

// Reads the whole folder before deciding, so a plain name beats its `.exe` form whichever was
// listed first. Only then does it recurse into subfolders in listing order.
std::optional<std::string> walk_for(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;  // unreadable: skipped
  std::vector<fs::path> subfolders;
  bool has_plain = false, has_exe = false;
  const std::string exe = name + ".exe";
  // An error while iterating ends the listing quietly; the entries seen so far are still used.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (it->is_directory(type_error)) {
      // `is_directory` follows links, so a link to a folder is neither entered nor counted as a
      // file. This keeps link loops from recursing forever.
      if (!it->is_symlink(type_error)) subfolders.push_back(it->path());
      continue;
    }
    const std::string file = it->path().filename().string();
    has_plain = has_plain || file == name;
    has_exe = has_exe || file == exe;
  }
  if (has_plain) return (dir / name).string();
  if (has_exe) return (dir / exe).string();
  for (const fs::path& sub : subfolders)
    if (auto found = walk_for(sub, name)) return found;
  return std::nullopt;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Moves `fresh` onto `dest`, replacing whatever is there in one step (`dest`
// is never absent); a failed move leaves both as they were.
void replace_folder(const fs::path& fresh, const fs::path& dest) {
  const FolderPlacement placed = put_folder_in_place(fresh, dest);
  if (placed.error) throw OsError(placed.error.value(), dest.string());
  if (placed.swapped) remove_quietly(fresh);  // the old folder, now at the fresh name
}

}  // namespace

fs::path bin_dir() { return user_folders::vision_servers(); }

// The marker holds the path of the last program installed and probed by `download_server_bin`.
fs::path bin_marker() { return bin_dir() / "llama_server_path.txt"; }

std::string llama_api_latest() {
  return configured_host("ZANTREL_LLAMA_RELEASE_API", "https://api.github.com") +
         "/repos/ggml-org/llama.cpp/releases/latest";
}

std::string llama_dl_base() {
  return configured_host("ZANTREL_LLAMA_DOWNLOAD_BASE", "https://github.com") + "/ggml-org/llama.cpp/releases/download";
}

std::optional<fs::path> source_build_path() {
  auto value = detail::env("ZANTREL_LLAMA_SOURCE_BUILD");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

// With `PATH` unset, the system default search path from `confstr` is used. `n` counts the
// terminating NUL, which the second resize drops.
std::optional<std::string> which(const std::string& name) {
  std::string search;
  if (auto path = detail::env("PATH")) {
    search = *path;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    search.resize(n);
    if (n > 0) ::confstr(_CS_PATH, search.data(), n);
    search.resize(n > 0 ? n - 1 : 0);
  }
  std::size_t start = 0;
  // `<=` lets a trailing empty element be visited. Empty elements are skipped rather than meaning
  // the current folder: `/a::/b` checks `/a` then `/b`. After the last element, `start` passes
  // `size` and the loop ends.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    struct stat st;
    // Folders are excluded even when searchable, and `access` with `X_OK` requires execute
    // permission on the file.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::nullopt;
}

std::string _find_server_bin(const std::optional<std::string>& override_bin) {
  // An override is returned as given, with no check that it exists.
  if (override_bin && !override_bin->empty()) return *override_bin;
  if (auto from_env = detail::env("ZANTREL_LLAMA_SERVER"); from_env && !from_env->empty() && exists_quietly(*from_env))
    return *from_env;
  try {
    const fs::path marker = bin_marker();
    if (exists_quietly(marker)) {
      // Stripping drops a trailing newline or spaces, so a hand-edited marker still matches the
      // path on disk.
      const std::string registered = unicode_strip(read_file(marker));
      if (!registered.empty() && exists_quietly(registered)) return registered;
    }
  } catch (const std::exception&) {
    // An unreadable marker is passed over.
  }
  if (auto on_path = which(std::string(kServerName))) return *on_path;
  if (auto built = source_build_path(); built && exists_quietly(*built)) return built->string();
  // The bare name stands for "not found"; `download_server_bin` compares against it to tell a real
  // hit from this fallback.
  return std::string(kServerName);
}

std::string find_server_bin(const std::optional<std::string>& override_bin) { return _find_server_bin(override_bin); }

bool _server_bin_runs(const std::string& program, std::chrono::duration<double> timeout) {
  try {
    process::RunOptions options;
    options.timeout = timeout;
    options.output_limit = kProbeOutputLimit;
    // A new session lets a time-out kill the probe's whole session, not just the direct child.
    options.new_session = true;  // a time-out kills whatever the probe started too
    const process::RunResult result = process::run({program, "--version"}, options);
    if (result.timed_out) return false;
    // A nonzero exit still counts as running when the output mentions "version" in any case.
    if (result.status.returncode == 0) return true;
    return ascii_lower(result.out + result.err).find("version") != std::string::npos;
  } catch (const std::exception&) {
    // A program that cannot be started, or any other error from `run`, gives `false`.
    return false;
  }
}

RemovalResult remove_server_bin() { return remove_folder(bin_dir()); }

// Only two spellings per architecture are mapped; any other is passed through lower-cased. For
// example, `("Linux","AMD64")` gives `("linux","x64")`.
std::pair<std::string, std::string> os_arch_from(std::string_view system, std::string_view machine) {
  std::string arch = ascii_lower(machine);
  if (arch == "x86_64" || arch == "amd64") arch = "x64";
  else if (arch == "arm64" || arch == "aarch64") arch = "arm64";
  return {ascii_lower(system), arch};
}

std::pair<std::string, std::string> _os_arch() {
  struct utsname names;
  // A failing `uname` throws with its `errno` and no path.
  if (::uname(&names) != 0) throw OsError(errno);
  return os_arch_from(names.sysname, names.machine);
}

// Only checks that the tool is on `PATH`; no GPU is queried.
bool _gpu_present() { return which("nvidia-smi").has_value(); }

// For example, tag `b1` on linux/x64 with `cpu` gives `llama-b1-bin-ubuntu-x64.tar.gz`. On Linux,
// any variant other than `cuda` or `vulkan` gets the CPU name; darwin ignores the variant. The
// note goes unchanged into the result or the failure details.
std::pair<std::optional<std::string>, std::string> _llama_asset(const std::string& tag, const std::string& s,
                                                                const std::string& arch, const std::string& variant) {
  const std::string prefix = "llama-" + tag + "-bin-";
  if (s == "linux") {
    if (variant == "cuda")
      return {std::nullopt, "no prebuilt CUDA build for Linux \u2014 build llama.cpp from source for CUDA speed"};
    if (variant == "vulkan") return {prefix + "ubuntu-vulkan-" + arch + ".tar.gz", ""};
    return {prefix + "ubuntu-" + arch + ".tar.gz", ""};
  }
  if (s == "darwin") return {prefix + "macos-" + arch + ".tar.gz", ""};
  if (s == "windows") {
    if (variant == "cuda")
      return {prefix + "win-cuda-13.3-" + arch + ".zip", "may also need cudart-llama-bin-win-cuda-*.zip on PATH"};
    return {prefix + "win-cpu-" + arch + ".zip", ""};
  }
  return {std::nullopt, "unsupported platform " + s + "/" + arch};
}

std::string _resolve_latest_llama_tag() { return latest_release().tag; }

void _download_extract(const std::string& url, const fs::path& dest_dir, const std::optional<std::string>& sha256) {
  // The name is everything after the last `/`, so an address ending in `/` gives an empty name and
  // is refused.
  const std::string name = url.substr(url.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") throw ValueError("no archive name in the address: " + url);
  // Checked before any folder or file is created.
  detail::check_secure_url(url);
  std::optional<net::ExtractPolicy::Format> format;
  // The format is chosen by suffix alone; with none, an empty staging folder is created and
  // replaces `dest_dir`.
  if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz")) format = net::ExtractPolicy::Format::Tar;
  else if (ends_with(name, ".zip")) format = net::ExtractPolicy::Format::Zip;

  fs::path parent = dest_dir.parent_path();
  // A bare relative `dest_dir` has an empty parent, which is taken as the current folder.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw OsError(ec.value(), parent.string());

  // The archive and the unpacked tree live under temporary names until both
  // are complete.
  const fs::path archive = temp_beside(parent / name, "download");
  const fs::path staging = temp_beside(dest_dir, "part");
  try {
    detail::FetchOptions options;
    options.connect_timeout = 600s;
    options.read_timeout = 600s;
    options.headers = {{"User-Agent", "zantrel-anpr"}};
    options.secure = true;
    // The expected digest, when present, is handed to the fetch, so a mismatching archive throws
    // before anything is unpacked.
    detail::fetch_to_file(url, archive, options, sha256);
    if (format) {
      net::extract_archive(archive, staging, net::ExtractPolicy::cleaning(*format), name);
    } else {
      fs::create_directory(staging, ec);
      if (ec) throw OsError(ec.value(), staging.string());
    }
    // The archive is removed before the swap, so it is never kept on success either.
    remove_quietly(archive);
    replace_folder(staging, dest_dir);
  } catch (...) {
    remove_quietly(archive);
    remove_quietly(staging);
    throw;
  }
}

std::optional<std::string> _find_in_tree(const fs::path& root, const std::string& name) { return walk_for(root, name); }

LlamaServerInstall download_server_bin(const std::string& variant, const std::optional<std::string>& tag,
                                       bool force) {
  // Uses this machine's (system, arch) from `uname`.
  return download_server_bin(_os_arch(), variant, tag, force);
}

LlamaServerInstall download_server_bin(const std::pair<std::string, std::string>& os_arch,
                                       const std::string& variant_in, const std::optional<std::string>& tag_in,
                                       bool force) {
  const auto& [system, arch] = os_arch;

  // The bare name is the lookup's "not found" result, so it never counts as existing. The program
  // must also still exist and pass the probe.
  if (!force) {
    const std::string existing = _find_server_bin(std::nullopt);
    if (!existing.empty() && existing != kServerName && exists_quietly(existing) && _server_bin_runs(existing))
      return {.path = existing, .variant = "existing", .tag = std::nullopt, .note = "already available"};
  }

  std::string variant = variant_in;
  if (variant == "auto") {
    if (system == "linux") variant = _gpu_present() ? "vulkan" : "cpu";
    else if (system == "windows") variant = _gpu_present() ? "cuda" : "cpu";
    else variant = "metal";
  }
  // Validated after `auto` is expanded, so an explicit variant such as `a/b` throws `ValueError`
  // here.
  check_token("variant", variant);
  std::vector<std::string> candidates{variant};
  // The GPU variants on Linux and Windows fall back to `cpu` as a second candidate.
  if ((system == "linux" && variant == "vulkan") || (system == "windows" && variant == "cuda"))
    candidates.push_back("cpu");

  std::string tag;
  std::map<std::string, std::string> digests;
  // Only the latest-release query yields digests; an explicit tag leaves `digests` empty, so its
  // archive is not checksum-checked.
  if (!tag_in || tag_in->empty()) {
    LatestRelease latest = latest_release();
    tag = std::move(latest.tag);
    digests = std::move(latest.sha256);
  } else {
    tag = *tag_in;
  }
  check_token("release tag", tag);

  const fs::path bins = bin_dir();
  std::error_code ec;
  fs::create_directories(bins, ec);
  if (ec) throw OsError(ec.value(), bins.string());

  std::vector<std::string> details;
  for (const std::string& v : candidates) {
    const auto [asset, note] = _llama_asset(tag, system, arch, v);
    if (!asset || asset->empty()) {
      details.push_back(v + ": " + note);
      continue;
    }
    // For example, tag `b1` and variant `cpu` give `bins/llama-b1-cpu`.
    const fs::path dest = bins / ("llama-" + tag + "-" + v);
    // With `force` over an existing installation the new one is unpacked
    // beside it and only takes its place once its program passes the probe.
    fs::path work = dest;
    try {
      // Without `force`, an existing folder is reused with no download, but its program must still
      // be found and pass the probe.
      const bool reuse = !force && fs::is_directory(dest, ec);
      if (!reuse) {
        // `symlink_status` sees even a dangling link or a plain file at `dest`, so the new copy
        // goes to a temporary name instead of over it.
        if (fs::exists(fs::symlink_status(dest, ec))) work = temp_beside(dest, "new");
        const auto digest = digests.find(*asset);
        // For example: `<download base>/b1/llama-b1-bin-ubuntu-x64.tar.gz`, checked against the
        // digest the release listed for that asset, if any.
        _download_extract(llama_dl_base() + "/" + tag + "/" + *asset, work,
                          digest == digests.end() ? std::nullopt : std::optional<std::string>(digest->second));
      }
      std::optional<std::string> exe = _find_in_tree(work, std::string(kServerName));
      if (!exe) {
        details.push_back(v + ": llama-server not in archive");
        if (work != dest) remove_quietly(work);
        continue;
      }
      if (system != "windows") {
        std::error_code ignored;
        // Sets mode 0755 before probing; a failure is ignored because the probe decides anyway.
        fs::permissions(*exe, fs::perms(0755), fs::perm_options::replace, ignored);
      }
      if (!_server_bin_runs(*exe)) {
        details.push_back(v + ": binary failed to run (missing runtime libs?)");
        if (work != dest) remove_quietly(work);
        continue;
      }
      if (work != dest) {
        // The relative location inside the tree is taken before the move, because paths under
        // `work` stop existing once it is moved onto `dest`.
        const fs::path inner = fs::path(*exe).lexically_relative(work);
        replace_folder(work, dest);
        work = dest;
        exe = (dest / inner).string();
      }
      // The marker is written only after the probe passed and the folder is in place, so lookups
      // never register an untested program.
      write_file_atomically(bin_marker(), *exe);
      return {.path = *exe, .variant = v, .tag = tag, .note = note};
    } catch (const std::exception& e) {
      details.push_back(v + ": " + e.what());
      if (work != dest) remove_quietly(work);
    }
  }

  // Reached only when every candidate failed; each reason is joined with `"; "`.
  throw RuntimeError("could not obtain llama-server (" + system + "/" + arch +
                     "); build from source and set ZANTREL_LLAMA_SERVER. Details: " + join(details, "; "));
}

}  // namespace zantrel::mmc_local

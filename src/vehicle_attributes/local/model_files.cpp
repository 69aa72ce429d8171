/*
 * Finds the vision model's files and fetches them when needed. `_resolve_file` checks the model
 * folder, then the developer folder, then tries each download source in turn through a local
 * `attempt` lambda. That lambda stages the download under its own name, tests it with `_file_ok`
 * and renames it onto the target. `_file_ok` checks the size and, when given a digest, compares it
 * with `_sha256`, which streams the file through `detail::Sha256`. Source addresses come from
 * environment variables read at every call, and `ensure_models` resolves the two files one after
 * the other.
 */
#include "vehicle_attributes/local/model_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/user_folders.h"
#include "vehicle_attributes/local/fetch.h"

namespace fs = std::filesystem;

namespace zantrel::mmc_local {
namespace {

using namespace std::chrono_literals;

// The buffer is allocated once per digest and reused for every read, so memory stays fixed
// whatever the model's size.
constexpr std::size_t kDigestChunk = 1 << 20;  // 1 MiB per read

const char* const kMirrorVariable = "ZANTREL_VLM_HF_MIRROR";
const char* const kStorageVariable = "ZANTREL_VLM_STORAGE_URL";
const char* const kDevDirVariable = "ZANTREL_VLM_DEV_DIR";

// Treats set-but-empty like unset: for example, `ZANTREL_VLM_STORAGE_URL=""` gives `nullopt`, so
// the storage source is skipped.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = detail::env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

fs::path model_dir() { return user_folders::vision_models(); }

// Unlike `non_empty_env`, this separates unset (use the default mirror) from set-but-empty (skip
// the mirror), so the mirror is turned off only by an explicitly empty value.
std::optional<std::string> hf_mirror() {
  auto value = detail::env(kMirrorVariable);
  if (!value) return std::string(kHfDefaultMirror);
  if (value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> s3_base() { return non_empty_env(kStorageVariable); }

std::optional<fs::path> dev_dir() {
  auto value = non_empty_env(kDevDirVariable);
  if (!value) return std::nullopt;
  return fs::path(*value);
}

RemovalResult remove_models() { return remove_folder(model_dir()); }

// Retries `open` and `read` on `EINTR` so a signal does not become a spurious `OsError`. The
// `Closer` destructor closes `fd` on every exit, including the throws from the read loop.
std::string _sha256(const fs::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OsError(errno, path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  detail::Sha256 hasher;
  std::vector<char> buffer(kDigestChunk);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path.string());
    }
    // A read of 0 bytes is end of file, so an empty file yields the digest of no data.
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.hex();
}

bool _file_ok(const fs::path& path, const std::optional<std::string>& sha256) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A missing file sets `ec`, and an empty file also counts as bad, so a zero-length leftover is
  // never taken for a good copy. The costly digest runs only after this cheap test.
  if (ec || size == 0) return false;
  // An empty digest string means no digest check, the same as `nullopt`.
  if (!sha256 || sha256->empty()) return true;
  return _sha256(path) == *sha256;
}

void hub_download(const std::string& repo, const std::string& file, const std::string& revision, const fs::path& dest,
                  const std::optional<std::string>& endpoint) {
  std::string base;
  // Precedence is the caller's non-empty endpoint, then a non-empty `HF_ENDPOINT`, then
  // `kHfDefaultEndpoint`.
  if (endpoint && !endpoint->empty()) {
    base = *endpoint;
  } else if (auto from_env = non_empty_env("HF_ENDPOINT")) {
    base = *from_env;
  } else {
    base = kHfDefaultEndpoint;
  }
  // Trailing slashes are trimmed so the join never doubles the separator: base `B//` with repo R,
  // revision `main` and file F gives `B/R/resolve/main/F`.
  const std::string url = without_trailing_slashes(base) + "/" + repo + "/resolve/" + revision + "/" + file;
  detail::FetchOptions options;
  options.connect_timeout = 30s;
  options.read_timeout = 60s;
  options.headers = {{"User-Agent", "zantrel-anpr"}};
  detail::fetch_to_file(url, dest, options);
}

bool _dl_hf(const std::string& name, const fs::path& dest, const std::optional<std::string>& endpoint) {
  try {
    hub_download(std::string(kHfRepo), name, std::string(kHfRev), dest, endpoint);
    // Only checks that something was written; length and digest are tested by the caller's
    // `attempt`.
    return fs::exists(dest);
  } catch (const std::exception&) {
    return false;
  }
}

bool _dl_s3(const std::string& name, const fs::path& dest) {
  const auto base = s3_base();
  if (!base) return false;
  try {
    detail::FetchOptions options;
    options.connect_timeout = 60s;
    options.read_timeout = 60s;
    // The name is appended with no separator, so the configured base must end in `/` itself.
    detail::fetch_to_file(*base + name, dest, options);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dest, ec);
    // Unlike `_dl_hf`, an empty download is already rejected here.
    return !ec && size > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string _resolve_file(const std::string& name, const std::optional<std::string>& sha256,
                          const std::optional<std::string>& endpoint, bool allow_download) {
  const fs::path dir = model_dir();
  const fs::path target = dir / name;
  // A good copy in the model folder is returned without looking anywhere else.
  if (_file_ok(target, sha256)) return target.string();

  if (const auto dev = dev_dir()) {
    const fs::path candidate = *dev / name;
    std::error_code ec;
    // The developer folder's copy is returned in place and never copied into the model folder.
    if (fs::exists(candidate, ec) && _file_ok(candidate, sha256)) return candidate.string();
  }

  // Checked only after both local places fail, so `allow_download = false` still succeeds when a
  // file is already present.
  if (!allow_download) throw FileNotFoundError(name + " not found and downloads disabled");

  std::error_code ec;
  // Created before any attempt, because each staged copy is written next to `target` in this
  // folder.
  fs::create_directories(dir, ec);
  if (ec) throw OsError(ec.value(), dir.string());

  // Each source downloads to a name of its own; only a copy that passes the
  // integrity test is renamed onto the target.
  const auto attempt = [&](const std::function<bool(const fs::path&)>& download) {
    const fs::path staged = temp_beside(target, "download");
    std::error_code ignored;
    try {
      // A `false` from the download or a failed check falls through, removing the staged file and
      // returning `false` so the next source is tried. Only an exception, such as a failed rename
      // or an unreadable file during the digest, propagates, and the staged file is removed first.
      if (download(staged) && _file_ok(staged, sha256)) {
        std::error_code rename_error;
        fs::rename(staged, target, rename_error);
        if (rename_error) throw OsError(rename_error.value(), target.string());
        return true;
      }
    } catch (...) {
      fs::remove(staged, ignored);
      throw;
    }
    fs::remove(staged, ignored);
    return false;
  };

  // The default hub goes first: with no endpoint, `hub_download` uses `HF_ENDPOINT` or
  // `kHfDefaultEndpoint`.
  if (attempt([&](const fs::path& p) { return _dl_hf(name, p, std::nullopt); })) return target.string();
  // `hf_mirror` returns the default mirror when its variable is unset, so this step is skipped
  // only when the variable is set empty.
  if (const auto mirror = hf_mirror(); mirror && attempt([&](const fs::path& p) { return _dl_hf(name, p, *mirror); }))
    return target.string();
  if (endpoint && !endpoint->empty() && attempt([&](const fs::path& p) { return _dl_hf(name, p, *endpoint); }))
    return target.string();
  // Storage comes last, and `_dl_s3` returns `false` at once when no base is configured.
  if (attempt([&](const fs::path& p) { return _dl_s3(name, p); })) return target.string();

  throw RuntimeError("could not obtain " + name + "; place it in " + dir.string());
}

VlmModelFiles ensure_models(const std::optional<std::string>& hf_endpoint, bool allow_download) {
  // No digest is passed, so each file only has to exist with more than 0 bytes. If the language
  // model throws, the projector is never tried.
  std::string llm = _resolve_file(std::string(kLlmFile), std::nullopt, hf_endpoint, allow_download);
  std::string mmproj = _resolve_file(std::string(kMmprojFile), std::nullopt, hf_endpoint, allow_download);
  // `dir` is always the model folder, even when both files came from the developer folder.
  return VlmModelFiles{
      .llm = std::move(llm),
      .mmproj = std::move(mmproj),
      .dir = model_dir().string(),
      .llm_file = std::string(kLlmFile),
      .mmproj_file = std::string(kMmprojFile),
  };
}

}  // namespace zantrel::mmc_local

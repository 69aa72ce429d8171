#pragma once
// Release feeds: where za-anpr-pkg finds releases of this package
// (ZANTREL_RELEASE_FEED) and, offline, runtimes (ZANTREL_RUNTIME_FEED).
//
// A feed is a folder or an http(s) address holding index.json:
//   {"package": "zantrel-anpr",
//    "releases": [{"version": "1.1.0", "file": "zantrel-anpr-1.1.0-linux-x86_64.tar.gz",
//                  "sha256": "<64 hex digits>", "size": 52428800}, ...]}
// `file` is relative to the feed. Addresses must be https, except for
// loopback hosts; redirects are followed one by one and may never leave
// https. Downloads stream to a file, are counted and hashed as they arrive,
// and are refused on any size or SHA-256 mismatch before anything uses them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace zantrel::installer {

// A failure of the installer; the message is the reason shown to the user.
class InstallError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct Release {
  std::string version;
  std::string file;
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

struct FeedIndex {
  std::string package;
  std::vector<Release> releases;
};

// Version order: dot-separated parts compared one by one, numerically when
// both are numbers, else as text; a missing part counts as 0 ("1.2" == "1.2.0").
int compare_versions(std::string_view a, std::string_view b);

// A version usable as a folder name: letters, digits, '.', '_', '+', '-',
// starting with a letter or digit.
bool valid_version(std::string_view version);

// Checks the index: JSON object, "package" equal to `package`, every release
// with a valid version, a relative `file` without "..", 64 hex digits of
// sha256 and a non-negative integer size. Throws InstallError.
FeedIndex parse_feed_index(std::string_view json_text, const std::string& package);

// The release with the highest version (InstallError when there is none).
const Release& newest_release(const FeedIndex& index);

// Address rules (decisions only; nothing is contacted).
// Why an address may not be used as a feed (none: allowed): https, or http
// to this machine only (net::refusal_of_insecure_url).
std::optional<std::string> refusal_of_feed_url(const std::string& url);
// Why a redirect from `from` to `to` may not be followed (none: allowed).
std::optional<std::string> refusal_of_redirect(const std::string& from, const std::string& to);
// `ref` (absolute or relative) resolved against `base`; InstallError when it is not a valid URL.
std::string resolve_url(const std::string& base, const std::string& ref);

class Feed {
 public:
  // A folder path, or an http(s) address. Throws InstallError for an address
  // refused by the rules above.
  explicit Feed(std::string location);

  const std::string& location() const { return location_; }
  bool remote() const { return remote_; }
  // The feed one level down (a sub-folder or path below the address).
  Feed sub(const std::string& name) const;

  // Reads and checks index.json. Throws InstallError.
  FeedIndex index(const std::string& package) const;

  // Copies or downloads the release file to `dest` (a new file) through a
  // temporary name beside it (net::DownloadFile), counting and hashing the
  // bytes as they arrive; more bytes than the release has end the transfer
  // at once. On any failure, mismatches included, nothing is left at `dest`
  // and InstallError is thrown. When standard output is a terminal, a
  // progress line (common/console.h ProgressBar, labelled with the file's
  // name) is drawn meanwhile and ended before the call returns or throws.
  void fetch(const Release& release, const std::filesystem::path& dest) const;

 private:
  std::string location_;
  bool remote_ = false;
};

}  // namespace zantrel::installer

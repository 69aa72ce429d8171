/*
 * Reads a release feed, either a remote URL or a local folder holding index.json and the release
 * files, and copies one release file to disk. A Feed classifies its location once and refuses a
 * remote location that the URL rule rejects. index() takes at most 8 MiB of index text, and
 * parse_feed_index checks every field of it. newest_release picks a release by compare_versions,
 * and fetch() streams the chosen file into a DownloadFile that checks its size and SHA-256. Remote
 * requests go through get(), which vets each redirect hop, and failures surface as InstallError.
 */
#include "installer/feed.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "common/ascii.h"
#include "common/console.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text_format.h"
#include "net/download.h"
#include "net/http_client.h"
#include "net/url_rules.h"

namespace zantrel::installer {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxIndexBytes = 8 << 20;

// The empty text is not all digits, so an empty version part is compared as text.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits at every dot and keeps empty parts: "1..2" gives [1, "", 2], and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A relative path of plain names: no "..", ".", empty part, leading '/', or
// characters that would need escaping in a URL.
bool valid_feed_file(std::string_view file) {
  // Allows at most 255 characters with no leading '/'; only letters, digits and . _ - + / pass.
  if (file.empty() || file.size() > 255 || file.front() == '/') return false;
  for (char c : file)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '+' && c != '/')
      return false;
  size_t start = 0;
  // Each '/'-separated part must be non-empty and not . or .., so "a//b", "a/" and "./a" all fail.
  while (start <= file.size()) {
    const size_t end = std::min(file.find('/', start), file.size());
    const auto part = file.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool valid_sha256(std::string_view s) {
  // Accepts only lower-case hex; parse_feed_index lowers the text before checking, so upper-case
  // digests in the index pass.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool looks_like_url(const std::string& location) { return location.find("://") != std::string::npos; }

std::string join_url(const std::string& base, const std::string& name) {
  // Adds a '/' only when base lacks one: "h/feed" and "h/feed/" with "index.json" both give
  // "h/feed/index.json".
  return (!base.empty() && base.back() == '/' ? base : base + "/") + name;
}

// The feed's wording of a release file's failed checks.
InstallError release_fault(const Release& release, const net::DownloadError& e) {
  using Reason = net::DownloadError::Reason;
  // A digest mismatch names both hashes. Any other download error is reported as a size mismatch,
  // with "more" when the body ran past the expected size.
  if (e.reason() == Reason::Digest)
    return InstallError("checksum mismatch for " + release.file + ": expected sha256 " + release.sha256 + ", got " +
                        e.digest());
  return InstallError("size mismatch for " + release.file + ": expected " + std::to_string(release.size) +
                      " bytes, got " + (e.reason() == Reason::TooLarge ? "more" : std::to_string(e.received())));
}

// A GET of `url` under the feed rules (redirects followed one by one, never
// from https to anything else), sent by `send`: the client itself, or a
// download into a file. Only the body of a 200 answer is taken. Throws
// InstallError unless the final answer is 200 and arrived whole.
void get(const std::string& url, const std::string& what, const std::function<http::Response(http::Request&)>& send) {
  http::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(15);
  request.read_timeout = std::chrono::seconds(60);
  request.max_redirects = kMaxRedirects;
  request.check_redirect = [&](const std::string& from, const std::string& to) {
    if (auto why = refusal_of_redirect(from, to)) throw InstallError("could not download " + what + ": " + *why);
  };
  request.on_headers = [](const http::Response& head) { return head.status == 200; };
  http::Response answer;
  try {
    answer = send(request);
  } catch (const http::Error& e) {
    throw InstallError("could not download " + what + ": " + e.what());
  }
  // Whatever happened to the body, a final status other than 200 is reported with its number.
  if (answer.status != 200) throw InstallError("could not download " + what + ": HTTP " + std::to_string(answer.status));
}

// The progress line of one release file, drawn on a terminal only (the
// installer's own lines say enough in a pipe or a log) in the style of the
// model downloads; ended when the fetch ends, so any message comes after it.
class FetchProgress {
 public:
  // The bar is made only on a terminal, and its total is the release's expected size in bytes.
  explicit FetchProgress(const Release& release) {
    if (stdout_is_terminal()) bar_.emplace(static_cast<int64_t>(release.size), "B", true, release.file);
  }
  // Closed only when at least one update was drawn, so an untouched bar leaves no line behind.
  ~FetchProgress() {
    if (drawn_) bar_->close();
  }
  FetchProgress(const FetchProgress&) = delete;
  FetchProgress& operator=(const FetchProgress&) = delete;
  void add(std::size_t bytes) {
    if (!bar_) return;
    bar_->update(static_cast<int64_t>(bytes));
    drawn_ = true;
  }

 private:
  std::optional<ProgressBar> bar_;
  bool drawn_ = false;
};

}  // namespace

// Compares dot-separated parts, and a missing part counts as "0", so 1 equals 1.0. Digit-only
// parts compare by value without parsing: leading zeros are dropped, then the longer part is
// larger, so 1.10 beats 1.9 at any length. Other parts compare as bytes, so 1.0rc is above 1.0.
int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = split_dots(a), pb = split_dots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::string_view x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
    if (all_digits(x) && all_digits(y)) {
      const auto tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const auto ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      if (tx.size() != ty.size()) return tx.size() < ty.size() ? -1 : 1;
      if (const int c = tx.compare(ty); c != 0) return c < 0 ? -1 : 1;
    } else if (const int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 64 || !std::isalnum(static_cast<unsigned char>(v.front()))) return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

FeedIndex parse_feed_index(std::string_view json_text, const std::string& package) {
  // The first problem found ends the parse, and every refusal is worded "invalid feed index: ...".
  auto bad = [](const std::string& why) { return InstallError("invalid feed index: " + why); };
  Json doc;
  try {
    doc = parse_json(json_text);
  } catch (const ValueError& e) {
    throw bad(e.what());
  }
  if (!doc.is_object()) throw bad("not a JSON object");
  if (!doc.contains("package") || !doc["package"].is_string()) throw bad("\"package\" missing");
  FeedIndex index;
  index.package = doc["package"].get<std::string>();
  // An index for another package is refused, with its name escaped and cut at 64 characters.
  if (index.package != package)
    throw bad("it lists the package \"" + escape_controls(index.package, 64) + "\", not \"" + package + "\"");
  if (!doc.contains("releases") || !doc["releases"].is_array()) throw bad("\"releases\" missing");
  for (const auto& r : doc["releases"]) {
    if (!r.is_object()) throw bad("a release is not a JSON object");
    auto text = [&](const char* key) {
      if (!r.contains(key) || !r[key].is_string()) throw bad(std::string("a release lacks \"") + key + "\"");
      return r[key].get<std::string>();
    };
    // Size is filled in only after the checks; a missing text key throws from inside the lambda.
    Release release{text("version"), text("file"), ascii_lower(text("sha256")), 0};
    // Texts of the feed are shown escaped and cut: only checked ones are plain.
    if (!valid_version(release.version)) throw bad("bad version \"" + escape_controls(release.version, 64) + "\"");
    if (!valid_feed_file(release.file)) throw bad("bad file name \"" + escape_controls(release.file, 200) + "\"");
    if (!valid_sha256(release.sha256)) throw bad("bad sha256 for " + release.version);
    // A negative size is refused while it is still read as signed, before it is taken as unsigned
    // below.
    if (!r.contains("size") || !r["size"].is_number_integer() || r["size"].get<std::int64_t>() < 0)
      throw bad("bad size for " + release.version);
    release.size = r["size"].get<std::uint64_t>();
    index.releases.push_back(std::move(release));
  }
  return index;
}

const Release& newest_release(const FeedIndex& index) {
  if (index.releases.empty()) throw InstallError("the feed has no release of " + index.package);
  const Release* best = &index.releases.front();
  // Only a strictly greater version wins, so among equal versions the first one listed is kept.
  for (const auto& r : index.releases)
    if (compare_versions(r.version, best->version) > 0) best = &r;
  return *best;
}

std::optional<std::string> refusal_of_feed_url(const std::string& url) { return net::refusal_of_insecure_url(url); }

std::optional<std::string> refusal_of_redirect(const std::string& from, const std::string& to) {
  const auto f = http::Url::parse(from);
  // From https, the next hop must parse and be https too. From anything else, including an
  // unparsable address, the next hop must pass the feed URL rule.
  if (f && f->scheme() == "https") {
    const auto t = http::Url::parse(to);
    if (!t || t->scheme() != "https") return std::string("redirect from https to a non-https address refused");
    return std::nullopt;
  }
  if (auto why = refusal_of_feed_url(to)) return "redirect refused: " + *why;
  return std::nullopt;
}

std::string resolve_url(const std::string& base, const std::string& ref) {
  const auto url = http::Url::parse(base);
  // A relative reference is taken against base; an unparsable base or reference gives
  // InstallError.
  const auto resolved = url ? url->resolve(ref) : std::nullopt;
  if (!resolved) throw InstallError("bad redirect address");
  return resolved->text();
}

// remote_ is decided from the stored location; a remote location that the URL rule refuses fails
// construction.
Feed::Feed(std::string location) : location_(std::move(location)), remote_(looks_like_url(location_)) {
  if (remote_)
    if (auto why = refusal_of_feed_url(location_)) throw InstallError("release feed refused: " + *why);
}

Feed Feed::sub(const std::string& name) const {
  // A sub-feed appends name as a URL part or a path part, and goes through the same construction
  // checks.
  return Feed(remote_ ? join_url(location_, name) : (fs::path(location_) / name).string());
}

FeedIndex Feed::index(const std::string& package) const {
  std::string text;
  if (remote_) {
    bool too_big = false;
    get(join_url(location_, "index.json"), "the feed index", [&](http::Request& request) {
      request.on_data = [&](const char* data, std::size_t size) {
        // A chunk that would take the text past 8 MiB sets too_big and returns false, so no byte
        // beyond the cap is kept; the flag then tells this case apart from other failures.
        if (text.size() + size > kMaxIndexBytes) return !(too_big = true);
        text.append(data, size);
        return true;
      };
      return http::send(request);
    });
    if (too_big) throw InstallError("invalid feed index: larger than 8 MiB");
  } else {
    const fs::path file = fs::path(location_) / "index.json";
    try {
      text = read_file(file);
    } catch (const FileError& e) {
      // A local read failure keeps only the error code's message, with the file's path.
      throw InstallError("cannot read the feed index " + file.string() + ": " + e.code().message());
    }
  }
  return parse_feed_index(text, package);
}

void Feed::fetch(const Release& release, const fs::path& dest) const {
  try {
    // The destination is given the release's size and digest. Any mismatch it finds comes back as
    // DownloadError and is reworded by release_fault.
    net::DownloadFile file(dest, {.max_bytes = 0, .length = release.size, .fallback_length = {}, .sha256 = release.sha256});
    FetchProgress progress(release);
    if (remote_) {
      get(join_url(location_, release.file), release.file, [&](http::Request& request) {
        request.on_data = [&](const char*, std::size_t size) {
          progress.add(size);
          return true;
        };
        return net::download(std::move(request), file);
      });
      return;
    }
    const fs::path from = fs::path(location_) / release.file;
    std::ifstream in(from, std::ios::binary);
    if (!in) throw InstallError("cannot read " + from.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    // The last read stops short, but gcount still gives its bytes, which are written and counted
    // before the loop ends.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      file.write(buffer.data(), static_cast<std::size_t>(in.gcount()));
      progress.add(static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw InstallError("cannot read " + from.string());
    // commit comes only after the whole local file was read without a stream error.
    file.commit();
  } catch (const net::DownloadError& e) {
    throw release_fault(release, e);
  } catch (const OsError& e) {
    // Write failures of the destination file become InstallError carrying the OsError's own text.
    throw InstallError(std::string("cannot write ") + e.what());
  }
}

}  // namespace zantrel::installer

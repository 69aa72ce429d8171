#include "server/core/detection_images.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/kept_memory.h"
#include "common/files.h"
#include "imaging/picture.h"
#include "server/core/server_log.h"

namespace zantrel::server {
namespace {

constexpr int kFullQuality = 80;
constexpr int kThumbQuality = 80;
constexpr int kCropQuality = 85;
constexpr int kThumbSide = 480;
// The upload kept as the full picture is written from its own bytes, in at
// most this many pieces (else it is copied into one first).
constexpr int kMaxPieces = 64;
// The start of the names of files not placed yet.
constexpr const char* kUnplacedStem = ".detection";

// Writes a new file under a name private to this detection (a unique
// temporary stem). Created exclusively, so a file or link planted under that
// name is never written through; the file becomes visible under its real
// name only by the rename in place(), which is what makes it atomic for
// readers. No fsync: a lost picture after a power cut costs nothing that
// matters, while a flush per file would slow every request down.
void write_image(const std::filesystem::path& path, std::vector<std::string_view> pieces) {
  using Step = FileError::Step;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    throw FileError(Step::create, "cannot create a temporary file", path, path,
                    std::error_code(errno, std::generic_category()));
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    throw FileError(Step::write, "cannot write the file", path, path, std::error_code(err, std::generic_category()));
  };
  // One writev for the pieces (a few), again from where a short write ended.
  std::size_t first = 0;
  while (first < pieces.size()) {
    iovec parts[kMaxPieces];
    int count = 0;
    for (std::size_t i = first; i < pieces.size() && count < kMaxPieces; ++i, ++count)
      parts[count] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    while (first < pieces.size() && static_cast<std::size_t>(n) >= pieces[first].size()) {
      n -= static_cast<ssize_t>(pieces[first].size());
      ++first;
    }
    if (n > 0) pieces[first].remove_prefix(static_cast<std::size_t>(n));
  }
  // The file's writing to disk starts now, without waiting for it: the
  // store's syncs, which on a journalled file system wait for the data of
  // files written before them, then find little left to write.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw FileError(Step::write, "cannot write the file", path, path, std::error_code(err, std::generic_category()));
  }
}

// One coordinate of a box, its fraction dropped (towards zero).
int64_t box_value(const Json& v) {
  if (!v.is_number()) throw ValueError("box coordinates must be numbers, got " + dump_compact(v));
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 1e15) throw ValueError("box coordinate out of range: " + dump_compact(v));
  return static_cast<int64_t>(std::trunc(d));
}

// The thumbnail's arrays live on with the thread (each worker makes
// thumbnails of pictures of the same few sizes, about 2.7 MB of them for a
// full-HD picture), until the thread gives its kept memory back
// (common/kept_memory.h), as an idle worker does.
struct ThumbnailArrays {
  cv::Mat reduced, thumb, scratch;
};
thread_local ThumbnailArrays t_thumbnail;
void release_thumbnail_arrays() { t_thumbnail = ThumbnailArrays{}; }
const bool kThumbnailArraysReleasable = register_kept_memory(&release_thumbnail_arrays);

// The thumbnail, straight from the picture's rows: first reduced by a
// whole factor per side (the area average), to no less than twice the
// bound, then resized to the bound with Lanczos. The channels are treated
// alike, so BGR rows stay BGR. A picture within the bound is kept as it is.
// The result is the thread's array, valid until its next thumbnail.
cv::Mat thumbnail_of(const cv::Mat& bgr) {
  const cv::Size size = imaging::thumbnail_size(bgr.cols, bgr.rows, kThumbSide, kThumbSide);
  if (size == bgr.size()) return bgr;
  auto& [reduced, thumb, scratch] = t_thumbnail;
  const int fx = std::max(1, bgr.cols / size.width / 2), fy = std::max(1, bgr.rows / size.height / 2);
  const cv::Mat* source = &bgr;
  if (fx > 1 || fy > 1) {
    cv::resize(bgr, reduced, cv::Size((bgr.cols + fx - 1) / fx, (bgr.rows + fy - 1) / fy), 0, 0, cv::INTER_AREA);
    source = &reduced;
  }
  imaging::resize_into(*source, size.width, size.height, imaging::Filter::Lanczos, thumb, scratch);
  return thumb;
}

}  // namespace

Json SavedImagePaths::to_json() const {
  Json j = Json::object();
  if (full) j["full"] = *full;
  if (thumbnail) j["thumbnail"] = *thumbnail;
  if (crops) j["crops"] = *crops;
  return j;
}

DetectionImageFiles::DetectionImageFiles(ServerLog& log, const std::optional<std::filesystem::path>& results_dir,
                                         const cv::Mat& bgr, const Json& bboxes, std::string_view encoded)
    : log_(log) {
  if (!results_dir) return;
  try {
    folder_ = *results_dir / "images";
    // Missing parents are not created: a results folder that has gone away
    // is a fault to report, not to paper over.
    std::filesystem::create_directory(folder_);
    // One unique stem per detection; each file is <stem>_full.jpg and so on
    // until placed (".detection.new-<pid>-<n>", see remove_unplaced_image_files).
    const std::filesystem::path stem = temp_beside(folder_ / kUnplacedStem, "new");
    auto write = [&](const std::string& suffix, std::vector<std::string_view> pieces) {
      const std::filesystem::path path = stem.string() + suffix;
      write_image(path, std::move(pieces));
      written_.push_back({path, suffix});
    };

    // An upload that already is a JPEG of this picture is kept (less its
    // metadata) instead of being encoded again.
    // The upload's own bytes without their metadata, written from the
    // upload itself; a picture that cannot be kept so is encoded.
    std::optional<std::vector<std::string_view>> kept;
    std::string made;
    if (!encoded.empty()) {
      kept = imaging::jpeg_without_metadata_pieces(encoded, bgr.cols, bgr.rows, kMaxPieces);
      if (!kept) {
        if (auto copy = imaging::jpeg_without_metadata(encoded, bgr.cols, bgr.rows)) {
          made = std::move(*copy);
          kept = std::vector<std::string_view>{made};
        }
      }
    }
    if (!kept) {
      made = imaging::encode_bgr(bgr, ".jpg", kFullQuality);
      kept = std::vector<std::string_view>{made};
    }
    write("_full.jpg", std::move(*kept));

    const std::string thumb = imaging::encode_bgr(thumbnail_of(bgr), ".jpg", kThumbQuality);
    write("_thumb.jpg", {thumb});

    const int64_t width = bgr.cols, height = bgr.rows;
    if (!bboxes.is_array()) throw TypeError("boxes must be a list");
    for (std::size_t i = 0; i < bboxes.size(); ++i) {
      const Json& box = bboxes[i];
      if (!box.is_array() || box.size() != 4)
        throw ValueError("a box needs exactly 4 values, got " + dump_compact(box));
      const int64_t l = box_value(box[0]), t = box_value(box[1]), r = box_value(box[2]), b = box_value(box[3]);
      const auto margin = static_cast<int64_t>(std::trunc(static_cast<double>(std::max(r - l, b - t)) * 0.1));
      const int64_t left = std::max<int64_t>(0, l - margin), top = std::max<int64_t>(0, t - margin);
      const int64_t right = std::min(width, r + margin), bottom = std::min(height, b + margin);
      if (right <= left || bottom <= top)
        throw ValueError("plate " + std::to_string(i) + " lies outside the picture: " + dump_compact(box));
      // The area lies inside the picture (clipped above): encoded where it lies.
      const cv::Mat area = bgr(cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                                        static_cast<int>(bottom - top)));
      const std::string crop = imaging::encode_bgr(area, ".jpg", kCropQuality);
      write("_crop_" + std::to_string(i) + ".jpg", {crop});
    }
    crops_ = true;
  } catch (const std::exception& e) {
    add_log(log_, std::string("Image save error: ") + e.what(), "warning");
  }
}

DetectionImageFiles::~DetectionImageFiles() {
  for (const File& file : written_) {
    if (file.placed) continue;
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
  }
}

SavedImagePaths DetectionImageFiles::place(int64_t detection_id) {
  SavedImagePaths saved;
  if (folder_.empty()) return saved;  // no results folder
  const std::string id = std::to_string(detection_id);
  std::vector<std::string> crops;
  try {
    // What lies under the id's names and will not be replaced goes first:
    // the full picture or thumbnail this detection has none of, and the
    // crops past its own (a detection's crops are placed in order from 0,
    // so a leftover set has no gap). A leftover that cannot be removed
    // stays; the placing goes on.
    auto has = [&](std::string_view suffix) {
      return std::any_of(written_.begin(), written_.end(), [&](const File& f) { return f.suffix == suffix; });
    };
    std::error_code ignored;
    for (const char* suffix : {"_full.jpg", "_thumb.jpg"})
      if (!has(suffix)) std::filesystem::remove(folder_ / (id + suffix), ignored);
    const std::size_t own_crops = static_cast<std::size_t>(
        std::count_if(written_.begin(), written_.end(), [](const File& f) { return f.suffix.rfind("_crop_", 0) == 0; }));
    for (std::size_t i = own_crops;
         std::filesystem::remove(folder_ / (id + "_crop_" + std::to_string(i) + ".jpg"), ignored); ++i) {
    }

    for (File& file : written_) {
      const std::string name = id + file.suffix;
      const std::filesystem::path target = folder_ / name;
      // rename() replaces an existing file (or a link planted there) whole.
      if (file.path != target) std::filesystem::rename(file.path, target);
      file.path = target;
      file.placed = true;
      if (file.suffix == "_full.jpg")
        saved.full = name;
      else if (file.suffix == "_thumb.jpg")
        saved.thumbnail = name;
      else
        crops.push_back(name);
    }
    if (crops_) saved.crops = std::move(crops);
  } catch (const std::exception& e) {
    add_log(log_, std::string("Image save error: ") + e.what(), "warning");
  }
  return saved;
}

void DetectionImageFiles::unplace() noexcept {
  for (File& file : written_) {
    if (!file.placed) continue;
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
    file.placed = false;
  }
}

std::size_t remove_unplaced_image_files(const std::filesystem::path& images) {
  // ".detection.new-<pid>-<n>_<suffix>": the process that wrote it.
  const std::string prefix = std::string(kUnplacedStem) + ".new-";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(images, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9) continue;
    const std::string digits = name.substr(prefix.size(), dash - prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    // A process that still runs (this one, another server on the same
    // folder) or one of another user keeps its files.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    if (it->symlink_status(gone).type() == std::filesystem::file_type::regular && std::filesystem::remove(it->path(), gone))
      ++removed;
  }
  return removed;
}

SavedImagePaths _save_detection_images(ServerLog& log, const std::optional<std::filesystem::path>& results_dir,
                                       const cv::Mat& bgr, const Json& bboxes, std::optional<int64_t> detection_id,
                                       std::string_view encoded) {
  if (!results_dir || !detection_id || *detection_id == 0) return {};
  DetectionImageFiles files(log, results_dir, bgr, bboxes, encoded);
  return files.place(*detection_id);
}

std::optional<std::filesystem::path> saved_image(const std::filesystem::path& images_dir, std::string_view filename) {
  if (filename.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::filesystem::path path = images_dir / std::filesystem::path(std::string(name));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  return path;
}

}  // namespace zantrel::server

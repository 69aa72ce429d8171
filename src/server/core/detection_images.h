#pragma once
// The image files kept for every stored detection, in the folder "images"
// of the results folder (Records::results_dir):
//
//   <id>_full.jpg      the picture at its own size, JPEG quality 80; or,
//                      when the picture was decoded from a JPEG of its own
//                      size, that file's bytes without its metadata (EXIF,
//                      GPS, XMP, comments; see jpeg_without_metadata)
//   <id>_thumb.jpg     the picture shrunk to fit 480 x 480 (an area-average
//                      reduction by a whole factor to at least twice that,
//                      then Lanczos), quality 80
//   <id>_crop_<i>.jpg  plate i with a margin of 10% of its longer side,
//                      clipped to the picture, quality 85
//
// Crops are encoded straight from the picture's rows (no copies).
//
// Files are replaced atomically (a reader of the image route sees a whole
// file or none) and never through a symbolic link planted in the folder.
// Calls for different detections may run at once; each detection id is
// unique, so they never write the same file.
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/core/server_log.h"

namespace zantrel::server {

// The names (file names only) of what was written for one detection; each
// member is set only when its files were written. Empty: nothing saved.
struct SavedImagePaths {
  std::optional<std::string> full;
  std::optional<std::string> thumbnail;
  std::optional<std::vector<std::string>> crops;  // set only when every crop was written

  bool empty() const { return !full && !thumbnail && !crops; }
  // {"full", "thumbnail", "crops"}, present members only, in that order.
  Json to_json() const;
};

// Writes the files of one detection from its decoded picture (H x W x 3,
// BGR, as the pipeline reads it; not changed) and its plate boxes (a JSON
// list of [left, top, right, bottom] in pixels of the picture, in plate
// order) in the folder "images" of `results_dir`. `encoded` is the file the
// picture was decoded from, when the caller has it. Without a results
// folder, or with no detection id (or 0), writes nothing and returns an
// empty record.
//
// Never throws for a failed file: a failure to create the "images" folder,
// to encode or write a file, or a malformed box (not exactly four numbers,
// an area left empty by clipping) is logged once as "Image save error: ..."
// at level "warning" on `log` and ends the saving; the record names exactly what was
// written before it (full, then thumbnail, then crops as a whole).
SavedImagePaths _save_detection_images(ServerLog& log, const std::optional<std::filesystem::path>& results_dir,
                                       const cv::Mat& bgr, const Json& bboxes,
                                       std::optional<int64_t> detection_id,
                                       std::string_view encoded = {});

// The same files written before the detection's id is known, so that the
// row and the names of its files can be stored in one transaction:
//
//   DetectionImageFiles files(log, results_dir, bgr, boxes, upload);   // encode and write
//   id = db.add_detection(row, [&](int64_t id) { paths = files.place(id); ... });
//
// The constructor writes everything under temporary names in the images
// folder (nothing without a results folder), with the failure handling of
// _save_detection_images. place() gives the files the names of an id (again,
// when the store runs its transaction once more under another id) and
// returns what they are now called, as _save_detection_images would.
//
// The names of an id hold the files of the detection stored under it and
// nothing else: place() first removes whatever lies under the id's names
// that its own files will not replace. Such files are those of a detection
// that took the same id and never committed (its process killed between
// placing and committing, or its transaction failed), since the store hands
// out an id again until a row with it commits. So they stay only until the
// id is taken again, which clears them inside that detection's own
// transaction, before it commits. Files placed under an id are therefore
// never removed by this object once the store's write is over (the id may
// be another detection's by then): a transaction that failed has them
// removed by unplace() before that, its write turn still held; files never
// placed are removed when the object ends, and those of a process killed
// before it placed them by remove_unplaced_image_files. One thread uses an
// object.
class DetectionImageFiles {
 public:
  DetectionImageFiles(ServerLog& log, const std::optional<std::filesystem::path>& results_dir, const cv::Mat& bgr,
                      const Json& bboxes, std::string_view encoded = {});
  ~DetectionImageFiles();
  DetectionImageFiles(const DetectionImageFiles&) = delete;
  DetectionImageFiles& operator=(const DetectionImageFiles&) = delete;

  SavedImagePaths place(int64_t detection_id);
  // Removes the files place() named: the transaction that stored their names
  // did not commit (nothing of the detection is stored). Never throws.
  void unplace() noexcept;

 private:
  struct File {
    std::filesystem::path path;  // where it is now
    std::string suffix;          // "_full.jpg", "_thumb.jpg", "_crop_<i>.jpg"
    bool placed = false;         // under a detection's name
  };
  ServerLog& log_;  // takes the failures
  std::filesystem::path folder_;
  std::vector<File> written_;
  bool crops_ = false;  // every crop was written
};

// The saved image `filename` names in `images_dir`: its last path component
// only, never ".", ".." or empty, never holding NUL, and only a regular file
// (no folder, link or device). None when there is no such file.
std::optional<std::filesystem::path> saved_image(const std::filesystem::path& images_dir, std::string_view filename);

// Removes from `images` (the images folder) the files that a server process
// wrote for a detection and never placed because it ended first (killed);
// files of processes that still run are kept. Returns how many it removed.
// Never throws.
std::size_t remove_unplaced_image_files(const std::filesystem::path& images);

}  // namespace zantrel::server

// The image files of a stored detection: names, sizes, margins and clipping,
// what a failure half-way leaves, and the free-space floor that stops them.
#include "server/core/detection_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "core_test_support.h"
#include "common/files.h"
#include "common/kept_memory.h"
#include "imaging/picture.h"

using namespace zantrel;
using namespace zantrel::server;

namespace {

struct DetectionImages : test::CoreTest {
  std::filesystem::path results = home_.path() / "results";
  cv::Mat picture{200, 300, CV_8UC3, cv::Scalar(40, 90, 160)};

  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(results);
    services.records.set_results(test::folders_at(results));
  }
  // The results folder the records have now.
  std::optional<std::filesystem::path> folder() const { return services.records.results_dir(); }
  std::pair<int, int> size_of(const std::string& name) const {
    const imaging::Picture p = imaging::load(results / "images" / name);
    return {p.width(), p.height()};
  }
};

TEST_F(DetectionImages, NothingWithoutAStoredDetectionOrAResultsFolder) {
  EXPECT_TRUE(_save_detection_images(services.log, folder(), picture, Json::array(), std::nullopt).empty());
  EXPECT_TRUE(_save_detection_images(services.log, folder(), picture, Json::array(), 0).empty());
  EXPECT_TRUE(_save_detection_images(services.log, std::nullopt, picture, Json::array(), 5).empty());
  EXPECT_FALSE(std::filesystem::exists(results / "images"));
  EXPECT_TRUE(test::log_lines(services).empty());
}

TEST_F(DetectionImages, CropsTakeAMarginClippedToThePicture) {
  // Margins: 10% of the longer side, truncated (5 and 2 pixels here).
  const Json boxes = {{0, 0, 50, 20}, {280.9, 190, 300, 200}, {100, 60, 195, 100}};
  const SavedImagePaths saved = _save_detection_images(services.log, folder(), picture, boxes, 12);
  EXPECT_EQ(saved.to_json(), (Json{{"full", "12_full.jpg"},
                                   {"thumbnail", "12_thumb.jpg"},
                                   {"crops", {"12_crop_0.jpg", "12_crop_1.jpg", "12_crop_2.jpg"}}}));
  EXPECT_EQ(size_of("12_full.jpg"), std::pair(300, 200));
  EXPECT_EQ(size_of("12_thumb.jpg"), std::pair(300, 200));  // already within 480 x 480
  EXPECT_EQ(size_of("12_crop_0.jpg"), std::pair(55, 25));
  EXPECT_EQ(size_of("12_crop_1.jpg"), std::pair(22, 12));
  EXPECT_EQ(size_of("12_crop_2.jpg"), std::pair(113, 58));  // 95 x 40 plate, margin 9
  // The saved pixels are the picture's, channels in their place.
  const cv::Mat back = imaging::load_bgr(results / "images" / "12_full.jpg");
  EXPECT_NEAR(back.at<cv::Vec3b>(100, 150)[0], 40, 3);
  EXPECT_NEAR(back.at<cv::Vec3b>(100, 150)[2], 160, 3);
}

TEST_F(DetectionImages, ThumbnailsFitTheBoundAndKeepTheColours) {
  struct Case {
    int width, height, thumb_width, thumb_height;
  };
  const Case cases[] = {{1920, 1080, 480, 270}, {1000, 500, 480, 240}, {500, 2000, 120, 480}, {481, 481, 480, 480}};
  int64_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const cv::Mat large(c.height, c.width, CV_8UC3, cv::Scalar(40, 90, 160));
    ASSERT_TRUE(_save_detection_images(services.log, folder(), large, Json::array(), ++id).thumbnail);
    const std::string name = std::to_string(id) + "_thumb.jpg";
    EXPECT_EQ(size_of(name), std::pair(c.thumb_width, c.thumb_height));
    const cv::Mat back = imaging::load_bgr(results / "images" / name);
    EXPECT_NEAR(back.at<cv::Vec3b>(back.rows / 2, back.cols / 2)[0], 40, 3);
    EXPECT_NEAR(back.at<cv::Vec3b>(back.rows / 2, back.cols / 2)[2], 160, 3);
  }
}

// What a thread keeps for its next pictures (the thumbnail's arrays, the
// resampler's rows and weights) is all given back when the thread gives its
// kept memory back, as an idle recognition worker does.
TEST_F(DetectionImages, AThreadThatGivesItsKeptMemoryBackKeepsNothingOfItsPictures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not report what the C library's heap holds";
#endif
  // Bytes the C library's heap has handed out and not had back.
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  long before = 0, kept = 0, after = 0;
  std::thread worker([&] {
    // The thread's first use of the libraries, with a small picture.
    ASSERT_TRUE(_save_detection_images(services.log, folder(), picture, Json{{10, 10, 60, 30}}, 40).crops);
    release_kept_memory();
    before = in_use();
    {
      // A 4K picture twice: its thumbnail is made in arrays the thread keeps.
      const cv::Mat large(2160, 3840, CV_8UC3, cv::Scalar(40, 90, 160));
      const Json boxes = {{100, 100, 300, 160}, {2000, 1500, 2300, 1580}};
      for (int64_t id : {41, 42}) ASSERT_TRUE(_save_detection_images(services.log, folder(), large, boxes, id).crops);
    }
    kept = in_use();
    release_kept_memory();
    after = in_use();
  });
  worker.join();
  // The thumbnail's arrays of a 4K picture alone are 2.7 MB.
  EXPECT_GT(kept - before, 2'000'000) << "nothing kept: the test shows nothing";
  EXPECT_LT(after - before, 256 * 1024) << "kept " << kept - before << " bytes, " << after - before << " after";
}

TEST_F(DetectionImages, AnUploadedJpegOfThePictureIsKeptWithoutItsMetadata) {
  const std::string plain = imaging::encode_bgr(picture, ".jpg", 90);
  // The same file with a GPS-bearing EXIF segment after its JFIF header.
  const std::string exif = std::string("\xFF\xE1\x00\x18" "Exif\0\0" "GPS 51.50N 0.12W", 26);
  const std::string upload = plain.substr(0, 20) + exif + plain.substr(20);
  auto full_bytes = [&](const std::string& name) { return read_file(results / "images" / name); };

  ASSERT_TRUE(_save_detection_images(services.log, folder(), picture, Json::array(), 21, upload).full);
  EXPECT_TRUE(full_bytes("21_full.jpg") == plain);

  // Not a JPEG of the picture's size (another picture, a PNG): encoded.
  const cv::Mat other(100, 300, CV_8UC3, cv::Scalar(40, 90, 160));
  const std::string png = imaging::encode_png(imaging::from_bgr(picture));
  for (const std::string& encoded : {imaging::encode_bgr(other, ".jpg", 90), png}) {
    ASSERT_TRUE(_save_detection_images(services.log, folder(), picture, Json::array(), 22, encoded).full);
    EXPECT_TRUE(full_bytes("22_full.jpg") != encoded);
    EXPECT_EQ(size_of("22_full.jpg"), std::pair(300, 200));
  }
}

TEST_F(DetectionImages, FilesWrittenBeforeTheIdAreNamedOnPlacingAndRemovedUnlessPlaced) {
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(results / "images")) names.insert(e.path().filename());
    return names;
  };
  const Json boxes = {{10, 10, 60, 30}};
  {
    DetectionImageFiles files(services.log, folder(), picture, boxes);
    const auto pending = listing();
    EXPECT_EQ(pending.size(), 3u);
    for (const auto& name : pending) EXPECT_EQ(name[0], '.') << name;  // no detection's name yet
  }
  EXPECT_TRUE(listing().empty());  // never placed: the row was not stored
  {
    DetectionImageFiles files(services.log, folder(), picture, boxes);
    EXPECT_EQ(files.place(7).to_json(), (Json{{"full", "7_full.jpg"}, {"thumbnail", "7_thumb.jpg"},
                                             {"crops", {"7_crop_0.jpg"}}}));
    // A store that runs its transaction again gives another id.
    EXPECT_EQ(files.place(9).to_json()["full"], "9_full.jpg");
  }
  // Placed files stay: the id is another detection's to clear when it takes it.
  EXPECT_EQ(listing(), (std::set<std::string>{"9_full.jpg", "9_thumb.jpg", "9_crop_0.jpg"}));
  EXPECT_EQ(size_of("9_crop_0.jpg"), std::pair(60, 30));
}

// Under an id's names lie that detection's files only: what an older
// detection of the same id left (one that never committed) and the new one
// does not replace is removed on placing; the files of a killed process that
// were never placed are removed, those of a running one kept.
TEST_F(DetectionImages, PlacingClearsTheIdsOtherFilesAndLeftoversOfStoppedProcessesGo) {
  const std::filesystem::path images = results / "images";
  std::filesystem::create_directories(images);
  for (const char* name : {"4_full.jpg", "4_thumb.jpg", "4_crop_0.jpg", "4_crop_1.jpg", "4_crop_2.jpg", "4_crop_4.jpg",
                           "40_crop_1.jpg", "5_crop_0.jpg"})
    testkit::write_file(images / name, "older");
  DetectionImageFiles(services.log, folder(), picture, Json{{10, 10, 60, 30}}).place(4);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(images)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"4_full.jpg", "4_thumb.jpg", "4_crop_0.jpg", "4_crop_4.jpg",
                                          "40_crop_1.jpg", "5_crop_0.jpg"}));
  EXPECT_EQ(size_of("4_crop_0.jpg"), std::pair(60, 30));
  EXPECT_NE(testkit::read_file(images / "4_full.jpg"), "older");
  // A detection whose crops could not be written (its box lies outside the
  // picture): no crop is left under its id.
  for (const char* name : {"5_thumb.jpg", "5_crop_1.jpg"}) testkit::write_file(images / name, "older");
  EXPECT_EQ(DetectionImageFiles(services.log, folder(), picture, Json{{900, 900, 950, 950}}).place(5).to_json(),
            (Json{{"full", "5_full.jpg"}, {"thumbnail", "5_thumb.jpg"}}));
  EXPECT_NE(testkit::read_file(images / "5_thumb.jpg"), "older");
  EXPECT_FALSE(std::filesystem::exists(images / "5_crop_0.jpg"));
  EXPECT_FALSE(std::filesystem::exists(images / "5_crop_1.jpg"));

  // A process that has ended: the pid of a child that was reaped.
  const pid_t ended = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const std::string running_name = ".detection.new-" + std::to_string(::getpid()) + "-3_full.jpg";
  const std::string ended_name = ".detection.new-" + std::to_string(ended) + "-3_full.jpg";
  for (const std::string& name : {running_name, ended_name, std::string(".detection.new-x-3_full.jpg")})
    testkit::write_file(images / name, "unplaced");
  EXPECT_EQ(remove_unplaced_image_files(images), 1u);
  EXPECT_TRUE(std::filesystem::exists(images / running_name));
  EXPECT_FALSE(std::filesystem::exists(images / ended_name));
  EXPECT_TRUE(std::filesystem::exists(images / ".detection.new-x-3_full.jpg"));
  EXPECT_TRUE(std::filesystem::exists(images / "4_full.jpg"));
  EXPECT_EQ(remove_unplaced_image_files(results / "no such folder"), 0u);
}

TEST_F(DetectionImages, AFailureKeepsWhatWasWrittenBeforeIt) {
  const Json boxes = {{10, 10, 60, 30}, {10, 10, 60, 30, 1}, {20, 20, 40, 40}};
  const SavedImagePaths saved = _save_detection_images(services.log, folder(), picture, boxes, 3);
  EXPECT_EQ(saved.to_json(), (Json{{"full", "3_full.jpg"}, {"thumbnail", "3_thumb.jpg"}}));
  EXPECT_TRUE(std::filesystem::exists(results / "images" / "3_crop_0.jpg"));
  EXPECT_FALSE(std::filesystem::exists(results / "images" / "3_crop_2.jpg"));
  ASSERT_EQ(test::log_lines(services).size(), 1u);
  EXPECT_EQ(test::log_lines(services)[0].rfind("warning: Image save error: ", 0), 0u);

  // A plate outside the picture, and a folder that cannot be made.
  EXPECT_EQ(_save_detection_images(services.log, folder(), picture, Json{{400, 10, 420, 30}}, 4).to_json().size(), 2u);
  EXPECT_TRUE(_save_detection_images(services.log, results / "missing", picture, Json::array(), 5).empty());
  EXPECT_EQ(test::log_lines(services).size(), 3u);
}

// The saved thumbnail and crops are those of the plain steps (area
// reduction, Lanczos, JPEG) taken on a thread that has kept nothing yet,
// however often the saving thread reuses its kept arrays and weights, and
// when sizes alternate so that kept weights are replaced.
TEST_F(DetectionImages, KeptWeightsAndArraysGiveTheBytesOfAFreshResize) {
  auto textured = [](int width, int height) {
    cv::Mat m(height, width, CV_8UC3);
    cv::randu(m, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 0);
    return m;
  };
  auto fresh = [](const cv::Mat& bgr, const Json& box) {
    std::string thumb, crop;
    std::thread([&] {
      const cv::Size size = imaging::thumbnail_size(bgr.cols, bgr.rows, 480, 480);
      const int fx = std::max(1, bgr.cols / size.width / 2), fy = std::max(1, bgr.rows / size.height / 2);
      cv::Mat reduced = bgr;
      if (fx > 1 || fy > 1)
        cv::resize(bgr, reduced, cv::Size((bgr.cols + fx - 1) / fx, (bgr.rows + fy - 1) / fy), 0, 0, cv::INTER_AREA);
      const cv::Mat small = imaging::resize(reduced, size.width, size.height, imaging::Filter::Lanczos);
      thumb = imaging::encode_bgr(small, ".jpg", 80);
      const int l = box[0], t = box[1], r = box[2], b = box[3];
      const int m = std::max(r - l, b - t) / 10;
      crop = imaging::encode_bgr(bgr(cv::Rect(l - m, t - m, r - l + 2 * m, b - t + 2 * m)), ".jpg", 85);
    }).join();
    return std::pair(thumb, crop);
  };
  const cv::Mat pictures[] = {textured(1920, 1080), textured(1280, 720), textured(900, 1600)};
  const Json box = {200, 150, 330, 190};
  std::pair<std::string, std::string> expected[3];
  for (int i = 0; i < 3; ++i) expected[i] = fresh(pictures[i], box);
  int64_t id = 100;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", picture " + std::to_string(i));
      ASSERT_TRUE(_save_detection_images(services.log, folder(), pictures[i], Json::array({box}), ++id).crops);
      const std::string stem = (results / "images" / std::to_string(id)).string();
      EXPECT_TRUE(read_file(stem + "_thumb.jpg") == expected[i].first);
      EXPECT_TRUE(read_file(stem + "_crop_0.jpg") == expected[i].second);
    }
  }
}

// ---------------------------------------------------------------- the free-space floor

// The floors are set from the free space measured now (1 TiB above it is
// surely below the floor, 1 MiB surely above it), never from a figure of
// the test's own.
TEST_F(DetectionImages, TheDiskFloorStopsAndResumesSavingWithOneLineAtEachChange) {
  Records& records = services.records;
  const auto lines = [&] { return test::log_lines(services); };
  EXPECT_TRUE(records.images_saved());  // before any check

  records.set_min_free_disk_mb(0);  // off
  EXPECT_TRUE(records.room_for_pictures());
  EXPECT_TRUE(lines().empty());

  const int64_t floor = test::free_disk_mb(results) + test::kOneTiBInMiB;
  records.set_min_free_disk_mb(floor);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(records.room_for_pictures());
  EXPECT_FALSE(records.images_saved());
  ASSERT_EQ(lines().size(), 1u);
  const std::string line = lines()[0];
  const std::string head = "warning: Low disk space: ";
  const std::string tail = " MB free on the disk of the results folder " + results.string() + " (floor " +
                           std::to_string(floor) +
                           " MB, storage.min_free_disk_mb); pictures of new detections are not saved until space is "
                           "freed";
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  const std::string free = line.substr(head.size(), line.size() - head.size() - tail.size());
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(free.find_first_not_of("0123456789"), std::string::npos) << free;
  EXPECT_LT(std::stoll(free), floor);

  // A results folder that cannot be measured counts as room: its saving
  // reports its own failure.
  for (int i = 0; i < 2; ++i) {
    records.set_results(test::folders_at(results / "gone"));
    EXPECT_TRUE(records.room_for_pictures());
    EXPECT_TRUE(records.images_saved());
    records.set_results(test::folders_at(results));
    EXPECT_FALSE(records.room_for_pictures());
  }
  // No results folder (records before start-up): nothing to measure, and
  // nothing logged.
  {
    Records before_startup(services.config, services.log);
    before_startup.set_min_free_disk_mb(floor);
    EXPECT_TRUE(before_startup.room_for_pictures());
    EXPECT_TRUE(before_startup.images_saved());
  }
  records.set_min_free_disk_mb(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(records.room_for_pictures());
  EXPECT_TRUE(records.images_saved());

  // Each change logged once, in the order of the changes.
  const std::string low = line;
  const std::string back = "info: Disk space back above the floor: pictures of new detections are saved again";
  std::vector<std::string> expected = {low, back, low, back, low, back};
  std::vector<std::string> seen = lines();
  for (std::string& l : seen)
    if (l.starts_with(head)) l = low;  // the free figure may have moved
  EXPECT_EQ(seen, expected);
}

TEST_F(DetectionImages, ThreadsThatSeeTheDiskFloorChangeAtOnceLogItOnce) {
  Records& records = services.records;
  const int64_t below = test::free_disk_mb(results) + test::kOneTiBInMiB;
  constexpr int kThreads = 16, kRounds = 4;
  int rooms_found = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool room = round % 2 == 1;
    records.set_min_free_disk_mb(room ? 0 : below);
    std::atomic<int> ready{0};
    std::atomic<int> agreed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // All threads start checking together, so that many see the change.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) agreed += records.room_for_pictures() == room;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(agreed.load(), kThreads * 20);
    rooms_found += room;
  }
  int warnings = 0, resumed = 0;
  for (const std::string& l : test::log_lines(services)) {
    warnings += l.starts_with("warning: Low disk space: ");
    resumed += l == "info: Disk space back above the floor: pictures of new detections are saved again";
  }
  EXPECT_EQ(warnings, kRounds - rooms_found);
  EXPECT_EQ(resumed, rooms_found);
}

}  // namespace

// The recognition routes on a real server with the generation-16 fixture
// models: the detector finds two plates on the 1280 x 720 car picture,
// [480, 315, 800, 405] (score 0.875) and [240, 517, 400, 562] (0.75), and the
// recogniser reads each as "AB12" with confidence 100. The cloud
// vehicle-attribute service and image hosts are stand-ins on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "common/base64.h"
#include "../core/gated_detector.h"
#include "endpoint_app.h"
#include "event_client.h"
#include "fixtures/anpr_models.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/http_stub.h"
#include "fixtures/loopback_client.h"
#include "fixtures/picture_files.h"
#include "imaging/picture.h"
#include "server/core/recognition_service.h"
#include "server/core/vehicle_attributes.h"
#include "server/core/server_log.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/endpoints/registry.h"
#include "server/http/give_way_policy.h"
#include "server/http/openapi.h"

namespace zantrel::server::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One field of a multipart form. An empty filename makes it a plain form field, written with
// neither a filename nor a Content-Type, as the `{"region", "", "eup"}` parts in the tests below
// are.
struct Part {
  std::string name, filename, content;
};

// The one boundary shared by the bodies that multipart() writes and the header that
// multipart_type() names. The server can split a body only on the boundary its header declares, so
// the two must stay the same string.
const char* const kBoundary = "recog-test-boundary";

// Each part opens with "--" and the boundary, then its Content-Disposition. A filename and an
// octet-stream type follow only for file parts, then a blank line, the content and CRLF. The
// closing "--boundary--" ends the form. For example, {{"region", "", "kr"}} gives
// "--recog-test-boundary\r\nContent-Disposition: form-data;
// name=\"region\"\r\n\r\nkr\r\n--recog-test-boundary--\r\n". An empty list gives only the closing
// delimiter.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Builds the answer a StubServer route gives: status, body and Content-Type. Tests that need more,
// such as a Location header or a streamed body, change the returned value before registering it.
testkit::ScriptedResponse served(int status, std::string body, std::string type) {
  testkit::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// The header that goes with every multipart() body. It is also sent deliberately with bodies that
// are not forms, to show the raw routes ignore it.
Headers multipart_type() { return {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}; }

// EXPECT_EQ does not stop the test, so the body is parsed even when the type check fails. The
// failure message carries the body to show what came back instead.
Json answer_of(const http::Response& r) {
  EXPECT_EQ(r.header("content-type"), "application/json") << r.body;
  return parse_json(r.body);
}

// The keys in the order items() yields them. The expected lists in the tests are not alphabetical,
// so comparing against them checks the answer's key order as well as its set of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// rfind(prefix, 0) can only match at position 0, so it is a starts-with test on each captured log
// line.
bool line_starting(const Services& services, const std::string& prefix) {
  for (const auto& l : log_lines(services))
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Counts whole-line equality, adding each bool as 0 or 1. Tests use it to check that a failure is
// logged exactly once, not merely present.
int count_lines(const Services& services, const std::string& line) {
  int n = 0;
  for (const auto& l : log_lines(services)) n += l == line;
  return n;
}

// The car picture is encoded once, on first use, and every test shares the same bytes by
// reference. Its detections are the ones the file's opening comment describes.
const std::string& car() {
  static const std::string png = testkit::car_picture_png();
  return png;
}

// Each test gets its own server with the fixture models loaded. Tests that need other options call
// app_.reset() first and then build a new app. The old server, its workers and its temporary home
// are therefore torn down before the next one starts, not alongside it.
class Recognition : public ::testing::Test {
 protected:
  // The pictures of the URL routes come from loopback stand-ins.
  static EndpointApp::Options with_models(bool load = true) {
    // The allow list applies only while the EndpointApp constructor makes the services, which read
    // the variable at that moment. That is why it travels in the options rather than being set
    // around a request.
    EndpointApp::Options o;
    o.load_models = load;
    o.url_fetch_allow = "127.0.0.1/32";
    return o;
  }

  // Built by a default member initialiser, so the app exists before any SetUp of a derived fixture
  // runs, and VehicleAttributes can rely on that.
  std::unique_ptr<EndpointApp> app_ =
      std::make_unique<EndpointApp>(families::recognition, with_models());

  // The picture always goes first as the "image" part. Extra parts, such as a region field, follow
  // it in the given order.
  http::Response upload(const std::string& path, const std::string& bytes, const std::string& filename = "car.png",
                        std::vector<Part> extra = {}) {
    std::vector<Part> parts{{"image", filename, bytes}};
    for (auto& p : extra) parts.push_back(std::move(p));
    return app_->request("POST", path, multipart(parts), multipart_type());
  }

  // A recogniser that knows the regions "kr" and "EU+" (the pipeline
  // fixture's knows "univ" only), so a region switch can be seen.
  static void use_regional_recogniser(EndpointApp& app) {
    testkit::RecogniserConfig c;
    c.vocab = testkit::scripted_vocab();
    c.national_mappings = {{"kr", {8, 9, 10, 11}}, {"EU+", {4, 5, 6, 7}}};
    testkit::serve_recogniser(app.models(), 16, "int8",
                              testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                                 testkit::scripted_plate_scores()),
                              c.text());
    // Keeps the loaded detector and installs a freshly built recogniser at the default region. The
    // region tests therefore begin at "univ" and can see each switch away from it.
    app.services().models.install({app.services().models.detector(), za_anpr_ocr_v16("int8", "univ", "cpu")},
                                  app.services().models.default_region());
  }

  // Where the upload tests find the files named after the detection id, such as 1_full.jpg,
  // 1_thumb.jpg and 1_crop_0.jpg.
  std::filesystem::path images_dir() const { return app_->home().zantrel_dir() / "results" / "images"; }
};

// ---------------------------------------------------------------- the table

TEST(RecognitionRoutes, RegisteredInTableOrderWithTheirDocumentation) {
  // Registration alone is checked here, on services that no server runs. Nothing is sent over
  // HTTP.
  web::RouteTable routes;
  const auto services = fresh_services();
  families::recognition(routes, *services);
  // One expected route per row, in the order the family registers them. `record` says whether the
  // route documents a response schema.
  struct Row {
    const char* path;
    const char* name;
    const char* tag;
    const char* description;  // its first line
    bool record;              // answers ANPRResponse
  };
  const Row table[] = {
      {"/api/anpr", "anpr_file", "Detection", "Detect license plates from uploaded image file (local only, no MMC).", true},
      {"/api/anpr/base64", "anpr_base64", "Detection", "Detect plates from base64-encoded image (local only, no MMC).", true},
      {"/api/anpr/binary", "anpr_binary", "Detection", "Detect plates from raw binary image data (local only, no MMC).", true},
      {"/api/anpr/url", "anpr_url", "Detection", "Detect plates from image URL (local only, no MMC).", true},
      {"/api/anpr/batch", "anpr_batch", "Detection", "Detect plates from multiple images (local only, no MMC).", false},
      {"/api/anpr/mmc", "anpr_mmc_file", "Detection + MMC",
       "Detect plates + MMC cloud enrichment (make, model, color, type, side, nation, plate).", true},
      {"/api/anpr/mmc/base64", "anpr_mmc_base64", "Detection + MMC", "Detect plates + MMC from base64-encoded image.", true},
      {"/api/anpr/mmc/binary", "anpr_mmc_binary", "Detection + MMC", "Detect plates + MMC from raw binary image data.", true},
      {"/api/anpr/mmc/url", "anpr_mmc_url", "Detection + MMC", "Detect plates + MMC from image URL.", true},
      {"/api/anpr/mmc/batch", "anpr_mmc_batch", "Detection + MMC", "Detect plates + MMC from multiple images.", false},
  };
  // Checking the size with ASSERT first keeps the indexed loop from reading past the registered
  // entries.
  ASSERT_EQ(routes.entries().size(), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const web::Route& r = *routes.entries()[i].route;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, table[i].path);
    EXPECT_EQ(r.name, table[i].name);
    EXPECT_EQ(r.tags, std::vector<std::string>{table[i].tag});
    // When the description has no newline, find returns npos and substr keeps the whole string, so
    // one-line descriptions are compared whole.
    EXPECT_EQ(r.description.substr(0, r.description.find('\n')), table[i].description);
    // Only the two batch routes have a null response schema. The eight single-image routes each
    // document one.
    EXPECT_EQ(r.response_schema.is_null(), !table[i].record) << r.path;
  }
  // The first route's description must also carry a curl example with a file upload, beyond its
  // first line.
  EXPECT_NE(routes.entries()[0].route->description.find("-F \"image=@"), std::string::npos);
  // The document is built from the same table with default options. The three schemas named below
  // must appear among its components.
  const Json doc = web::openapi_document(routes, {});
  for (const char* schema : {"ANPRResponse", "DetectionResult", "Base64ImageRequest"})
    EXPECT_TRUE(doc["components"]["schemas"].contains(schema)) << schema;
}

// ---------------------------------------------------------------- single images

TEST_F(Recognition, UploadIsReadStoredAndKeptAsImageFiles) {
  // The plain route's answer has no mmc_ keys at all, and no error key when it succeeds.
  const Json a = answer_of(upload("/api/anpr", car()));
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"success", "detection_id", "timestamp", "results",
                                                   "processing_sec", "detector_sec", "ocr_sec"}));
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["detection_id"], 1);
  ASSERT_EQ(a["results"].size(), 2u);
  // Detection confidence is answered as an integer percent. The detector's score of 0.875 is
  // answered as 87, and the second plate's 0.75 as 75, both in the answer and in the stored row.
  EXPECT_EQ(a["results"][0], (Json{{"plate_text", "AB12"}, {"confidence", 100}, {"bbox", {480, 315, 800, 405}},
                                   {"detection_confidence", 87}}));
  EXPECT_EQ(a["results"][1]["bbox"], (Json{240, 517, 400, 562}));
  EXPECT_TRUE(a["processing_sec"].is_number_float());

  // The three kinds of file, the thumbnail within 480 x 480, crops with their margin.
  auto size_of = [&](const std::string& name) {
    const imaging::Picture p = imaging::load(images_dir() / name);
    return std::pair(p.width(), p.height());
  };
  // The full image keeps 1280 x 720. The thumbnail scales by 480 / 1280 = 0.375, giving 480 x 270.
  EXPECT_EQ(size_of("1_full.jpg"), std::pair(1280, 720));
  EXPECT_EQ(size_of("1_thumb.jpg"), std::pair(480, 270));
  // The crops scale with their boxes. The second box (160 x 45) is half the first (320 x 90) on
  // each side, and so is its crop: 192 x 77 against 384 x 154.
  EXPECT_EQ(size_of("1_crop_0.jpg"), std::pair(384, 154));
  EXPECT_EQ(size_of("1_crop_1.jpg"), std::pair(192, 77));
  // The row is read through a separate connection to the store file, so it shows what was
  // committed. Paths are stored relative to the images folder.
  const auto row = *app_->stored().get_detection(1);
  EXPECT_EQ(row["image_path"], "1_full.jpg");
  EXPECT_EQ(row["thumbnail_path"], "1_thumb.jpg");
  EXPECT_EQ(row["plates"], (Json{"AB12", "AB12"}));
  EXPECT_EQ(row["detection_confidences"], (Json{87, 75}));
  // The counter counts requests that succeeded: one upload gives 1, though it read two plates.
  EXPECT_EQ(app_->services().counters.recognised(), 1);
  // The success line names the client address and every plate read, in the order the plates were
  // found.
  EXPECT_TRUE(line_starting(app_->services(), "success: 127.0.0.1 - Detected: AB12, AB12 (")) << log_lines(app_->services()).back();
}

TEST_F(Recognition, EveryFormOfOneImageIsReadAlike) {
  // A base64 payload wrapped the way mail encoders wrap it, with a newline after each 76
  // characters.
  std::string wrapped = base64_encode(car());
  // The first break goes in at 76. Each later one is 77 further on, because every inserted newline
  // shifts the rest of the text by one. Every line therefore holds exactly 76 characters.
  for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
  struct Case {
    const char* what;
    http::Response answer;
  };
  // The requests are sent while the array is initialised, one after another in this order, before
  // any answer is checked.
  const Case cases[] = {
      {"base64 with line breaks", app_->post_json("/api/anpr/base64", Json{{"image", wrapped}})},
      {"raw body", app_->request("POST", "/api/anpr/binary", car(), {{"Content-Type", "image/png"}})},
      {"raw body sent as multipart", app_->request("POST", "/api/anpr/binary", car(), multipart_type())},
      {"raw body without a type", app_->request("POST", "/api/anpr/binary", car())},
  };
  for (const auto& c : cases) {
    const Json a = answer_of(c.answer);
    EXPECT_EQ(a["success"], true) << c.what << ": " << a.dump();
    EXPECT_EQ(a["results"].size(), 2u) << c.what;
  }
  // The raw routes hand the body over unparsed: a real multipart form is
  // not a picture.
  const Json form = answer_of(app_->request("POST", "/api/anpr/binary", multipart({{"image", "car.png", car()}}),
                                            multipart_type()));
  EXPECT_EQ(form["success"], false);
  EXPECT_EQ(app_->services().counters.recognised(), 4);
}

// A region can arrive as a form field, a query parameter or a JSON member. "eup" switches the
// recogniser to "euplus" and "kr" switches it to "korea". An empty value leaves the current region
// in place.
TEST_F(Recognition, RegionOfTheRequestReachesTheRecogniser) {
  use_regional_recogniser(*app_);
  auto region_now = [&] { return app_->services().models.recogniser()->current_region(); };
  ASSERT_EQ(region_now(), "univ");
  answer_of(upload("/api/anpr", car(), "car.png", {{"region", "", "eup"}}));
  EXPECT_EQ(region_now(), "euplus");
  answer_of(app_->request("POST", "/api/anpr/binary?region=kr", car()));
  EXPECT_EQ(region_now(), "korea");
  answer_of(app_->post_json("/api/anpr/base64", Json{{"image", base64_encode(car())}, {"region", "univ"}}));
  EXPECT_EQ(region_now(), "univ");
  answer_of(upload("/api/anpr", car(), "car.png", {{"region", "", ""}}));  // empty: no switch
  EXPECT_EQ(region_now(), "univ");
}

// ru_maxrss is the peak resident size in kilobytes on Linux. The peak never goes down, so the
// difference across a block shows how far that block raised the high-water mark.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// describe_failure gives three things for each exception: the text the client is answered with, a
// one-line text for the log and whether a library raised it. The client text for library failures
// is a fixed plain phrase, and the library's own message goes only to the log.
TEST(RecognitionFailures, LibraryFailuresAnswerPlainWordsAndKeepTheirTextForTheLog) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::string answer, log_starts, log_has;
    bool library;
  };
  // Both out-of-memory cases answer with this same phrase, whether OpenCV or the allocator raised
  // it.
  const std::string memory = kNotEnoughMemoryText;
  // For the program's own runtime_error the client gets the message unchanged, newline included.
  // In the log the newline appears as the two characters backslash and n, so the entry stays on
  // one line.
  const Case cases[] = {
      {"OpenCV out of memory",
       [] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 507000000 bytes", "OutOfMemoryError", "alloc.cpp", 73); },
       memory, memory + " (OpenCV(", "Failed to allocate 507000000 bytes", true},
      {"other OpenCV error",
       [] { throw cv::Exception(cv::Error::StsBadArg, "bad size", "resize", "resize.cpp", 4000); },
       kImageNotProcessedText, std::string(kImageNotProcessedText) + " (OpenCV(", "bad size", true},
      {"allocator", [] { throw std::bad_alloc(); }, memory, memory + " (", "bad_alloc", true},
      {"own error, quoting a client", [] { throw std::runtime_error("Invalid region: x\ny"); },
       "Invalid region: x\ny", "Invalid region: x\\ny", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // If the case's function does not throw, the test records a failure and goes on to the next
    // case.
    try {
      c.fail();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      const FailureText text = describe_failure(e);
      EXPECT_EQ(text.answer, c.answer);
      EXPECT_EQ(text.log.rfind(c.log_starts, 0), 0u) << text.log;
      EXPECT_NE(text.log.find(c.log_has), std::string::npos) << text.log;
      // No log text may contain a newline, whatever the exception carried. A client could
      // otherwise split its text into extra log lines.
      EXPECT_EQ(text.log.find('\n'), std::string::npos) << text.log;
      EXPECT_EQ(text.library, c.library);
    }
  }
}

TEST_F(Recognition, FailuresAnswerTheFailedRecordAndAreCountedAndLogged) {
  // A small PNG whose header claims 20000 x 20000 = 400,000,000 pixels. That exceeds the
  // 178,956,970-pixel limit, so it must be refused from its header alone.
  const std::string bomb = testkit::png_claiming(20000, 20000);
  ASSERT_LT(bomb.size(), 8000u);
  struct Case {
    const char* what;
    http::Response answer;
    const char* prefix;
    const char* error_starts;
  };
  // All five requests run while the array below is initialised, so the check after it measures
  // their combined peak. At 3 bytes a pixel the bomb would need about 1.2 GB, far above the 200 MB
  // allowed.
  const long rss_before = peak_rss_kb();
  const Case cases[] = {
      {"a text file", upload("/api/anpr", "plate list\nAB12\n", "notes.txt"), "ANPR error: ", "cannot identify image"},
      {"twin", upload("/api/anpr/mmc", "plate list\n", "notes.txt"), "ANPR+MMC error: ", "cannot identify image"},
      {"bad padding", app_->post_json("/api/anpr/base64", Json{{"image", std::string("iVBORw0KGgo")}}), "ANPR base64 error: ",
       "Incorrect padding"},
      {"empty body", app_->request("POST", "/api/anpr/binary", ""), "ANPR binary error: ", "cannot identify image"},
      {"picture bomb", app_->request("POST", "/api/anpr/mmc/binary", bomb), "ANPR+MMC binary error: ",
       "Image size (20000 x 20000 = 400000000 pixels) exceeds limit of 178956970 pixels"},
  };
  // 1.2 GB of pixels were never taken.
  EXPECT_LT(peak_rss_kb() - rss_before, 200 * 1024);
  // Each failed request counts once, including the twin route and the bomb, five in all.
  EXPECT_EQ(app_->services().counters.failed(), 5);
  for (const auto& c : cases) {
    const Json a = answer_of(c.answer);
    EXPECT_EQ(c.answer.status, 200) << c.what;
    // Failed answers keep the success shape but drop detection_id and put "error" last.
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"success", "timestamp", "results", "processing_sec",
                                                     "detector_sec", "ocr_sec", "error"}))
        << c.what;
    EXPECT_EQ(a["success"], false);
    // The timing is a float even at zero, so its JSON text is "0.0", not "0".
    EXPECT_EQ(a["processing_sec"].dump(), "0.0");
    const std::string error = a["error"];
    EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << c.what << ": " << error;
    // Each route logs with its own prefix followed by the exact text the client got, and exactly
    // once.
    EXPECT_EQ(count_lines(app_->services(), std::string("error: ") + c.prefix + error), 1) << c.what;
  }
  EXPECT_EQ(app_->services().counters.recognised(), 0);
  EXPECT_TRUE(app_->stored().get_history().empty());
}

TEST_F(Recognition, MissingUploadOrBodyIsRefusedBeforeTheHandler) {
  // Missing or wrongly typed required fields are refused with 422 by request validation. The
  // handler never runs, so nothing is counted as failed.
  EXPECT_EQ(app_->request("POST", "/api/anpr", multipart({{"region", "", "kr"}}), multipart_type()).status, 422);
  EXPECT_EQ(app_->post_json("/api/anpr/base64", Json{{"region", std::string("kr")}}).status, 422);
  EXPECT_EQ(app_->post_json("/api/anpr/mmc/base64", Json{{"image", 5}}).status, 422);
  EXPECT_EQ(app_->request("POST", "/api/anpr/batch", multipart({{"region", "", "kr"}}), multipart_type()).status, 422);
  EXPECT_EQ(app_->services().counters.failed(), 0);
}

// Without models the single routes answer 503 with a detail. A batch instead answers 200 and fails
// each of its items.
TEST_F(Recognition, WithoutModelsSingleRoutesAnswer503AndBatchItemsFail) {
  // The old app goes first, so its workers and home are released before a modelless app is built.
  app_.reset();
  app_ = std::make_unique<EndpointApp>(families::recognition,
                                       with_models(false));
  testkit::StubServer host;
  host.on("GET", "/car.png", served(200, car(), "image/png"));
  const std::vector<http::Response> refused = {
      upload("/api/anpr", car()),
      upload("/api/anpr/mmc", car()),
      app_->post_json("/api/anpr/base64", Json{{"image", base64_encode(car())}}),
      app_->request("POST", "/api/anpr/mmc/binary", car()),
      app_->post_json("/api/anpr/url", Json{{"url", host.url() + "/car.png"}}),
      app_->post_json("/api/anpr/mmc/url", Json{{"url", host.url() + "/car.png"}}),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(parse_json(r.body), (Json{{"detail", "Models not loaded"}}));
  }
  // Both URL routes fetched their picture before finding that no models are loaded, so the host
  // saw two requests.
  EXPECT_EQ(host.requests().size(), 2u);  // the URL routes downloaded first
  EXPECT_EQ(app_->services().counters.failed(), 0);
  // A missing model is neither logged nor counted for the single routes.
  EXPECT_TRUE(log_lines(app_->services()).empty());

  const Json batch = answer_of(app_->request(
      "POST", "/api/anpr/batch", multipart({{"images", "a.png", car()}, {"images", "b.png", car()}}), multipart_type()));
  EXPECT_EQ(batch["total_plates"], 0);
  for (const auto& item : batch["results"]) {
    EXPECT_EQ(item["success"], false);
    // A batch item carries the status and detail of the single-route refusal in its error text.
    // Each such item counts as failed, two here.
    EXPECT_EQ(item["error"], "503: Models not loaded");
  }
  EXPECT_EQ(app_->services().counters.failed(), 2);
}

// ---------------------------------------------------------------- picture formats

// The street scene whose plates the fixture models read, in 256 colours (a
// GIF holds it exactly), and its files in every format the server reads.
struct SceneFile {
  // The format's name for traces. `lossless` selects exact comparison of results, or a tolerance
  // on the boxes.
  const char* format;
  std::string bytes;
  bool lossless;
};

// The scene is reduced to 256 colours first, so GIF, which holds at most that many, keeps exactly
// the same pixels as the lossless formats. PNG comes first because the test below takes its
// results as the reference.
std::vector<SceneFile> scene_files() {
  const imaging::Picture scene = testkit::in_256_colours(imaging::decode(testkit::sample_plates_png()));
  // BMP and TIFF are written through the BGR encoder, so they take the converted matrix rather
  // than the picture.
  const cv::Mat bgr = imaging::to_bgr(scene);
  return {
      {"PNG", imaging::encode_png(scene), true},
      {"JPEG", imaging::encode_jpeg(scene, 95), false},
      {"BMP", imaging::encode_bgr(bgr, ".bmp", 95), true},
      {"TIFF", imaging::encode_bgr(bgr, ".tif", 95), true},
      {"WebP lossless", testkit::webp_file(scene, true), true},
      {"WebP lossy", testkit::webp_file(scene, false, 95), false},
      {"GIF", testkit::gif_file(scene), true},
      {"PNM", testkit::pnm_file(scene, 6), true},
  };
}

// The plate texts in result order, for comparing readings apart from boxes and scores.
std::vector<std::string> plate_texts(const Json& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r["plate_text"]);
  return out;
}

// The reference is empty until the first file, the PNG, fills it. Every later format is compared
// with the PNG's reading.
TEST_F(Recognition, OneSceneInEveryFormatReadsTheSamePlates) {
  Json reference;
  for (const SceneFile& f : scene_files()) {
    SCOPED_TRACE(f.format);
    const Json a = answer_of(upload("/api/anpr", f.bytes, "scene"));
    ASSERT_EQ(a["success"], true) << a.dump();
    if (reference.is_null()) reference = a["results"];  // the PNG's
    ASSERT_EQ(plate_texts(a["results"]), (std::vector<std::string>{"AB12", "AB12"}));
    if (f.lossless) {
      EXPECT_EQ(a["results"], reference);  // the same pixels: the same boxes and scores
    } else {
      // Lossy formats may shift each box coordinate by up to 4 pixels. The ASSERT on two plate
      // texts above guarantees both indices exist.
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < 4; ++k)
          EXPECT_NEAR(a["results"][i]["bbox"][k].get<int>(), reference[i]["bbox"][k].get<int>(), 4);
    }
  }
}

// One exotic format per way in: GIF by upload on the twin route, GIF as base64, lossy WebP as a
// raw body and PNM by URL from a loopback host.
TEST_F(Recognition, EveryRouteThatTakesAPictureReadsTheNewFormats) {
  std::map<std::string, std::string> file;
  for (const SceneFile& f : scene_files()) file[f.format] = f.bytes;
  testkit::StubServer host;
  host.on("GET", "/scene.pnm", served(200, file["PNM"], "image/x-portable-pixmap"));
  struct Case {
    const char* what;
    http::Response answer;
  };
  const Case cases[] = {
      {"upload, twin route", upload("/api/anpr/mmc", file["GIF"], "scene.gif")},
      {"base64", app_->post_json("/api/anpr/base64", Json{{"image", base64_encode(file["GIF"])}})},
      {"raw body", app_->request("POST", "/api/anpr/binary", file["WebP lossy"], {{"Content-Type", "image/webp"}})},
      {"URL", app_->post_json("/api/anpr/url", Json{{"url", host.url() + "/scene.pnm"}})},
  };
  for (const Case& c : cases) {
    const Json a = answer_of(c.answer);
    EXPECT_EQ(a["success"], true) << c.what << ": " << a.dump();
    EXPECT_EQ(plate_texts(a["results"]), (std::vector<std::string>{"AB12", "AB12"})) << c.what;
  }
  const Json batch = answer_of(app_->request(
      "POST", "/api/anpr/batch",
      multipart({{"images", "a.webp", file["WebP lossless"]}, {"images", "b.gif", file["GIF"]}, {"images", "c.ppm", file["PNM"]}}),
      multipart_type()));
  // Three pictures of two plates each give 6. Batch items are counted one by one, so 4 single
  // requests and 3 items make 7 recognised.
  EXPECT_EQ(batch["total_plates"], 6) << batch.dump();
  EXPECT_EQ(app_->services().counters.recognised(), 7);
}

TEST_F(Recognition, ADamagedPictureFailsAtOnce) {
  // A 228-byte deflate TIFF claiming 13000 x 13000 RGB in one strip cut after
  // 100 bytes: refused as the strip's data ends, without its half gigabyte.
  testkit::TiffSpec spec;
  // The strip is a megabyte of zeros, deflated and cut to its first 100 bytes. The decoder must
  // run out of data well before the claimed size is reached.
  spec.width = spec.height = 13000;
  spec.compression = 8;
  spec.pieces = {testkit::deflated(std::string(1 << 20, '\0')).substr(0, 100)};
  const std::string decoy = testkit::tiff_file(spec);
  // A real JPEG of the car, cut to its first 20000 bytes. It is damaged mid-stream rather than in
  // its header.
  const std::string cut_jpeg = imaging::encode_jpeg(imaging::decode(car()), 90).substr(0, 20000);
  const long rss_before = peak_rss_kb();
  for (const auto& [what, bytes] : {std::pair{"TIFF", decoy}, std::pair{"JPEG cut short", cut_jpeg}}) {
    const Json a = answer_of(upload("/api/anpr", bytes, "decoy"));
    EXPECT_EQ(a["success"], false) << what;
    EXPECT_EQ(a["error"].get<std::string>().rfind("cannot identify image file: ", 0), 0u) << what << ": " << a["error"];
  }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator has its own overheads
  // Neither picture may raise peak memory by 64 MB, a small fraction of the TIFF's claimed pixels.
  EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024);
#endif
  EXPECT_EQ(app_->services().counters.recognised(), 0);
  EXPECT_TRUE(app_->stored().get_history().empty());
}

// ---------------------------------------------------------------- batches

TEST_F(Recognition, BatchKeepsUploadOrderNullsAndTotals) {
  // The regional recogniser makes the batch's region field visible in the recogniser's state
  // afterwards.
  use_regional_recogniser(*app_);
  const std::string body = multipart({{"images", "first.png", car()},
                                      {"images", "notes.txt", "not a picture"},
                                      {"images", "first.png", car()},
                                      {"region", "", "eup"}});
  // Two good pictures of two plates each give total_plates 4. The text part still counts among the
  // three images.
  const Json a = answer_of(app_->request("POST", "/api/anpr/batch", body, multipart_type()));
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"total_images", "total_plates", "results"}));
  EXPECT_EQ(a["total_images"], 3);
  EXPECT_EQ(a["total_plates"], 4);
  const Json& items = a["results"];
  ASSERT_EQ(items.size(), 3u);
  // A successful batch item always carries every vehicle-attribute key, null on the plain route,
  // and both error keys, null when nothing failed.
  EXPECT_EQ(keys_of(items[0]),
            (std::vector<std::string>{"index", "filename", "success", "detection_id", "timestamp", "results",
                                      "processing_sec", "detector_sec", "ocr_sec", "mmc_model_sec", "mmc_request_sec",
                                      "mmc_daily_limit", "mmc_calls_today", "mmc_request_id", "mmc_error", "error"}));
  EXPECT_EQ(items[0]["filename"], "first.png");
  EXPECT_EQ(items[2]["filename"], "first.png");
  EXPECT_EQ(items[2]["index"], 2);
  EXPECT_TRUE(items[0]["mmc_error"].is_null());
  EXPECT_TRUE(items[0]["error"].is_null());
  // Each plate in a batch item has the full 18 keys, its attribute values null.
  EXPECT_EQ(keys_of(items[0]["results"][0]).size(), 18u);
  EXPECT_TRUE(items[0]["results"][0]["mmc_make"].is_null());
  // A failed item keeps only its index, filename, success and error.
  EXPECT_EQ(keys_of(items[1]), (std::vector<std::string>{"index", "filename", "success", "error"}));
  EXPECT_EQ(items[1]["success"], false);
  EXPECT_EQ(items[1]["error"].get<std::string>().rfind("cannot identify image", 0), 0u);
  // The same filename twice still makes two detections with different ids.
  EXPECT_NE(items[0]["detection_id"], items[2]["detection_id"]);
  EXPECT_EQ(app_->services().counters.failed(), 1);
  // Batch items that fail are counted but not logged, unlike failures of the single routes.
  EXPECT_FALSE(line_starting(app_->services(), "error: "));  // batch failures are not logged
  EXPECT_EQ(app_->services().models.recogniser()->current_region(), "euplus");

  // More than 100 images in one request are refused as a whole.
  std::vector<Part> many(101, Part{"images", "x.png", "x"});
  const http::Response too_many = app_->request("POST", "/api/anpr/mmc/batch", multipart(many), multipart_type());
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(parse_json(too_many.body)["detail"], "Too many images in one batch: 101 (at most 100)");
}

TEST_F(Recognition, BatchPartsWithoutFileNamesAreNamedByTheirIndex) {
  // As HTTP client libraries send unnamed data: an empty file name, or none.
  auto part = [](const std::string& disposition, const std::string& content) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"images\"" + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  };
  const std::string body = part("; filename=\"\"", car()) + part("; filename=\"\"", car()) + part("", car()) +
                           part("; filename=\"named.png\"", car()) + "--" + kBoundary + "--\r\n";
  // Two empty filenames, one missing filename and one real name. The unnamed parts take "image_"
  // plus their position, so the part with no filename, third in the body, becomes image_2.
  const http::Response r = app_->request("POST", "/api/anpr/batch", body, multipart_type());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json a = answer_of(r);
  EXPECT_EQ(a["total_images"], 4);
  // Four pictures of two plates each give 8.
  EXPECT_EQ(a["total_plates"], 8);
  const std::vector<std::string> names = {"image_0", "image_1", "image_2", "named.png"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(a["results"][i]["filename"], names[i]);
    EXPECT_EQ(a["results"][i]["success"], true);
  }
}

TEST_F(Recognition, BatchPicturesTogetherAreHeldToAPixelBudgetFromTheirHeaders) {
  // The car picture has 1280 x 720 = 921,600 pixels; the budget here takes
  // two of them and a little more.
  app_.reset();
  app_ = std::make_unique<EndpointApp>(
      families::recognition, [] {
        EndpointAppOptions options = with_models();
        options.configure = [](settings::ServerConfig& c) { c["server"]["batch_megapixels"] = 2; };
        return options;
      }());
  // 300 x 200 = 60,000 pixels of blank picture, small enough to fit into whatever the budget has
  // left.
  const std::string small = imaging::encode_png(imaging::Picture(300, 200, imaging::Mode::RGB));  // 60,000
  const std::string decoy = testkit::png_claiming(12000, 12000);  // 144 M pixels, under the single-picture limit
  const long rss_before = peak_rss_kb();
  const Json a = answer_of(app_->request("POST", "/api/anpr/batch",
                                         multipart({{"images", "a.png", car()},
                                                    {"images", "decoy.png", decoy},
                                                    {"images", "b.png", car()},
                                                    {"images", "c.png", car()},
                                                    {"images", "notes.txt", "not a picture"},
                                                    {"images", "small.png", small}}),
                                         multipart_type()));
  // The decoy's 432 MB of pixels were never taken.
  EXPECT_LT(peak_rss_kb() - rss_before, 200 * 1024);
  struct Expected {
    bool success;
    std::string error_starts;
  };
  const std::string over = "Batch pixel budget exceeded: this picture's ";
  // The trace with a 2,000,000-pixel budget goes as follows. a.png takes 921,600. The decoy's
  // 144,000,000 are refused and take nothing. b.png brings the total to 1,843,200. c.png would
  // reach 2,764,800 and is refused. The text file fails to decode. small.png reaches 1,903,200,
  // under the budget. That gives 3 read and 3 failed.
  const Expected expected[] = {{true, ""},  {false, over + "144000000 pixels would bring the batch over its 2000000 pixels (921600 taken"},
                               {true, ""},  {false, over + "921600 pixels would bring the batch over its 2000000 pixels (1843200 taken"},
                               {false, "cannot identify image"}, {true, ""}};
  ASSERT_EQ(a["results"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Json& item = a["results"][i];
    EXPECT_EQ(item["success"], expected[i].success);
    if (!expected[i].success) {
      // Only the start of each error is checked. The text goes on past "taken" after the figures
      // shown.
      EXPECT_EQ(item["error"].get<std::string>().rfind(expected[i].error_starts, 0), 0u) << item["error"];
    }
  }
  EXPECT_EQ(app_->services().counters.recognised(), 3);
  EXPECT_EQ(app_->services().counters.failed(), 3);
  // The budget is per request: the next batch has the whole of it again.
  const Json again = answer_of(app_->request(
      "POST", "/api/anpr/mmc/batch", multipart({{"images", "b.png", car()}, {"images", "c.png", car()}}), multipart_type()));
  // Two car pictures, 1,843,200 pixels, fit a fresh 2,000,000 budget, so both are read.
  for (const auto& item : again["results"]) EXPECT_EQ(item["success"], true);
}

TEST_F(Recognition, ABatchIsReadWholeOnAnIdleServerThoughItsOwnPicturesFillTheQueues) {
  // One picture of a client in the queues at once and one picture's pixels
  // in flight: every picture of the batch after the first finds the queues
  // taken by the one before it, and waits for that to end. The batch's
  // budget of 2 megapixels holds two of its three 1280 x 720 pictures (the
  // third fails by that rule, as it should), or all three at 3. No store:
  // the queues are what is read here, and a picture's row and files would
  // take most of its time.
  const std::string photo = testkit::street_photo_jpeg(1280, 720, 20, 90);
  // Three identical 1280 x 720 pictures, 921,600 pixels each. At 2 megapixels they total 2,764,800
  // and the third exceeds the budget. At 3 megapixels all three fit.
  const std::string body =
      multipart({{"images", "a.jpg", photo}, {"images", "b.jpg", photo}, {"images", "c.jpg", photo}});
  // Many repeats for each setting and route, so a picture refused by the queues on any single run
  // fails the count below.
  constexpr int kBatches = 80;
  for (const int batch_megapixels : {2, 3}) {
    SCOPED_TRACE("batch_megapixels " + std::to_string(batch_megapixels));
    app_.reset();
    app_ = std::make_unique<EndpointApp>(families::recognition, [batch_megapixels] {
      EndpointAppOptions options = with_models();
      options.with_store = false;
      options.configure = [batch_megapixels](settings::ServerConfig& c) {
        c["server"]["recognition_queue_per_client"] = 1;
        c["server"]["megapixels_in_flight"] = 1;
        c["server"]["batch_megapixels"] = batch_megapixels;
      };
      return options;
    }());
    const RecognitionAdmission& queues = app_->services().recognition.queues();
    // Checks that the settings reached the queues: one picture per client, and 1 megapixel in
    // flight held as 1,000,000 pixels.
    ASSERT_EQ(queues.limits().client_pictures, 1);
    ASSERT_EQ(queues.limits().pixels_in_flight, 1'000'000);
    for (const char* route : {"/api/anpr/batch", "/api/anpr/mmc/batch"}) {
      SCOPED_TRACE(route);
      int whole = 0;
      std::string first_failure;
      for (int n = 0; n < kBatches; ++n) {
        // Idle: nothing of the batch before holds a place.
        ASSERT_TRUE(eventually([&] { return queues.pictures_held() == 0; }, std::chrono::seconds(10)));
        const http::Response r = app_->request("POST", route, body, multipart_type());
        ASSERT_EQ(r.status, 200) << r.body;
        const Json a = answer_of(r);
        // A batch counts as whole only when it has three items and each ends as its position
        // requires.
        bool all = a["results"].size() == 3;
        for (std::size_t i = 0; all && i < a["results"].size(); ++i) {
          const Json& item = a["results"][i];
          // Read, but for the third at 2 megapixels: refused by the batch's
          // own budget, never for the queues.
          const bool over_budget = batch_megapixels == 2 && i == 2;
          const bool as_it_should = over_budget ? item["success"] == false &&
                                                      item.value("error", "").rfind("Batch pixel budget exceeded", 0) == 0
                                                : item["success"] == true;
          if (!as_it_should) {
            all = false;
            if (first_failure.empty()) first_failure = item.dump();
          }
        }
        // Adds 1 for each batch that ended exactly as required. All of them must.
        whole += all;
      }
      EXPECT_EQ(whole, kBatches) << "first item otherwise than on an idle server: " << first_failure;
    }
  }
}

TEST_F(Recognition, ABatchPictureWhosePlaceAnotherClientTookIsHandedOverAgain) {
  // A server-wide queue of four pictures and one worker, kept busy by a
  // picture of its own (which holds one place): the batch's three pictures
  // fill the queue, and another client's picture takes the place of the
  // batch's newest (the batch holds the most).
  app_.reset();
  app_ = std::make_unique<EndpointApp>(families::recognition, [] {
    EndpointAppOptions options = with_models();
    // One worker and a queue of four. BusyWorker's held picture fills one place, leaving exactly
    // three for the batch.
    options.threads = 1;
    options.with_store = false;
    options.configure = [](settings::ServerConfig& c) { c["server"]["recognition_queue"] = 4; };
    return options;
  }());
  Services& services = app_->services();
  const RecognitionAdmission& queues = services.recognition.queues();
  BusyWorker busy(services);
  auto batch = std::async(std::launch::async, [&] {
    return app_->request("POST", "/api/anpr/batch",
                         multipart({{"images", "a.png", car()}, {"images", "b.png", car()}, {"images", "c.png", car()}}),
                         multipart_type());
  });
  // Four held means the batch's three pictures and the busy worker's one have all taken their
  // places.
  ASSERT_TRUE(eventually([&] { return queues.pictures_held() == 4; }, std::chrono::seconds(10)));
  const std::string picture = car();
  Caller caller;
  caller.client = caller.name = "10.9.9.9";
  // A picture from another address, given straight to the recognition service. The test requires
  // it to be admitted, one picture of that client, although the queue was full.
  RecognitionTicket other = submit_recognition(services.recognition, caller, picture, std::nullopt, false);
  EXPECT_EQ(queues.pictures_of("10.9.9.9"), 1);
  // Once the worker is free the batch must still read all three pictures. The one that lost its
  // place was queued again, not answered as a failure.
  busy.release();
  const http::Response r = batch.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json a = answer_of(r);
  ASSERT_EQ(a["results"].size(), 3u);
  for (const auto& item : a["results"]) EXPECT_EQ(item["success"], true) << item.dump();
  // The other client's ticket must also give its result, so the newcomer was not dropped when the
  // batch's picture returned.
  EXPECT_TRUE(other.take());
}

TEST_F(Recognition, ABatchAllOfWhosePicturesGaveWayIsRefusedAsAWhole) {
  // One worker, kept busy: the batch's pictures wait, its whole body held
  // in a small body budget. An upload of another address that has been
  // arriving fast for seconds then needs the room: the waiting body gives
  // way, every picture of the batch with it, and the batch is refused as
  // one that found no place (503 with Retry-After), not answered with
  // failed items.
  const std::string body =
      multipart({{"images", "a.png", car()}, {"images", "b.png", car()}, {"images", "c.png", car()}});
  // Room for the batch's whole body plus 2 MiB. At 100 percent per client, one address may hold
  // all of it.
  const std::size_t budget = body.size() + 2 * 1024 * 1024;
  app_.reset();
  app_ = std::make_unique<EndpointApp>(families::recognition, [budget] {
    EndpointAppOptions options = with_models();
    options.threads = 1;
    options.with_store = false;
    options.server_options = [budget](web::ServerOptions& o) {
      o.body_budget_bytes = budget;
      o.body_budget_per_client_percent = 100;
    };
    return options;
  }());
  Services& services = app_->services();
  const RecognitionAdmission& queues = services.recognition.queues();
  BusyWorker busy(services);
  auto batch = std::async(std::launch::async,
                          [&] { return app_->request("POST", "/api/anpr/batch", body, multipart_type()); });
  // The batch's three, and the busy worker's own.
  ASSERT_TRUE(eventually([&] { return queues.pictures_held() == 4; }, std::chrono::seconds(10)));

  // About 320 KB a second until the batch is answered (a minute at most).
  testkit::RawClient upload(app_->port(), "127.0.0.2");
  ASSERT_TRUE(upload.connected());
  // The declared length, the budget less 64 KiB, cannot fit beside the batch's held body. The
  // upload must therefore take that room from it.
  upload.send("POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\nContent-Length: " +
              std::to_string(budget - 64 * 1024) + "\r\n\r\n");
  // Sends 16 KiB each time the 50 ms wait for the batch's answer runs out. The loop ends once the
  // batch is answered, a send fails or a minute has passed.
  const std::string slice(16 * 1024, 'x');
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (batch.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    if (!upload.send(slice)) break;
  }
  busy.release();
  const http::Response r = batch.get();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.header("retry-after"), "1");
  EXPECT_EQ(parse_json(r.body)["detail"], "Server busy: too many requests waiting for recognition; retry later");
  // A batch refused as a whole counts no failed items, just as its pictures produced no item
  // answers.
  EXPECT_EQ(services.counters.failed(), 0);
}

// The clock of the recognition queues' turns in the test below.
RecognitionAdmission::Clock::time_point scripted_time{};
RecognitionAdmission::Clock::time_point scripted_now() { return scripted_time; }

// Recognition queues of one place on that clock, whose one worker the test
// holds: a picture handed to it stays there.
struct ScriptedLine {
  // Queues with their own clock function, separate from the running server's.
  RecognitionAdmission admission{&scripted_now};
  // Jobs the runner was given and has kept without running, so every picture handed over keeps its
  // place.
  std::vector<std::function<void()>> handed;

  ScriptedLine() {
    // A single queued place decides every admission. The pixel budgets are far above the 1,000,000
    // pixels each send asks for, and eight pictures per client never run out here.
    admission.set_limits({.pixels_in_flight = 100'000'000, .queued_pictures = 1, .client_pictures = 8,
                          .client_pixels = 100'000'000});
    // The first callable reports 1. The second stores each job in `handed` rather than running it.
    admission.set_runner([] { return 1; }, [this](std::function<void()> job) { handed.push_back(std::move(job)); });
  }
  // Runs every held job when the line goes away, so no job handed over is left unrun.
  ~ScriptedLine() {
    for (auto& job : handed) job();
  }
  // Whether `client`'s picture of one megapixel, sent now, is taken.
  bool send(const std::string& client, RecognitionAdmission::Origin origin = {}) {
    try {
      // One megapixel per picture, with run and drop actions that do nothing.
      admission.enqueue(client, 1'000'000, {.run = [] {}, .drop = [](std::exception_ptr) {}}, origin);
      return true;
    } catch (const RecognitionBusy&) {
      return false;
    }
  }
};

// The Retry-After a busy answer names is what both lines of refused
// clients keep to: the body budget's places (give_way_policy.h) and the
// recognition queues' turns. A client back after it keeps its place and
// its turn, one back after half of it loses both; and a client refused
// again at each Retry-After keeps both for as long as the other, the
// queues' turn longer by the time a picture's upload may take, until both
// last the longest a place lasts.
TEST_F(Recognition, BothLinesOfRefusedClientsKeepToTheRetryAfterABusyAnswerNames) {
  namespace gw = web::detail::give_way;
  using Clock = RecognitionAdmission::Clock;
  using namespace std::chrono_literals;
  // The server's queue of one place, taken by the busy worker's picture.
  app_.reset();
  app_ = std::make_unique<EndpointApp>(families::recognition, [] {
    EndpointAppOptions options = with_models();
    options.threads = 1;
    options.with_store = false;
    options.configure = [](settings::ServerConfig& c) { c["server"]["recognition_queue"] = 1; };
    return options;
  }());
  // Filled from the server's first refusal. The busy worker is released when the block ends.
  std::chrono::seconds told{};
  {
    BusyWorker busy(app_->services());
    const http::Response r = upload("/api/anpr", car());
    ASSERT_EQ(r.status, 503) << r.body;
    ASSERT_FALSE(r.header("retry-after").empty());
    told = std::chrono::seconds(std::stoi(r.header("retry-after")));
    // The refusal gave its client a turn.
    EXPECT_EQ(app_->services().recognition.queues().turns(), 1u);
  }
  ASSERT_GT(told.count(), 0);
  // Integer division in milliseconds: a Retry-After of 3 s gives 1500 ms.
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(told) / 2;

  const auto start = RecognitionAdmission::Clock::now();
  // A body-budget place of a client refused at `start`: back at Retry-After it is taken, back at
  // half of it the client is too early.
  const gw::Place refused{.at = start};
  EXPECT_TRUE(gw::takes(refused, start + told, start + told));
  EXPECT_TRUE(gw::back_too_soon(refused, start + half, start + half));
  // In both passes A takes the one place and B is refused and given a turn. Back in time, B keeps
  // that turn although the queue is still full. Back at half, B loses it.
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "back at its Retry-After" : "back after half of it");
    ScriptedLine line;
    scripted_time = start;
    ASSERT_TRUE(line.send("A"));
    ASSERT_FALSE(line.send("B"));
    ASSERT_EQ(line.admission.turns(), 1u);
    scripted_time = start + (in_time ? Clock::duration(told) : Clock::duration(half));
    EXPECT_FALSE(line.send("B"));  // the queue still full
    EXPECT_EQ(line.admission.turns(), in_time ? 1u : 0u);
  }

  // For a given number of refusals in a row, how much longer the queues keep the turn than the
  // body budget keeps the place.
  struct Doubling {
    int refusals;
    Clock::duration queues_longer;  // than the body budget's place
  };
  // For 1 to 3 refusals the turn outlasts the place by the upload allowance. By 7 refusals the
  // place has reached the longest patience, and the turn lasts exactly as long.
  for (const Doubling& d : {Doubling{1, RecognitionAdmission::kUploadAllowance},
                            Doubling{2, RecognitionAdmission::kUploadAllowance},
                            Doubling{3, RecognitionAdmission::kUploadAllowance}, Doubling{7, 0s}}) {
    SCOPED_TRACE(d.refusals);
    ScriptedLine line;
    scripted_time = start;
    ASSERT_TRUE(line.send("A"));
    for (int i = 0; i < d.refusals; ++i) {
      // Each refusal comes exactly at the previous one's Retry-After: the first at start, the
      // second at start + told, and so on.
      scripted_time = start + i * told;
      ASSERT_FALSE(line.send("B"));
    }
    const auto last = scripted_time;
    const Clock::duration place_lasts = gw::patience(d.refusals);
    const gw::Place place{.at = last, .refusals = d.refusals};
    // The place holds up to and including `patience` after the last refusal, and lapses one
    // nanosecond later.
    EXPECT_FALSE(gw::lapsed(place, last + place_lasts));
    EXPECT_TRUE(gw::lapsed(place, last + place_lasts + 1ns));
    if (d.queues_longer == 0s) {
      EXPECT_EQ(place_lasts, web::detail::kMostPatience);
    }
    // Another client's picture, a batch's item (which joins no line), has
    // the queues look; they look ten times a second at most.
    const RecognitionAdmission::Origin item{.refusal_answered = false};
    // C arrives exactly when B's turn would end. The queue is still full, so C is refused, and B's
    // turn survives this look.
    scripted_time = last + place_lasts + d.queues_longer;
    EXPECT_FALSE(line.send("C", item));
    EXPECT_EQ(line.admission.turns(), 1u);
    // A look 100 ms later is allowed, and it drops B's lapsed turn.
    scripted_time += 100ms;
    EXPECT_FALSE(line.send("C", item));
    EXPECT_EQ(line.admission.turns(), 0u);
  }
}

// A client that sends its request on a plain socket and hangs up.
struct LeavingClient {
  // -1 when connecting or sending failed, and again after leave().
  int fd = -1;
  LeavingClient(int port, const std::string& path, const std::string& body, const Headers& headers) {
    // Content-Length is always written from the body's size. The caller's headers follow, then the
    // blank line and the body, all sent at once.
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    fd = connect_and_send(port, request + "\r\n" + body);
  }
  // Closing the socket is the hang-up. Setting fd to -1 lets leave() and the destructor both run
  // without closing twice.
  void leave() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~LeavingClient() { leave(); }
};

TEST_F(Recognition, WorkOfAClientThatHasGoneIsNotStarted) {
  app_.reset();
  EndpointApp::Options options = with_models();
  options.threads = 1;
  // One request thread: a handler still waiting for the work of a client
  // that has gone would stop every other request.
  options.server_options = [](web::ServerOptions& o) { o.connection_threads = 1; };
  app_ = std::make_unique<EndpointApp>(families::recognition, options);
  struct Case {
    const char* what;
    std::string path, body;
    Headers headers;
    // How many pictures the request puts in line: three for the batch, one for the others.
    std::size_t jobs;
  };
  const Case cases[] = {
      {"a batch", "/api/anpr/batch",
       multipart({{"images", "a.png", car()}, {"images", "b.png", car()}, {"images", "c.png", car()}}), multipart_type(), 3},
      {"one upload", "/api/anpr", multipart({{"image", "a.png", car()}}), multipart_type(), 1},
      {"a raw body", "/api/anpr/binary", car(), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The one recognition worker is busy while the client's work waits.
    BusyWorker busy(app_->services());
    LeavingClient client(app_->port(), c.path, c.body, c.headers);
    ASSERT_GE(client.fd, 0);
    // Its pictures wait: one in the worker's queue, the others in the client's.
    const auto waiting = [&] {
      const server::Recognition& recognition = app_->services().recognition;
      // Pictures handed to workers plus those still waiting in the queues, all of them this
      // client's, because the busy worker's picture is already running.
      return static_cast<int64_t>(recognition.pictures_at_workers()) + recognition.queues().pictures_waiting();
    };
    // Once the count reaches the case's pictures, the whole request has been read and queued.
    ASSERT_TRUE(eventually([&] { return waiting() == static_cast<int64_t>(c.jobs); }, std::chrono::seconds(10)));
    client.leave();
    // Withdrawn while the worker is still busy: nothing of it is held.
    ASSERT_TRUE(eventually([&] { return app_->services().recognition.queues().pictures_of("127.0.0.1") == 0; },
                           std::chrono::seconds(10)));
    // The handler ends without waiting for the worker: the only request
    // thread serves others again, the worker still busy.
    http::Request other;
    other.url = app_->url("/api/nothing");
    other.total_timeout = std::chrono::seconds(3);
    EXPECT_EQ(http::send(other).status, 404);
    busy.release();  // what the worker took before this has ended
  }
  // Nothing of the work was done, stored or counted.
  EXPECT_EQ(app_->services().counters.recognised(), 0);
  EXPECT_EQ(app_->services().counters.failed(), 0);
  EXPECT_TRUE(app_->stored().get_history(-1).empty());
  EXPECT_FALSE(line_starting(app_->services(), "success: 127.0.0.1 - Detected"));
  // A client that stays is served as before.
  EXPECT_EQ(answer_of(upload("/api/anpr", car()))["success"], true);
}

// ---------------------------------------------------------------- URLs

TEST_F(Recognition, UrlRoutesRefuseInternalDestinationsBeforeConnecting) {
  app_.reset();
  // Built without the loopback allow list, so every internal destination below is refused.
  app_ = std::make_unique<EndpointApp>(families::recognition, EndpointApp::Options{.load_models = true});
  for (const char* route : {"/api/anpr/url", "/api/anpr/mmc/url"}) {
    // Loopback, private and link-local destinations, and names and address spellings that lead to
    // them, are all refused with 400 before any connection is made.
    for (const char* url : {"http://127.0.0.1:1/car.jpg", "http://[::1]:1/car.jpg", "http://10.0.0.1/car.jpg",
                            "http://169.254.169.254/latest/meta-data/", "http://LOCALHOST:1/car.jpg",
                            "http://localhost.example/car.jpg", "http://127.1:1/car.jpg", "http://2130706433:1/"}) {
      const http::Response r = app_->post_json(route, Json{{"url", std::string(url)}});
      EXPECT_EQ(r.status, 400) << route << " " << url;
      EXPECT_EQ(parse_json(r.body), (Json{{"detail", "URLs pointing to private/internal networks are not allowed"}}))
          << url;
    }
    // An empty object, an empty string, null, or a body with only a region all give the same 400,
    // "Missing 'url' field".
    for (const Json& body : {Json::object(), Json{{"url", std::string()}}, Json{{"url", nullptr}}, Json{{"region", std::string("kr")}}}) {
      const http::Response r = app_->post_json(route, body);
      EXPECT_EQ(r.status, 400) << body.dump();
      EXPECT_EQ(parse_json(r.body), (Json{{"detail", "Missing 'url' field"}}));
    }
  }
  // Refusals before any download count no failures.
  EXPECT_EQ(app_->services().counters.failed(), 0);
}

TEST_F(Recognition, UrlRoutesDownloadFromAllowedHostsOnly) {
  testkit::StubServer host, elsewhere;
  host.on("GET", "/car.png", served(200, car(), "image/png"));
  host.on("GET", "/gone.png", served(404, "gone", "text/plain"));
  // A redirect to the second host. The test shows it is answered as an error and never followed.
  testkit::ScriptedResponse moved = served(302, "", "text/plain");
  moved.headers = {{"Location", elsewhere.url() + "/car.png"}};
  host.on("GET", "/moved.png", moved);
  testkit::ScriptedResponse endless = served(200, "", "image/png");
  // Every read gets another mebibyte of 'x', with no end, so only the size cap can stop the
  // download.
  endless.stream = [](std::size_t) { return std::optional<std::string>(std::string(std::size_t{1} << 20, 'x')); };
  host.on("GET", "/endless.png", endless);
  elsewhere.on("GET", "/car.png", served(200, car(), "image/png"));
  use_regional_recogniser(*app_);

  // The query says "kr" and the body says "eup". The body wins, as the region afterwards shows.
  const Json ok = answer_of(app_->post_json("/api/anpr/url?region=kr", Json{{"url", host.url() + "/car.png"}, {"region", "eup"}}));
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["results"].size(), 2u);
  EXPECT_EQ(app_->services().models.recogniser()->current_region(), "euplus");  // the body's region, not the query's
  EXPECT_TRUE(line_starting(app_->services(), "success: 127.0.0.1 - Detected: "));

  struct Case {
    const char* route;
    Json body;
    const char* error;
  };
  const Case cases[] = {
      {"/api/anpr/url", Json{{"url", host.url() + "/gone.png"}}, "Client error '404 Not Found'"},
      {"/api/anpr/mmc/url", Json{{"url", host.url() + "/moved.png"}}, "Redirect response '302 Found'"},
      {"/api/anpr/url", Json{{"url", host.url() + "/endless.png"}}, "Response too large: more than 104857600 bytes"},
      {"/api/anpr/url", Json{{"url", std::string("ftp://93.184.216.34/car.png")}},
       "Unsupported URL scheme 'ftp': only http and https are fetched"},
      {"/api/anpr/mmc/url", Json::array({"http://example.com/car.png"}), "the request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const Json a = answer_of(app_->post_json(c.route, c.body));
    EXPECT_EQ(a["success"], false) << c.error;
    EXPECT_EQ(a["error"], c.error);
    // Each route logs with its own prefix, exactly once per failure.
    const std::string prefix = std::string(c.route) == "/api/anpr/url" ? "ANPR URL error: " : "ANPR+MMC URL error: ";
    EXPECT_EQ(count_lines(app_->services(), "error: " + prefix + c.error), 1) << c.error;
  }
  // A malformed JSON body is answered as a failed record rather than a 400.
  const Json not_json = answer_of(app_->request("POST", "/api/anpr/url", "{url: x}", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(not_json["success"], false);
  // Five cases plus the malformed body make 6 failures. The first, successful request counts none.
  EXPECT_EQ(app_->services().counters.failed(), 6);
  EXPECT_TRUE(elsewhere.requests().empty());  // the redirect was not followed
  // The allow list opens addresses, not the name rule.
  EXPECT_EQ(app_->post_json("/api/anpr/url", Json{{"url", "http://localhost:" + std::to_string(host.port()) + "/car.png"}})
                .status,
            400);
}

// The allow-list is the environment's as it was when the services were
// made: a change of the variable afterwards changes nothing, either way.
TEST_F(Recognition, TheUrlAllowListIsReadWhenTheServicesAreMade) {
  testkit::StubServer host;
  host.on("GET", "/car.png", served(200, car(), "image/png"));
  const Json url = Json{{"url", host.url() + "/car.png"}};
  {
    // Unsetting the variable after the fixture's services were made does not close the list they
    // read: the fetch still succeeds.
    const testkit::ScopedEnv unset("ZANTREL_URL_FETCH_ALLOW", std::nullopt);
    EXPECT_EQ(answer_of(app_->post_json("/api/anpr/url", url))["success"], true);
  }
  app_.reset();
  // A new app made without the variable. Setting it afterwards does not open the list.
  app_ = std::make_unique<EndpointApp>(families::recognition, EndpointApp::Options{.load_models = true});
  {
    const testkit::ScopedEnv allow("ZANTREL_URL_FETCH_ALLOW", "127.0.0.1/32");
    for (const char* route : {"/api/anpr/url", "/api/anpr/mmc/url"}) {
      const http::Response r = app_->post_json(route, url);
      EXPECT_EQ(r.status, 400) << route << ": " << r.body;
      EXPECT_EQ(parse_json(r.body), (Json{{"detail", net::kUrlRefusedText}})) << route;
    }
  }
  // Of all three requests, only the first reached the host.
  EXPECT_EQ(host.requests("GET", "/car.png").size(), 1u);
}

// ---------------------------------------------------------------- vehicle attributes

Json cloud_answer(Json calls, Json limit) {
  // The cloud service's answer per plate: fourteen known attributes and one extra key. The extra
  // key never appears in the client's answer.
  Json plate = {{"mmc_make", "Volvo"},       {"mmc_make_conf", 0.91},      {"mmc_model", "XC60"},
                {"mmc_model_conf", 0.8},     {"mmc_color", "white"},       {"mmc_color_conf", 0.7},
                {"mmc_type", "suv"},         {"mmc_type_conf", 0.95},      {"mmc_plate", "AB12"},
                {"mmc_plate_conf", 0.99},    {"mmc_plate_nation", "SE"},   {"mmc_plate_nation_conf", 0.6},
                {"mmc_vehicle_side", "rear"}, {"mmc_vehicle_side_conf", 0.9}, {"mmc_extra", "not answered"}};
  Json a = {{"results", Json::array({plate, plate})}, {"mmc_model_sec", 0.05}, {"mmc_request_sec", 0.07}};
  // Calls and limit are left out of the answer when given as null.
  if (!calls.is_null()) a["mmc_calls_today"] = calls;
  if (!limit.is_null()) a["mmc_daily_limit"] = limit;
  a["mmc_request_id"] = "req-7";
  return a;
}

class VehicleAttributes : public Recognition {
 protected:
  testkit::StubServer cloud_;
  std::unique_ptr<testkit::ScopedEnv> url_;

  void SetUp() override {
    // Held for the test's whole life. set_up reads the address while the variable is set.
    url_ = std::make_unique<testkit::ScopedEnv>("ZANTREL_MMC_URL", cloud_.url() + "/v1/mmc/anpr");
    settings::ServerConfig config = app_->services().config.copy();
    config["mmc"]["enabled"] = true;
    app_->services().mmc.set_up(config, MmcCredentials{"fleet-7", "sig-7"});
    ASSERT_TRUE(app_->services().mmc.available());
    // Marks the log after set-up, so log_lines returns only what the test's own requests log.
    test::mark_log(app_->services().log);
  }
  void answer_with(int status, const Json& body) {
    // Registers the answer for the next calls. A later call replaces it, as the quota cases do for
    // each case.
    cloud_.on("POST", "/v1/mmc/anpr", served(status, dump_compact(body), "application/json"));
  }
};

TEST_F(VehicleAttributes, TwinsFillTheAttributeFieldsAndStoreThem) {
  answer_with(200, cloud_answer(42, 1000));
  const Json a = answer_of(upload("/api/anpr/mmc", car()));
  // The twin route adds the timing, quota and request-id keys after the plain route's own, with no
  // error keys when all went well.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"success", "detection_id", "timestamp", "results", "processing_sec",
                                                   "detector_sec", "ocr_sec", "mmc_model_sec", "mmc_request_sec",
                                                   "mmc_daily_limit", "mmc_calls_today", "mmc_request_id"}));
  EXPECT_EQ(a["mmc_calls_today"], 42);
  EXPECT_EQ(a["mmc_request_id"], "req-7");
  const Json& plate = a["results"][0];
  EXPECT_EQ(keys_of(plate).size(), 18u);  // the four plate fields and the fourteen attributes, nothing else
  EXPECT_EQ(plate["mmc_make"], "Volvo");
  EXPECT_EQ(plate["mmc_vehicle_side_conf"], 0.9);
  EXPECT_EQ(cloud_.requests().size(), 1u);
  EXPECT_TRUE(line_starting(app_->services(), "success: 127.0.0.1 - Detected: AB12, AB12 ("));
  // The success line ends with the quota figures the service returned, as calls/limit.
  EXPECT_NE(log_lines(app_->services()).back().find(" [MMC: 42/1000]"), std::string::npos) << log_lines(app_->services()).back();
  const Json stored =
      app_->stored().get_detection(a["detection_id"].get<int64_t>()).value()["mmc_data"];
  EXPECT_EQ(stored["meta"]["mmc_daily_limit"], 1000);
  EXPECT_EQ(stored["per_plate"][1]["mmc_make"], "Volvo");
  // The stored entry for each plate has 15 keys, as many as the service sent for that plate.
  EXPECT_EQ(stored["per_plate"][1].size(), 15u);

  // The plain route never asks the service.
  const Json plain = answer_of(upload("/api/anpr", car()));
  EXPECT_FALSE(plain["results"][0].contains("mmc_make"));
  EXPECT_FALSE(plain.contains("mmc_error"));
  EXPECT_EQ(cloud_.requests().size(), 1u);
}

TEST_F(VehicleAttributes, QuotaFiguresAreLoggedNearTheLimit) {
  struct Case {
    Json calls, limit;
    const char* line;  // nullptr: no quota line
  };
  // Traced cases: 95/100 is critical with 5 left, and 90/100 is a warning. 179/200 is 89.5%, below
  // any line. 473/500 is 94.6%, logged as 95% but only a warning. 120/100 is critical with 0
  // remaining, never negative. A zero limit logs no quota line.
  const Case cases[] = {
      {95, 100, "warning: MMC quota critical: 95/100 (95%) -- 5 remaining"},
      {90, 100, "warning: MMC quota warning: 90/100 (90%) -- 10 remaining"},
      {179, 200, nullptr},
      {473, 500, "warning: MMC quota warning: 473/500 (95%) -- 27 remaining"},
      {120, 100, "warning: MMC quota critical: 120/100 (120%) -- 0 remaining"},
      {3, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh mark per case, so each case's lines are counted alone.
    test::mark_log(app_->services().log);
    answer_with(200, cloud_answer(c.calls, c.limit));
    const Json a = answer_of(app_->request("POST", "/api/anpr/mmc/binary", car()));
    EXPECT_EQ(a["success"], true);
    const std::vector<std::string> lines = log_lines(app_->services());
    ASSERT_EQ(lines.size(), c.line ? 2u : 1u) << c.calls;
    if (c.line) {
      EXPECT_EQ(lines[0], c.line);
    }
    const std::string tag = " [MMC: " + c.calls.dump() + "/" + c.limit.dump() + "]";
    // The success line ends with the figures as their JSON text, whatever their value.
    EXPECT_EQ(lines.back().substr(lines.back().size() - tag.size()), tag);
    EXPECT_EQ(app_->services().mmc.quota_figures().calls_today, c.calls);
    EXPECT_EQ(app_->services().mmc.quota_figures().daily_limit, c.limit);
  }
}

TEST_F(VehicleAttributes, ExhaustedQuotaStopsAskingTheService) {
  // 429 marks the quota exhausted. The detection itself still succeeds with both plates.
  answer_with(429, Json::object());
  const Json first = answer_of(upload("/api/anpr/mmc", car()));
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["results"].size(), 2u);
  EXPECT_EQ(first["mmc_error"], "Daily quota exceeded");
  EXPECT_TRUE(has_line(app_->services(), 
      "warning: MMC quota exhausted: Daily quota exceeded. /api/anpr/mmc calls will return errors until quota resets."));
  ASSERT_EQ(cloud_.requests().size(), 1u);

  const Json second = answer_of(app_->post_json("/api/anpr/mmc/base64", Json{{"image", base64_encode(car())}}));
  // Once the quota is marked exhausted, the next twin request skips the service entirely and
  // answers a different message.
  EXPECT_EQ(second["mmc_error"], "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.");
  EXPECT_EQ(cloud_.requests().size(), 1u);
  // The quota was decided once, when the request was skipped: no second
  // "exhausted" line for it.
  EXPECT_FALSE(has_line(app_->services(), "warning: MMC quota exhausted: MMC daily quota exhausted. Results returned without MMC. Quota "
                        "resets daily.. /api/anpr/mmc calls will return errors until quota resets."));
  const Json stored =
      app_->stored().get_detection(second["detection_id"].get<int64_t>()).value()["mmc_data"];
  // A skipped request stores only its error, and an empty object for each plate.
  EXPECT_EQ(stored, (Json{{"meta", {{"mmc_error", second["mmc_error"]}}},
                          {"per_plate", Json::array({Json::object(), Json::object()})}}));

  EXPECT_FALSE(answer_of(upload("/api/anpr", car())).contains("mmc_error"));

  // Without a client the twins say why.
  app_->services().mmc.release();
  app_->services().mmc.clear_quota_exhausted();
  const Json none = answer_of(upload("/api/anpr/mmc", car()));
  EXPECT_EQ(none["mmc_error"], "MMC client not initialized (credentials issue). Results returned without MMC.");
  EXPECT_FALSE(app_->services().mmc.quota_exhausted());
}

// ---------------------------------------------------------------- watchlist and image files

TEST_F(Recognition, WatchedPlatesRaiseAlertsEvenWhenImagesCannotBeSaved) {
  // Stored as "AB-12" and matched by both "AB12" readings, one alert per plate.
  app_->services().records.add_to_watchlist("ab-12", "stolen");
  // Subscribed before the upload, so the alert events are captured as the detection publishes
  // them.
  const auto events = subscribe(app_->services().log);
  // The results folder has gone away: no image files, but the detection,
  // its answer and its alerts stay.
  app_->services().records.set_results(folders_at(app_->home().path() / "gone" / "results"));
  const Json a = answer_of(upload("/api/anpr", car()));
  unsubscribe(app_->services().log, events);
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["results"].size(), 2u);
  EXPECT_TRUE(line_starting(app_->services(), "warning: Image save error: "));
  EXPECT_EQ(count_lines(app_->services(), "warning: WATCHLIST ALERT: 'AB12' matches 'AB-12' [stolen]"), 2);

  const auto records = events->drain();
  std::vector<Json> alerts;
  for (const auto& r : records)
    if ((*r)["level"] == "alert") alerts.push_back(*r);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["detection_id"], a["detection_id"]);
  EXPECT_EQ(alerts[0]["alert"]["watchlist_plate"], "AB-12");
  EXPECT_EQ(alerts[1]["alert"]["confidence"], 100);
  EXPECT_EQ(app_->stored().get_alert_count(), 2);
  const auto row = *app_->stored().get_detection(a["detection_id"].get<int64_t>());
  // With the save failed, the row has no image path, but it exists and its alerts are stored.
  EXPECT_TRUE(row["image_path"].is_null());
}

// A picture whose plates match many entries: every match has its alert and
// its alert event, in match order, but the log has three of them one by one
// and then one line with the count of the rest. One match per plate (above)
// is logged as ever.
TEST_F(Recognition, ManyMatchesOfOnePictureLogAFewLinesAndTheirCount) {
  Records& records = app_->services().records;
  // Every reading "AB12" matches all five entries, so each of the two plates gives five matches.
  for (const char* plate : {"AB12", "AB", "B1", "AB-1", "12"}) records.add_to_watchlist(plate, std::string("on ") + plate);
  const auto events = subscribe(app_->services().log);
  const Json a = answer_of(upload("/api/anpr", car()));
  unsubscribe(app_->services().log, events);
  const int64_t id = a["detection_id"].get<int64_t>();

  // Two plates "AB12", five entries each: ten matches.
  const std::vector<std::string> expected_lines{
      "warning: WATCHLIST ALERT: 'AB12' matches 'AB12' [on AB12]",
      "warning: WATCHLIST ALERT: 'AB12' matches 'AB' [on AB]",
      "warning: WATCHLIST ALERT: 'AB12' matches 'B1' [on B1]",
      "warning: WATCHLIST ALERT: 7 more matches of detection #" + std::to_string(id) +
          " not logged one by one (10 alerts in all)"};
  // Three matches are logged one by one. The summary gives the other 10 - 3 = 7 and the total.
  std::vector<std::string> lines;
  for (const auto& l : log_lines(app_->services()))
    if (l.find("WATCHLIST ALERT") != std::string::npos) lines.push_back(l);
  EXPECT_EQ(lines, expected_lines);

  std::vector<Json> alerts;
  for (const auto& r : events->drain())
    if ((*r)["level"] == "alert") alerts.push_back((*r)["alert"]);
  ASSERT_EQ(alerts.size(), 10u);
  // Alerts come plate by plate, entries in order: the fifth alert is the first plate's match with
  // "12", and the sixth starts the second plate with "AB12".
  EXPECT_EQ(alerts[4]["watchlist_plate"], "12");
  EXPECT_EQ(alerts[5]["watchlist_plate"], "AB12");
  EXPECT_EQ(alerts[9]["label"], "on 12");
  EXPECT_EQ(app_->stored().get_alert_count(), 10);
}

}  // namespace
}  // namespace zantrel::server::test

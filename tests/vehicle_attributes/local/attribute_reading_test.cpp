// The on-device client's reading side: the pictures it sends, the chat
// request, the reading of the model's answer, its failures, and the
// pipeline's merge of its answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/base64.h"
#include "common/errors.h"
#include "fixtures/errors.h"
#include "fixtures/http_stub.h"
#include "mmc_local_env.h"
#include "pipeline/pipeline.h"

namespace zantrel::mmc_local {
namespace {

namespace fl = testkit::fake_llama;
using testkit::Failure;
using testkit::failure_of;
using testkit::RecordedRequest;
using testkit::ScopedEnv;
using testkit::ScriptedResponse;
using testkit::StubServer;

// A picture whose every pixel differs from its neighbours' (so crops and
// resizes show in the numbers).
imaging::Picture pattern(int w, int h) {
  // cv::Mat takes rows then columns, so h comes first. Each channel steps by a different amount in
  // x and y, mod 256. The first channel, for example, rises by 7 per column and 1 per row.
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b((x * 7 + y) % 256, (y * 5) % 256, (x + y * 3) % 256);
  return imaging::Picture(m, imaging::Mode::RGB);
}

// enrich takes a BGR matrix, so tests feed it this conversion of the RGB pattern.
cv::Mat bgr(int w, int h) { return imaging::to_bgr(pattern(w, h)); }

bool same_pixels(const imaging::Picture& a, const imaging::Picture& b) {
  // Sizes are compared first because cv::norm needs equal sizes. A NORM_INF of 0 means every
  // channel of every pixel matches.
  return a.width() == b.width() && a.height() == b.height() && cv::norm(a.mat(), b.mat(), cv::NORM_INF) == 0;
}

// content is any Json, so tests can answer with null or a number as well as text.
std::string chat_reply(const Json& content) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = message;
  Json reply = Json::object();
  reply["choices"] = Json::array({choice});
  return dump_compact(reply);
}

ScriptedResponse json_answer(std::string body, int status = 200) {
  return {.status = status, .body = std::move(body), .content_type = "application/json"};
}

// An attached client on a loopback stand-in that answers each chat request
// with the next scripted answer (the last one repeats).
struct Attached {
  // stub must stay declared before client, since the client's options are built from stub.url() in
  // the constructor.
  StubServer stub;
  // answers must never be empty: the handler indexes answers.size() - 1. By default every chat
  // gets an empty-object content.
  std::vector<ScriptedResponse> answers{json_answer(chat_reply("{}"))};
  std::size_t next = 0;
  za_anpr_mmc_local client;

  explicit Attached(MmcLocalOptions options = {}) : client(with_url(options, stub.url() + "/")) {
    stub.on("POST", "/v1/chat/completions", [this](const RecordedRequest&) {
      // With two answers, calls 0, 1 and 2 get answers 0, 1 and 1, since the index stops at the
      // last one.
      const std::size_t i = std::min(next++, answers.size() - 1);
      return answers[i];
    });
  }
  // The options arrive by value, so the caller's copy keeps its own server_url.
  static MmcLocalOptions with_url(MmcLocalOptions o, std::string url) {
    o.server_url = std::move(url);
    return o;
  }
  void replies(std::initializer_list<Json> contents) {
    answers.clear();
    for (const Json& c : contents) answers.push_back(json_answer(chat_reply(c)));
  }
  std::vector<RecordedRequest> chats() const { return stub.requests("POST", "/v1/chat/completions"); }
};

// The picture a chat request carried.
imaging::Picture sent_picture(const RecordedRequest& request) {
  // The image is the first content part of the first message, sent as a JPEG data URL.
  const Json body = parse_json(request.body);
  const std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  return imaging::decode(base64_decode(url.substr(prefix.size())));
}

Json defaults() { return _to_mmc(Json::object()); }

TEST(MmcLocalReading, ChatRequestBody) {
  Attached a({.max_new_tokens = 77, .jpeg_quality = 80});
  // The é, quote and newline make the prompt need escaping in the serialised body.
  a.client._prompt = "Describe the car \u00e9\"\n";
  a.client.enrich(bgr(64, 48), Json::parse(R"([{"ocr": "AB1", "ltrb": [0.25, 0.25, 0.5, 0.5]}])"));
  const auto chats = a.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].header("Content-Type"), "application/json");
  const std::string& raw = chats[0].body;
  const Json body = parse_json(raw);
  EXPECT_EQ(raw, dump_compact(body));  // compact, ASCII escapes
  // 23 is the length of the "data:image/jpeg;base64," prefix.
  const std::string jpeg = base64_decode(body["messages"][0]["content"][0]["image_url"]["url"].get<std::string>().substr(23));
  // The expected body is filled in from placeholders. Comparing the raw text also checks key
  // order: messages, then temperature, then max_tokens.
  Json expected = Json::parse(R"({"messages": [{"role": "user", "content": [
      {"type": "image_url", "image_url": {"url": ""}}, {"type": "text", "text": ""}]}],
      "temperature": 0, "max_tokens": 77})");
  expected["messages"][0]["content"][0]["image_url"]["url"] = "data:image/jpeg;base64," + base64_encode(jpeg);
  expected["messages"][0]["content"][1]["text"] = a.client._prompt;
  EXPECT_EQ(raw, dump_compact(expected));
  // temperature must be the integer 0, not 0.0.
  EXPECT_TRUE(body["temperature"].is_number_integer());
  // The JPEG is the expanded crop at the asked quality.
  const auto crop = _expand_crop(pattern(64, 48), {0.25, 0.25, 0.5, 0.5}, 120, 1280);
  EXPECT_EQ(jpeg, imaging::encode_jpeg(crop, 80));
}

// Case 2 traced: the box spans x 2000 to 2040 and y 1500 to 1530. Margins of 12 × 40 and 12 × 30
// give a 1000 × 750 crop, which scales to 1280 × 960. Case 4: x 0 to 20 after clipping and y 30 to
// 60 give 20 × 30. Scaled to a long side of 1280, the width is 853.
TEST(MmcLocalReading, ExpandCropSizes) {
  const struct {
    std::string name;
    int w, h;
    std::array<double, 4> ltrb;
    int64_t expand10;
    int target;
    int out_w, out_h;
  } cases[] = {
      {"2 x 2 crop from 49 to 51, enlarged", 100, 100, {0.5, 0.5, 0.5, 0.5}, 10, 1280, 1280, 1280},
      {"margin of 12 box widths and heights", 4000, 3000, {0.5, 0.5, 0.51, 0.51}, 120, 1280, 1280, 960},
      {"cut at the left and bottom edges", 1920, 1080, {0.05, 0.9, 0.1, 0.95}, 120, 1280, 1280, 720},
      {"left edge: left 0", 100, 100, {0.0, 0.4, 0.1, 0.5}, 10, 1280, 853, 1280},
      {"640 x 320 by Lanczos", 640, 320, {0.0, 0.0, 1.0, 1.0}, 0, 1280, 1280, 640},
      {"large crop shrunk", 3000, 2000, {0.0, 0.0, 1.0, 1.0}, 0, 1280, 1280, 853},
      {"short side at least 1", 3000, 2, {0.0, 0.0, 1.0, 1.0}, 0, 1280, 1280, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = _expand_crop(pattern(c.w, c.h), c.ltrb, c.expand10, c.target);
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
  }
  // The 2 x 2 crop holds pixels 49 and 50, resized.
  const auto picture = pattern(100, 100);
  EXPECT_TRUE(same_pixels(_expand_crop(picture, {0.5, 0.5, 0.5, 0.5}, 10, 2), imaging::crop(picture, 49, 49, 51, 51)));
  // Margins: e x box width each side, boxes under a pixel count as one.
  EXPECT_TRUE(same_pixels(_expand_crop(picture, {0.2, 0.3, 0.4, 0.35}, 5, 40),
                          imaging::crop(picture, 10, 27, 50, 37)));
  // Long side already at the target: the crop itself, no resize.
  EXPECT_TRUE(same_pixels(_expand_crop(picture, {0.1, 0.1, 0.9, 0.5}, 0, 80), imaging::crop(picture, 10, 10, 90, 50)));
  // A resized crop: the crop's pixels through Lanczos.
  EXPECT_TRUE(same_pixels(_expand_crop(picture, {0.2, 0.3, 0.4, 0.35}, 5, 57),
                          imaging::resize(imaging::crop(picture, 10, 27, 50, 37), 57, 14, imaging::Filter::Lanczos)));
  // An empty crop gives the whole picture.
  EXPECT_TRUE(same_pixels(_expand_crop(picture, {0.5, 0.5, 0.5, 0.5}, 0, 1280), picture));
}

TEST(MmcLocalReading, ExpandCropRefusesBadBoxes) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string name;
    std::array<double, 4> ltrb;
  } cases[] = {
      {"inverted: left 1.2 of 100 pixels", {1.2, 0.1, 0.3, 0.2}},
      {"not a number", {std::nan(""), 0.1, 0.3, 0.2}},
      {"infinite", {0.1, 0.1, inf, 0.2}},
      {"beyond int", {1e300, 0.1, 2e300, 0.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { _expand_crop(pattern(100, 100), c.ltrb, 0, 1280); }).kind, "ValueError");
  }
}

TEST(MmcLocalReading, PicturesSent) {
  Attached a;
  // Only the first query has a box. Its zero size counts as one pixel, and margins of 12 make a 24
  // × 24 crop, enlarged to 1280 × 1280. A missing, null or empty ltrb sends the whole 2000 × 1000
  // picture at 1280 × 640. The five-value box also spans the whole picture.
  const Json queries = Json::parse(R"([{"ltrb": [0.5, 0.5, 0.5, 0.5]}, {"ocr": "X"}, {"ltrb": null}, {"ltrb": []},
                                       {"ltrb": [0.0, 0.0, 1.0, 1.0, 7]}])");
  a.client.enrich(bgr(2000, 1000), queries);
  const auto chats = a.chats();
  ASSERT_EQ(chats.size(), 5u);
  const std::pair<int, int> sizes[] = {{1280, 1280}, {1280, 640}, {1280, 640}, {1280, 640}, {1280, 640}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto p = sent_picture(chats[i]);
    EXPECT_EQ(std::pair(p.width(), p.height()), sizes[i]) << i;
  }
  // A whole picture smaller than the target is sent as it is, never enlarged.
  Attached small;
  small.client.enrich(bgr(300, 200), Json::parse(R"([{"ocr": ""}])"));
  const auto p = sent_picture(small.chats().at(0));
  EXPECT_EQ(std::pair(p.width(), p.height()), std::pair(300, 200));
  // The whole picture reaches the model in RGB order, shrunk by bicubic.
  cv::Mat smooth(100, 200, CV_8UC3);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) smooth.at<cv::Vec3b>(y, x) = cv::Vec3b(200, y * 2, x);  // B, G, R
  Attached whole({.target_long = 100});
  whole.client.enrich(smooth, Json::parse(R"([{}])"));
  const auto expected = imaging::resize(imaging::from_bgr(smooth), 100, 50, imaging::Filter::Bicubic);
  const auto sent = sent_picture(whole.chats().at(0));
  // JPEG is lossy, so the check is a mean absolute difference per channel below 2, not equality.
  EXPECT_LT(cv::norm(sent.mat(), expected.mat(), cv::NORM_L1) / static_cast<double>(expected.mat().total() * 3), 2.0);
}

TEST(MmcLocalReading, AnswerShapeAndPerPlateDefaults) {
  Attached a;
  // Only the first answer and the last hold readable JSON. Text with no object, a cut-off object,
  // reversed braces, null and a number each yield the default record and do not fail the call.
  a.replies({
      "Here: {\"make\": \"Kia\", \"make_conf\": 0.876} done",
      "no braces at all",
      "{\"make\": \"cut off\"",
      "} backwards {",
      nullptr,
      42,
      "{\"plate\": \"ZZ 9\", \"plate_conf\": \"0.9\"}",
  });
  Json queries = Json::array();
  for (int i = 0; i < 7; ++i) queries.push_back(Json::parse(R"({"ltrb": [0.4, 0.4, 0.6, 0.6]})"));
  const Json answer = a.client.enrich(bgr(100, 80), queries);

  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // The answer's keys come in this fixed order: results, the two timings, then the backend.
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"}));
  EXPECT_EQ(answer["mmc_backend"], "local");
  EXPECT_TRUE(answer["mmc_model_sec"].is_number_float());
  EXPECT_LE(answer["mmc_model_sec"].get<double>(), answer["mmc_request_sec"].get<double>());
  ASSERT_EQ(answer["results"].size(), 7u);
  EXPECT_EQ(a.chats().size(), 7u);  // every plate is asked, whatever the earlier answers

  Json first = defaults();
  first["mmc_make"] = "Kia";
  // 0.876 is stored rounded to two places, as 0.88.
  first["mmc_make_conf"] = 0.88;
  EXPECT_EQ(answer["results"][0], first);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(answer["results"][i], defaults()) << i;
  EXPECT_EQ(answer["results"][6]["mmc_plate"], "ZZ 9");
  // The text "0.9" becomes the number 0.9.
  EXPECT_EQ(answer["results"][6]["mmc_plate_conf"], 0.9);

  std::vector<std::string> record_keys;
  for (const auto& [k, v] : answer["results"][0].items()) record_keys.push_back(k);
  // Every record carries all fourteen keys in this order, whatever the model answered.
  EXPECT_EQ(record_keys, (std::vector<std::string>{"mmc_make", "mmc_make_conf", "mmc_model", "mmc_model_conf",
                                                   "mmc_color", "mmc_color_conf", "mmc_type", "mmc_type_conf",
                                                   "mmc_plate", "mmc_plate_conf", "mmc_plate_nation",
                                                   "mmc_plate_nation_conf", "mmc_vehicle_side",
                                                   "mmc_vehicle_side_conf"}));
  // A missing make defaults to "unknown" and a missing plate to "". Conf fields default to 0.0.
  EXPECT_EQ(defaults()["mmc_make"], "unknown");
  EXPECT_EQ(defaults()["mmc_plate"], "");
  EXPECT_EQ(defaults()["mmc_vehicle_side_conf"], 0.0);
}

TEST(MmcLocalReading, NoQueriesNoRequests) {
  Attached a;
  const Json answer = a.client.enrich(bgr(10, 10), Json::array());
  EXPECT_EQ(answer["results"], Json::array());
  // With no plates the model time is exactly 0.0, yet the request time is still measured.
  EXPECT_EQ(answer["mmc_model_sec"], 0.0);
  EXPECT_TRUE(answer["mmc_request_sec"].is_number_float());
  EXPECT_TRUE(a.chats().empty());
}

TEST(MmcLocalReading, ValuesAndConfidences) {
  // Text values have each \r and \n turned into a space and the ends trimmed, giving "Land
  // Rover". Non-text values become text: null gives "None", true gives "True". Confidences accept
  // numbers and numeric text, including " 0.5 ". Non-numeric ones become 0.0 and true becomes 1.0.
  // 95 is kept, not clamped, and 0.125 rounds to 0.12. Unknown keys such as "extra" are dropped.
  const Json d = Json::parse(R"({
      "make": " Land\r\nRover  ", "make_conf": "0.9",
      "model": null, "model_conf": " 0.5 ",
      "color": 308, "color_conf": "red",
      "type": "", "type_conf": null,
      "plate": true, "plate_conf": true,
      "plate_nation": 1.5, "plate_nation_conf": 95,
      "vehicle_side": ["front"], "vehicle_side_conf": 0.125,
      "extra": "ignored"})");
  const Json out = _to_mmc(d);
  const Json expected = Json::parse(R"({
      "mmc_make": "Land  Rover", "mmc_make_conf": 0.9,
      "mmc_model": "None", "mmc_model_conf": 0.5,
      "mmc_color": "308", "mmc_color_conf": 0.0,
      "mmc_type": "", "mmc_type_conf": 0.0,
      "mmc_plate": "True", "mmc_plate_conf": 1.0,
      "mmc_plate_nation": "1.5", "mmc_plate_nation_conf": 95.0,
      "mmc_vehicle_side": "[\"front\"]", "mmc_vehicle_side_conf": 0.12})");
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(out["mmc_plate_nation_conf"].is_number_float());
  // Unicode white space goes too; other odd confidences.
  const Json odd = _to_mmc(parse_json(R"({"make": "\u3000Audi\u00a0", "make_conf": [1], "model_conf": {},
                                           "color_conf": 0.876, "type_conf": -0.005, "plate_conf": 1e400})"));
  EXPECT_EQ(odd["mmc_make"], "Audi");
  EXPECT_EQ(odd["mmc_make_conf"], 0.0);
  EXPECT_EQ(odd["mmc_model_conf"], 0.0);
  EXPECT_EQ(odd["mmc_color_conf"], 0.88);
  EXPECT_EQ(odd["mmc_type_conf"], -0.01);
  EXPECT_TRUE(std::isinf(odd["mmc_plate_conf"].get<double>()));
}

TEST(MmcLocalReading, ExtractJson) {
  // Nested braces are kept whole, and the text around the object is ignored.
  EXPECT_EQ(_extract_json("say {\"a\": {\"b\": 1}} ok"), Json::parse(R"({"a": {"b": 1}})"));
  const struct {
    Json text;
    Failure failure;
  } cases[] = {
      {nullptr, {"ValueError", "empty"}},
      {"", {"ValueError", "empty"}},
      {"plain words", {"ValueError", "no json"}},
      {"{\"a\": 1", {"ValueError", "no json"}},
      {"} then {", {"ValueError", "no json"}},
      {3, {"TypeError", "expected a text or nothing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { _extract_json(c.text); }), c.failure) << c.text;
  // Only the kind is checked for two separate objects in one text.
  EXPECT_EQ(failure_of([] { _extract_json("{a} and {b}"); }).kind, "ValueError");
}

TEST(MmcLocalReading, FailuresEndTheCall) {
  const struct {
    std::string name;
    ScriptedResponse second;
    Failure failure;
  } cases[] = {
      {"HTTP 500", json_answer("{}", 500), {"RuntimeError", "llama-server answered HTTP 500"}},
      {"not JSON", json_answer("<html>"), {"ValueError", "Expecting value: line 1 column 1 (char 0)"}},
      {"no choices", json_answer("{}"), {"KeyError", "'choices'"}},
      {"empty choices", json_answer(R"({"choices": []})"), {"IndexError", "list index out of range"}},
      {"choice not a mapping", json_answer(R"({"choices": [1]})"), {"TypeError", "choices[0] is not a JSON object"}},
      {"no message", json_answer(R"({"choices": [{}]})"), {"KeyError", "'message'"}},
      {"no content", json_answer(R"({"choices": [{"message": {}}]})"), {"KeyError", "'content'"}},
      {"reply not a mapping", json_answer("[]"), {"TypeError", "the reply is not a JSON object"}},
  };
  // Each case answers the first chat well and the second badly. The whole enrich throws, returning
  // no partial result, yet both requests were made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a;
    // answers is set directly so the second body goes out raw, not wrapped by chat_reply.
    a.answers = {json_answer(chat_reply("{\"make\": \"Kia\"}")), c.second};
    const Json two = Json::parse(R"([{"ltrb": [0.1, 0.1, 0.2, 0.2]}, {"ltrb": [0.5, 0.5, 0.6, 0.6]}])");
    EXPECT_EQ(failure_of([&] { a.client.enrich(bgr(40, 30), two); }), c.failure);
    EXPECT_EQ(a.chats().size(), 2u);
  }
  // Nobody listening.
  za_anpr_mmc_local closed({.server_url = test::closed_url()});
  const Failure refused = failure_of([&] { closed.enrich(bgr(40, 30), Json::parse(R"([{}])")); });
  EXPECT_EQ(refused.kind, "RuntimeError");
  // rfind from position 0 returning 0 is a starts-with test.
  EXPECT_EQ(refused.message.rfind("llama-server not reachable: ", 0), 0u) << refused.message;
}

TEST(MmcLocalReading, BadInputIsRefusedBeforeAnyRequest) {
  Attached a;
  const struct {
    std::string name;
    cv::Mat image;
    Json queries;
    std::string kind;
  } cases[] = {
      {"grey image", cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), Json::parse("[{}]"), "ValueError"},
      {"queries not a list", bgr(10, 10), Json::parse(R"({"ltrb": [0, 0, 1, 1]})"), "TypeError"},
      {"query not a mapping", bgr(10, 10), Json::parse("[[0, 0, 1, 1]]"), "TypeError"},
      {"three values", bgr(10, 10), Json::parse(R"([{"ltrb": [0, 0, 1]}])"), "IndexError"},
      {"a text value", bgr(10, 10), Json::parse(R"([{"ltrb": [0, "0", 1, 1]}])"), "TypeError"},
      {"ltrb not a list", bgr(10, 10), Json::parse(R"([{"ltrb": "0 0 1 1"}])"), "TypeError"},
  };
  // One Attached serves every case, so the empty chat list below proves none of the six inputs
  // reached the server.
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { a.client.enrich(c.image, c.queries); }).kind, c.kind) << c.name;
  EXPECT_TRUE(a.chats().empty());
}

// A detector that finds the same boxes in every image.
class FixedBoxes : public DetectorModel {
 public:
  std::vector<Detection> detector(const cv::Mat&) override {
    // Pixel boxes that fall inside the 640 × 480 image used below.
    return {{.box = {100, 80, 160, 100}, .score = 0.9}, {.box = {300, 200, 380, 230}, .score = 0.8}};
  }
  std::string type_name() const override { return "fixed_boxes"; }
};

TEST(MmcLocalReading, PipelineFillsMmcKeysFromTheStartedServer) {
  test::OwningEnv env;
  // The started server logs each request body as one line to this file, so the newline count below
  // gives the number of chats.
  ScopedEnv requests(fl::kRequests, (env.work / "requests.txt").string());
  za_anpr_mmc_local client(test::OwningEnv::options());
  FixedBoxes detector;
  const cv::Mat image = bgr(640, 480);

  // With a null recogniser, ocr and ocr_conf come from the model's answer. The pipeline keeps the
  // timing keys but leaves out mmc_backend.
  const Json out = zantrel_anpr_from_cv2(&detector, nullptr, image, &client);
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_FALSE(out.contains("mmc_error"));
  EXPECT_FALSE(out.contains("mmc_backend"));
  EXPECT_TRUE(out.contains("mmc_model_sec"));
  EXPECT_TRUE(out.contains("mmc_request_sec"));
  for (const Json& plate : out["results"]) {
    EXPECT_EQ(plate["mmc_make"], "Toyota");
    EXPECT_EQ(plate["mmc_vehicle_side_conf"], 0.93);
    EXPECT_EQ(plate["ocr"], "AB123CD");  // no recogniser: the model's reading
    EXPECT_EQ(plate["ocr_conf"], 88.0);
  }
  const std::string bodies = testkit::read_file(env.work / "requests.txt");
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), '\n'), 2);

  client.close();
  // Once the client is closed the pipeline does not throw. It reports mmc_error and keeps both
  // plates without mmc keys or timings.
  const Json stopped = zantrel_anpr_from_cv2(&detector, nullptr, image, &client);
  ASSERT_TRUE(stopped.contains("mmc_error"));
  EXPECT_EQ(stopped["mmc_error"].get<std::string>().rfind("llama-server not reachable: ", 0), 0u);
  ASSERT_EQ(stopped["results"].size(), 2u);
  EXPECT_FALSE(stopped["results"][0].contains("mmc_make"));
  EXPECT_FALSE(stopped.contains("mmc_model_sec"));
}

}  // namespace
}  // namespace zantrel::mmc_local

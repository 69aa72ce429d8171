/*
 * Tests the MMC cloud client against a local HTTP stub. Each fixture points ZANTREL_MMC_URL at the
 * stub's anpr path and names the secret header through ZANTREL_MMC_SECRET_HEADER. Requests go out
 * as multipart bodies whose boundary comes from the client's clock. Status codes, bad bodies,
 * timeouts, closed ports and redirects must each map to a fixed message that carries neither the
 * secret nor the signature. The usage query is checked the same way. JPEG preparation is checked
 * for scaling to 640 wide and for the quality search that fits under 204800 bytes, using a
 * subclass that scripts the encoder's output sizes.
 */
#include "vehicle_attributes/cloud/mmc_cloud.h"

#include <gtest/gtest.h>

#include <random>

#include "common/errors.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using testkit::ScopedEnv;
using testkit::ScriptedResponse;
using testkit::StubServer;

namespace {

// A gradient over the two axes gives an image of exact size whose channel values x*255/w stay
// within 0 to 254.
cv::Mat smooth(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / w, y * 255 / h, 90);
  return m;
}

Json one_query() { return Json::parse(R"([{"ocr": "AB1", "ltrb": [0.1, 0.2, 0.3, 0.4]}])"); }

// Each test gets its own stub. The secret header name is set to X-Test-Secret so the tests can
// look for it.
struct CloudTest : ::testing::Test {
  StubServer stub;
  ScopedEnv url{"ZANTREL_MMC_URL", stub.url() + "/api/v1/mmc/anpr"};
  ScopedEnv header{"ZANTREL_MMC_SECRET_HEADER", std::string("X-Test-Secret")};

  // Replaces the scripted POST answer. The delay lets a test exceed the client's timeout.
  void answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.delay = delay;
    stub.on("POST", "/api/v1/mmc/anpr", r);
  }
};

// Returns the RuntimeError text, or <no error> so that a missing failure shows up in the
// comparison. Any other exception type propagates.
std::string run_failure(za_anpr_mmc& client, int timeout = 10) {
  try {
    client.enrich(smooth(64, 48), one_query(), timeout);
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

// A missing user id or an empty signature is a ValueError. With no endpoint set, the constructor
// throws a RuntimeError.
TEST_F(CloudTest, ConstructionChecks) {
  EXPECT_THROW(za_anpr_mmc(std::nullopt, std::string("sig")), ValueError);
  EXPECT_THROW(za_anpr_mmc(std::string("u"), std::string("")), ValueError);
  ScopedEnv none("ZANTREL_MMC_URL", std::nullopt);
  try {
    za_anpr_mmc c(std::string("u"), std::string("s"));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MMC endpoint unavailable");
  }
}

TEST_F(CloudTest, RequestBodyIsByteExactAndSecretSentOnlyWhenConfigured) {
  answer(200, R"({"results": [{"mmc_make": "Kia"}]})");
  za_anpr_mmc client(std::string("user 1"), std::string("sig"), std::string("s3cret"));
  // The fixed clock sets the boundary: 1700000000.1239 s becomes 1700000000123 ms, truncated
  // rather than rounded, after the ----B prefix.
  client._clock = [] { return 1700000000.1239; };
  const std::string jpeg = "\xff\xd8JPEGDATA\xff\xd9";
  Json q = Json::parse(R"([{"ocr": "서울12가", "ltrb": [0.1, 0.0, 1.0, 0.5]}])");
  const Json answer_json = client.enrich_encoded(jpeg, q);
  EXPECT_EQ(answer_json["results"][0]["mmc_make"], "Kia");
  EXPECT_GE(answer_json["_client_sec"].get<double>(), 0.0);

  const auto reqs = stub.requests("POST", "/api/v1/mmc/anpr");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string b = "----B1700000000123";
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"user\"\r\nContent-Type: application/json\r\n\r\n"
      "{\"user_id\": \"user 1\", \"signature\": \"sig\"}\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
      jpeg + "\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"anpr_results\"\r\nContent-Type: application/json\r\n\r\n"
      "{\"results\": [{\"ocr\": \"\\uc11c\\uc6b812\\uac00\", \"ltrb\": [0.1, 0.0, 1.0, 0.5]}]}\r\n"
      "--" + b + "--\r\n";
  // The bytes on the wire are the body this builder makes for the boundary.
  EXPECT_EQ(client._multipart_body(b, jpeg, q), expected);
  EXPECT_EQ(reqs[0].header("Content-Type"), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(expected.size()));
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  ASSERT_NE(reqs[0].part("image"), nullptr);
  EXPECT_EQ(reqs[0].part("image")->filename, "i.jpg");
  EXPECT_EQ(reqs[0].part("image")->content, jpeg);
  EXPECT_EQ(reqs[0].header("X-Test-Secret"), "s3cret");
  // No Expect header is sent, so the body goes out without waiting for a 100-continue.
  EXPECT_FALSE(reqs[0].has_header("Expect"));

  stub.clear_requests();
  za_anpr_mmc no_secret(std::string("u"), std::string("s"));
  no_secret.enrich_encoded(jpeg, q);
  EXPECT_FALSE(stub.requests()[0].has_header("X-Test-Secret"));
  stub.clear_requests();
  // With an empty header name, the secret is sent neither in a header nor in any part.
  ScopedEnv no_header("ZANTREL_MMC_SECRET_HEADER", std::string(""));
  za_anpr_mmc no_name(std::string("u"), std::string("s"), std::string("s3cret"));
  no_name.enrich_encoded(jpeg, q);
  // requests() returns a copy: it is kept alive for the loops over it.
  const auto unnamed = stub.requests();
  for (const auto& part : unnamed[0].parts) EXPECT_EQ(part.content.find("s3cret"), std::string::npos);
  for (const auto& [k, v] : unnamed[0].headers) EXPECT_NE(v, "s3cret") << k;
}

// Texts are matched as prefixes. A 429 uses the body's message when it is not empty, otherwise the
// quota text. Any other non-200 status gets its own fixed text. A 200 carrying an error field, or
// a body that is not a JSON object, becomes Request failed.
TEST_F(CloudTest, StatusAndTransportFailuresMapToTheirTexts) {
  za_anpr_mmc client(std::string("u"), std::string("sig"), std::string("s3cret"));
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {429, "", "Daily quota exceeded"},
      {429, R"({"message": "Limit of 100 reached"})", "Limit of 100 reached"},
      {401, R"({"message": ""})", "Unauthorized - check MMC secret"},
      {403, "", "Access denied - the service refused this account"},
      {500, "<html>oops</html>", "MMC server error (500)"},
      // An error body is read with ill-formed UTF-8 replaced, so its message still counts.
      {429, "{\"message\": \"Caf\xe9 quota\"}", "Caf\xef\xbf\xbd quota"},
      // One replacement per start of a sequence cut short, one per byte of a surrogate.
      {429, "{\"message\": \"\xe2\x82 \xed\xa0\x80|\"}", "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"},
      {302, "", "MMC server error (302)"},
      {200, R"({"error": "bad plate list"})", "Request failed: MMC cloud error: bad plate list"},
      {200, "not json", "Request failed: "},
      {200, "[1, 2]", "Request failed: "},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    const std::string got = run_failure(client);
    EXPECT_EQ(got.rfind(c.text, 0), 0u) << c.status << " " << c.body << " -> " << got;
    EXPECT_EQ(got.find("s3cret"), std::string::npos);
    EXPECT_EQ(got.find("sig"), std::string::npos);
  }
  // A 3 s delay against a 1 s timeout reports Request failed. Connection failed is kept for a
  // refused connection.
  answer(200, "{}", std::chrono::milliseconds(3000));
  EXPECT_EQ(run_failure(client, 1).rfind("Request failed: ", 0), 0u);

  ScopedEnv dead("ZANTREL_MMC_URL", "http://127.0.0.1:" + std::to_string(StubServer::closed_port()) + "/v1/x");
  za_anpr_mmc down(std::string("u"), std::string("sig"));
  EXPECT_EQ(run_failure(down).rfind("Connection failed: ", 0), 0u);
}

// The 307 is reported as a server error, and the Location target is never requested.
TEST_F(CloudTest, RedirectsAreNotFollowed) {
  ScriptedResponse r;
  r.status = 307;
  r.headers.emplace_back("Location", stub.url() + "/elsewhere");
  stub.on("POST", "/api/v1/mmc/anpr", r);
  za_anpr_mmc client(std::string("u"), std::string("sig"), std::string("s3cret"));
  EXPECT_EQ(run_failure(client), "MMC server error (307)");
  EXPECT_TRUE(stub.requests("POST", "/elsewhere").empty());
}

// An error field in a 200 answer is copied to mmc_error only when it is not null. _client_sec is
// always added, even to an empty answer.
TEST_F(CloudTest, AnswerErrorsAndEmptyAnswers) {
  za_anpr_mmc client(std::string("u"), std::string("s"));
  answer(200, R"({"results": [], "error": "partial"})");
  Json a = client.enrich(smooth(32, 32), one_query(), 10);
  EXPECT_EQ(a["mmc_error"], "partial");
  answer(200, R"({"results": [], "error": null})");
  a = client.enrich(smooth(32, 32), one_query(), 10);
  EXPECT_FALSE(a.contains("mmc_error"));
  EXPECT_TRUE(a.contains("error"));
  answer(200, "{}");
  a = client.enrich(smooth(32, 32), one_query(), 10);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.contains("_client_sec"));

  // The plate list is checked before the image, which is why an empty list wins over an empty
  // picture.
  try {
    client.enrich(cv::Mat(), Json::array(), 10);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Empty ANPR results");
  }
  try {
    client.enrich(cv::Mat(), one_query(), 10);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid image");
  }
  // A plate list of another kind than a list is a wrong argument; nothing is sent.
  stub.clear_requests();
  EXPECT_THROW(client.enrich(smooth(32, 32), Json::parse(R"({"ocr": "A"})"), 10), TypeError);
  EXPECT_THROW(client.enrich(smooth(32, 32), Json(), 10), ValueError);
  EXPECT_TRUE(stub.requests().empty());
}

// The usage answer keeps only the daily limit, the calls today and the remaining count, dropping
// error and extra.
TEST_F(CloudTest, UsageQuery) {
  za_anpr_mmc client(std::string("user one"), std::string("s&g"), std::string("s3cret"));
  ScriptedResponse ok;
  ok.body = R"({"mmc_calls_today": 5, "mmc_daily_limit": 100, "error": "x", "extra": 1})";
  stub.on("GET", "/api/v1/mmc/usage", ok);
  EXPECT_EQ(dump_compact(client.status()), R"({"mmc_daily_limit": 100, "mmc_calls_today": 5, "mmc_remaining": 0})");
  const auto reqs = stub.requests("GET", "/api/v1/mmc/usage");
  ASSERT_EQ(reqs.size(), 1u);
  // Credentials travel form-encoded in the query, with space as + and & as %26, and no secret
  // header is sent.
  EXPECT_EQ(reqs[0].target, "/api/v1/mmc/usage?user_id=user+one&signature=s%26g");
  EXPECT_FALSE(reqs[0].has_header("X-Test-Secret"));

  struct Case {
    int status;
    std::string body, error;
  } cases[] = {{404, "", "Usage check failed (404)"},
               {500, R"({"message": "maintenance"})", "maintenance"},
               {403, "", "Access denied - the service refused this account"},
               {500, "{\"message\": \"\xff down\"}", "\xef\xbf\xbd down"}};
  for (const auto& c : cases) {
    ScriptedResponse r;
    r.status = c.status;
    r.body = c.body;
    stub.on("GET", "/api/v1/mmc/usage", r);
    EXPECT_EQ(dump_compact(client.status()), dump_compact(Json{{"error", c.error}}));
  }
  // usage_url cuts at the first /v1/ and appends v1/mmc/usage. Without a /v1/, it appends
  // /v1/mmc/usage.
  EXPECT_EQ(za_anpr_mmc::usage_url("https://h/x/v1/a/v1/b"), "https://h/x/v1/mmc/usage");
  EXPECT_EQ(za_anpr_mmc::usage_url("https://h/x"), "https://h/x/v1/mmc/usage");

  ScopedEnv dead("ZANTREL_MMC_URL", "http://127.0.0.1:" + std::to_string(StubServer::closed_port()) + "/v1/x");
  za_anpr_mmc down(std::string("u"), std::string("s1gnature"));
  // A connection failure comes back as a single error field instead of a throw, and the signature
  // stays out of it.
  const Json failed = down.status(2);
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed["error"].get<std::string>().find("s1gnature"), std::string::npos);
}

namespace {
// Records the qualities asked for and answers with a scripted size per quality.
class SizedEncoder : public za_anpr_mmc {
 public:
  using za_anpr_mmc::za_anpr_mmc;
  // Maps quality and scaled width to a byte count, so the search runs without real encoding.
  std::function<std::size_t(int, int)> size_for;  // (quality, width) -> bytes
  mutable std::vector<std::pair<int, int>> calls;  // (quality, width)
  std::string _jpeg_encode(const imaging::Picture& p, int quality) const override {
    calls.emplace_back(quality, p.width());
    return std::string(size_for(quality, p.width()), 'j');
  }
};
}  // namespace

// Images wider than 640 are scaled to 640 with the height rounded down but never below 1, so 641 x
// 10 gives 9 and 2000 x 2 gives 1.
TEST_F(CloudTest, JpegPreparation) {
  za_anpr_mmc client(std::string("u"), std::string("s"));
  // 1920 x 1080 becomes 640 x 360; 641 x 10 becomes 640 x 9; 640 x 480 stays.
  for (auto [w, h, ew, eh] : {std::array<int, 4>{1920, 1080, 640, 360}, {641, 10, 640, 9}, {640, 480, 640, 480},
                               {2000, 2, 640, 1}}) {
    const std::string jpeg = client._to_jpeg_bytes(smooth(w, h));
    ASSERT_FALSE(jpeg.empty()) << w;
    const imaging::Picture back = imaging::decode(jpeg);
    EXPECT_EQ(back.width(), ew);
    EXPECT_EQ(back.height(), eh);
    EXPECT_LE(jpeg.size(), 204800u);
  }
  // Encoded input up to 5 MiB passes through untouched, whatever it holds.
  const std::string raw(5242880, 'x');
  EXPECT_EQ(client._to_jpeg_bytes(raw), raw);
  EXPECT_EQ(client._to_jpeg_bytes(raw + "y"), "");

  SizedEncoder fake(std::string("u"), std::string("s"));
  // Sizes fall with quality: 204800 fits at quality <= 58.
  fake.size_for = [](int q, int) { return static_cast<std::size_t>(204800 + (q - 58) * 1000); };
  const std::string best = fake._to_jpeg_bytes(smooth(100, 100));
  std::vector<int> qualities;
  for (auto& c : fake.calls) qualities.push_back(c.first);
  EXPECT_EQ(qualities, (std::vector<int>{70, 35, 52, 61, 56, 58, 59}));
  EXPECT_EQ(best.size(), 204800u);

  // Nothing fits: the last resort scales by sqrt(204800 / size at 35) * 0.9 and tries 70, then 35.
  fake.calls.clear();
  // Width 100 never fits at 819200 bytes. The scale is sqrt(204800 / 819200) * 0.9 = 0.45, which
  // gives width 45. At 300000 bytes even that fails, so the quality-35 bytes of the scaled image
  // are returned anyway.
  fake.size_for = [](int, int w) { return w >= 100 ? std::size_t(819200) : std::size_t(300000); };
  const std::string last = fake._to_jpeg_bytes(smooth(100, 100));
  ASSERT_GE(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[fake.calls.size() - 2], std::make_pair(70, 45));
  EXPECT_EQ(fake.calls.back(), std::make_pair(35, 45));
  EXPECT_EQ(last.size(), 300000u);
}

// cmd_test_api against a loopback stand-in of the cloud recognition service:
// the request it sends, what it prints of each answer, the size limit, the
// results file, and the account that must come from the environment.
#include "cli/cloud_test_command.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::ScriptedResponse;
using testkit::StubServer;

// Endpoint path that the fixture's URL variable points at on the loopback server; the tests also
// expect each request's target to equal it exactly.
const char* const kPath = "/Prod/zantrel_anpr";

// Scripted reply labelled application/json with the given status and body; the non-JSON cases
// build a ScriptedResponse by hand instead.
ScriptedResponse json_answer(int status, const std::string& body) {
  return {.status = status, .body = body, .content_type = "application/json"};
}

// Each test gets its own home, scratch directory, loopback server and a complete account in the
// three ZANTREL_CLOUD_ANPR_* variables, so a test only changes what it is about.
struct CloudTest : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir dir;
  StubServer cloud;
  // Members are initialised in declaration order, so cloud must stay declared above url, whose
  // value is built from cloud.url().
  ScopedEnv url{"ZANTREL_CLOUD_ANPR_URL", cloud.url() + kPath};
  ScopedEnv user{"ZANTREL_CLOUD_ANPR_USER_ID", "user-7"};
  ScopedEnv key{"ZANTREL_CLOUD_ANPR_API_KEY", "k3y-of-the-account"};

  // Builds the Namespace that cmd_test_api reads; std::monostate stands for an option not given
  // (no region, no results file), and the default model names are the ones the header checks
  // expect.
  Namespace args(std::vector<std::string> input, Value region = std::monostate{}, Value json = std::monostate{},
                 std::string detector = "v14_small_640p_fp32", std::string ocr = "v15_small_fp32") const {
    Namespace ns;
    ns.set("input", std::move(input));
    ns.set("detector", std::move(detector));
    ns.set("ocr", std::move(ocr));
    ns.set("region", std::move(region));
    ns.set("json", std::move(json));
    return ns;
  }
  // Writes the bytes into the scratch directory and returns the full path; the default content is
  // plain text, and the tests show a .jpg holding it is still accepted and sent.
  std::string image(const std::string& name, const std::string& bytes = "picture bytes") const {
    testkit::write_file(dir / name, bytes);
    return (dir / name).string();
  }
  // Only standard output is captured; the command's messages, errors included, are all expected
  // there, so nothing else is checked.
  static std::string printed(const Namespace& ns) {
    testing::internal::CaptureStdout();
    cmd_test_api(ns);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(CloudTest, SendsTheImageAsIsAndPrintsThePlates) {
  // Two plates, one with non-ASCII text, plus a usage sent as the string "14", to show the command
  // copes with a numeric string.
  cloud.on("POST", kPath,
           json_answer(200, R"({"results": [{"ocr": "AB123", "ocr_conf": 95}, {"ocr": "\u00c4\u00d6 1", "ocr_conf": 87.5}],
                               "ltrb_proc_sec": 0.05, "ocr_proc_sec": 0.07, "usage": "14", "day_max": 500})"));
  // Built with an explicit length of 10, because the const char* constructor alone would stop at
  // the embedded NUL.
  const std::string png = image("car.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  // The results path detours through out/.. and out is created next so that detour exists; the
  // printed and saved path is expected as dir/results.json, without the detour.
  const fs::path results = dir / "out" / ".." / "results.json";
  fs::create_directories(dir / "out");

  // Region "de" and a results file are given; the model names are the defaults.
  const std::string out = printed(args({png}, std::string("de"), results.string()));
  const std::string saved = (dir / "results.json").string();
  // Time is ltrb_proc_sec + ocr_proc_sec = 0.05 + 0.07 = 0.12; usage "14" is printed plus one as
  // 15 against day_max 500; confidences keep their own form, 95 as "95%" and 87.5 as "87.5%".
  EXPECT_EQ(out, "car.png: AB123 (95%) \u00C4\u00D6 1 (87.5%) [0.12s]\n  API: 15/500\n\nResults saved to: " + saved + "\n");

  // One image gives exactly one POST.
  const auto sent = cloud.requests("POST", kPath);
  ASSERT_EQ(sent.size(), 1u);
  // The body must be the file's bytes unchanged, including the NUL and the 0xff byte.
  EXPECT_EQ(sent[0].body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  EXPECT_EQ(sent[0].target, kPath);
  // Content-Type is image/jpeg even though the input is a .png, and the alias "de" goes out as the
  // region header "eup".
  for (const auto& [name, value] : {std::pair{"Content-Type", "image/jpeg"}, {"x-api-key", "k3y-of-the-account"},
                                    {"user-id", "user-7"}, {"detector_model_version", "v14_small_640p_fp32"},
                                    {"ocr_model_version", "v15_small_fp32"}, {"region", "eup"}})
    EXPECT_EQ(sent[0].header(name), value) << name;

  // The results file is a JSON array with one record for each image that got an answer.
  const Json file = parse_json(testkit::read_file(saved));
  ASSERT_EQ(file.size(), 1u);
  // Each record holds the canonical absolute input path, both model names and the service's answer
  // unchanged; comparing the parsed forms keeps the test independent of the file's spacing.
  EXPECT_EQ(file[0].dump(), Json::parse(R"({"file": ")" + fs::canonical(png).string() +
                                        R"(", "detector_model": "v14_small_640p_fp32", "ocr_model": "v15_small_fp32",
                                        "result": {"results": [{"ocr": "AB123", "ocr_conf": 95},
                                        {"ocr": "\u00c4\u00d6 1", "ocr_conf": 87.5}], "ltrb_proc_sec": 0.05,
                                        "ocr_proc_sec": 0.07, "usage": "14", "day_max": 500}})")
                                .dump());
  EXPECT_NE(testkit::read_file(saved).find("\"ocr\": \"\\u00c4\\u00d6 1\""), std::string::npos) << "ASCII escapes";

  // No region sends "univ".
  printed(args({png}));
  // With no region option the header carries "univ".
  EXPECT_EQ(cloud.requests("POST", kPath).back().header("region"), "univ");
}

TEST_F(CloudTest, EachAnswerOnTheImageLine) {
  const std::string redirect_target = cloud.url() + "/elsewhere";
  // Each row pairs one scripted answer with what the command prints after "x.jpg: ". Worked
  // numbers: 0.25 + 0.25 gives [0.50s]; numeric usage 14 prints 15/500; an empty plate prints N/A
  // (0%); the 403 limit case shows 500 - 500 = 0 remaining; the 429 case shows 500 - 120 = 380
  // remaining from a string day_max, and there usage is not incremented.
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::string line;  // after "x.jpg: "
  } cases[] = {
      {"no plates", json_answer(200, R"({"results": [], "ltrb_proc_sec": 0.25, "ocr_proc_sec": 0.25})"),
       "\n[0.50s]\n"},
      {"no results, quota as numbers", json_answer(200, R"({"usage": 14, "day_max": 500})"), "\n  API: 15/500\n"},
      {"plate without its fields", json_answer(200, R"({"results": [{}], "ltrb_proc_sec": 0.1, "ocr_proc_sec": 0})"),
       "N/A (0%) [0.10s]\n"},
      {"daily limit",
       json_answer(403, R"({"message": "Usage limit exceeded", "usage": 500, "day_max": 500})"),
       "Error: 403\n (Daily limit reached)\n\nAPI Usage: 500/500 requests today (0 remaining)\n"},
      {"403 for another reason", json_answer(403, R"({"message": "Forbidden"})"), "Error: 403\n"},
      {"quota exceeded", json_answer(429, R"({"detail": "Daily quota exceeded", "usage": 120, "day_max": "500"})"),
       "Error: 429\n\nAPI Usage: 120/500 requests today (380 remaining)\n"},
      {"server fault, not JSON", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"},
       "Error: 500\n"},
      {"redirect not followed",
       {.status = 302, .body = "", .headers = {{"Location", redirect_target}}},
       "Error: 302\n"},
      {"not JSON", {.status = 200, .body = "<html>", .content_type = "text/html"},
       "Error: Expecting value: line 1 column 1 (char 0)\n"},
      {"not an object", json_answer(200, "[1, 2]"), "Error: the answer is not a JSON object\n"},
      {"quota not a number", json_answer(200, R"({"usage": "many", "day_max": 500})"),
       "\nError: invalid literal for int() with base 10: 'many'\n"},
  };
  // One image file is reused for every row.
  const std::string x = image("x.jpg");
  for (const auto& c : cases) {
    // Each row registers a new answer on the same path; the expectations rely on the latest
    // registration being the one served.
    cloud.on("POST", kPath, c.answer);
    EXPECT_EQ(printed(args({x})), "x.jpg: " + c.line) << c.name;
  }
  // Nothing reached /elsewhere by either method, so the 302 was reported and not followed.
  EXPECT_TRUE(cloud.requests("GET", "/elsewhere").empty());
  EXPECT_TRUE(cloud.requests("POST", "/elsewhere").empty());
}

// 5242880 bytes is 5 * 1024 * 1024; a file of exactly that size is sent, while one byte more is
// refused and printed as 5.0MB.
TEST_F(CloudTest, FiveMebibytesAtMost) {
  // An empty results list prints nothing after "limit.jpg: " but the newline.
  cloud.on("POST", kPath, json_answer(200, R"({"results": []})"));
  const std::string limit = image("limit.jpg", std::string(5242880, 'a'));
  const std::string over = image("big.jpg", std::string(5242881, 'a'));
  EXPECT_EQ(printed(args({limit, over})),
            "limit.jpg: \nbig.jpg: Error: File big.jpg is too large (5.0MB). Maximum size is 5MB.\n");
  // Only the file at the limit was sent, and its body arrived whole.
  const auto sent = cloud.requests("POST", kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.size(), 5242880u);
}

TEST_F(CloudTest, FailuresBeforeAndAfterSending) {
  cloud.on("POST", kPath, json_answer(200, R"({"results": []})"));
  // A directory with an image-like name is an existing path that is not a regular file, and it is
  // refused like a missing file.
  fs::create_directories(dir / "album.jpg");
  const std::string x = image("x.jpg");
  // An existing regular file whose name ends in .txt is refused too.
  testkit::write_file(dir / "notes.txt", "text");
  const std::string json = (dir / "results.json").string();

  // Not image files: no name prefix, nothing sent, and no results file when
  // no image got an answer.
  EXPECT_EQ(printed(args({(dir / "nope.jpg").string(), (dir / "notes.txt").string(), (dir / "album.jpg").string()},
                         std::monostate{}, json)),
            "Error: " + (dir / "nope.jpg").string() + " is not a valid image file\nError: " +
                (dir / "notes.txt").string() + " is not a valid image file\nError: " + (dir / "album.jpg").string() +
                " is not a valid image file\n");
  // A region the alias table does not know: reported per image, nothing sent.
  EXPECT_EQ(printed(args({x, x}, std::string("atlantis"), json)),
            "x.jpg: Error: Unsupported region 'atlantis'. Use a 2-letter country code (de, kr, us...), country name "
                "(germany, korea...), or region (eu, na, kr, cn, jp, univ).\n"
                "x.jpg: Error: Unsupported region 'atlantis'. Use a 2-letter country code (de, kr, us...), country name "
                "(germany, korea...), or region (eu, na, kr, cn, jp, univ).\n");
  // requests() with no arguments covers every method and path, so no check above let anything out.
  EXPECT_TRUE(cloud.requests().empty());
  // A results file was asked for, but none is written because no image got an answer.
  EXPECT_FALSE(fs::exists(json));

  // Nobody listening.
  ScopedEnv closed("ZANTREL_CLOUD_ANPR_URL", "http://127.0.0.1:" + std::to_string(StubServer::closed_port()) + kPath);
  // closed_port gives a port with nothing listening; this ScopedEnv shadows the fixture's URL for
  // the rest of the test.
  const std::string out = printed(args({x}));
  // Only the prefix and the closing parenthesis are fixed, because the connection error text in
  // between comes from the HTTP layer.
  EXPECT_EQ(out.rfind("x.jpg: Error: Failed to connect to API (", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 2), ")\n");
}

TEST_F(CloudTest, TheAccountComesFromTheEnvironment) {
  const std::string x = image("x.jpg");
  // A missing variable (nullopt) and an empty one ("") get the same message; a URL is also refused
  // for its scheme, with the scheme quoted.
  const struct {
    const char* variable;
    std::optional<std::string> value;
    std::string line;
  } cases[] = {
      {"ZANTREL_CLOUD_ANPR_API_KEY", std::nullopt,
       "Error: cloud recognition service not configured (set ZANTREL_CLOUD_ANPR_API_KEY)\n"},
      {"ZANTREL_CLOUD_ANPR_USER_ID", "", "Error: cloud recognition service not configured (set ZANTREL_CLOUD_ANPR_USER_ID)\n"},
      {"ZANTREL_CLOUD_ANPR_URL", std::nullopt, "Error: cloud recognition service not configured (set ZANTREL_CLOUD_ANPR_URL)\n"},
      {"ZANTREL_CLOUD_ANPR_URL", "ftp://127.0.0.1/x",
       "Error: cloud recognition service not configured (ZANTREL_CLOUD_ANPR_URL: unsupported address scheme \"ftp\" "
       "(use https))\n"},
  };
  // The ScopedEnv lives in the loop body, so each row starts again from the fixture's complete
  // account.
  for (const auto& c : cases) {
    ScopedEnv unset(c.variable, c.value);
    EXPECT_EQ(printed(args({x})), c.line) << c.variable;
  }
  {
    // With two variables missing, both are named in one message, URL first and then the key.
    ScopedEnv no_url("ZANTREL_CLOUD_ANPR_URL", std::nullopt), no_key("ZANTREL_CLOUD_ANPR_API_KEY", std::nullopt);
    EXPECT_EQ(printed(args({x})),
              "Error: cloud recognition service not configured (set ZANTREL_CLOUD_ANPR_URL, ZANTREL_CLOUD_ANPR_API_KEY)\n");
    // The model checks come first.
    EXPECT_EQ(printed(args({x}, std::monostate{}, std::monostate{}, "v14_small_320p_fp32")).rfind("\u274C Error: ", 0),
              0u);
  }
  // The key never goes over plain http to another machine. The only input is
  // not an image file, so nothing would be sent even if the guard failed.
  ScopedEnv remote("ZANTREL_CLOUD_ANPR_URL", "http://192.0.2.1/Prod/zantrel_anpr");
  // The configuration message is printed for an input that is not an image, so the address check
  // runs before any input file is looked at.
  EXPECT_EQ(printed(args({(dir / "nope.jpg").string()})),
            "Error: cloud recognition service not configured (ZANTREL_CLOUD_ANPR_URL: an http address is allowed only "
            "on this machine (127.0.0.1, ::1, localhost); use https)\n");
  // The remote address was never contacted, and neither was the loopback one.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudTest, CatalogueUsageAndModelRefusals) {
  Namespace catalogue;  // nothing else is looked at
  catalogue.set("list_models", true);
  // The listing is asked for with no input, region or model options at all.
  const std::string list = printed(catalogue);
  // rfind(text, 0) == 0 is a starts-with test; the header and the first detector group are fixed
  // byte for byte, with 70-character rules.
  EXPECT_EQ(list.rfind("Zantrel ANPR SDK - Available Models\n" + std::string(70, '=') +
                           "\nShowing test-api support status\n\n\U0001F680 DETECTOR MODELS\n" + std::string(70, '-') +
                           "\n  640p FP32:\n    \u2022 v14_pico_640p_fp32           (test-api: \u2705)\n",
                       0),
            0u)
      << list;
  // Sample lines from the middle: a 320p FP16 model and an INT8 OCR model are marked unsupported,
  // while v14_large_fp32 is marked supported.
  for (const char* line : {"\n\n  320p FP16:\n    \u2022 v14_pico_320p_fp16           (test-api: \u274C)\n",
                           "\n    \u2022 v14_large_fp32               (test-api: \u2705)\n\n  V15 FP32:\n",
                           "\n    \u2022 v15_medium_int8              (test-api: \u274C)\n",
                           "\n\n\U0001F30D REGIONS:\n", "    \u2022 univ  - Universal (all regions)\n"})
    EXPECT_NE(list.find(line), std::string::npos) << line;
  // Fixed closing block of the listing: the rule, the speed note and two usage examples.
  const std::string end = "\n" + std::string(70, '=') +
                          "\n\n\u26A1 320p models are FASTER (2x) but test-api only supports 640p\n"
                          "\n\U0001F4DA Examples:\n   za-anpr test-api image.jpg\n"
                          "   za-anpr test-api image.jpg --detector v14_small_640p_fp32 --region kr\n";
  // Ends-with check on the listing.
  EXPECT_EQ(list.substr(list.size() - end.size()), end);

  // An empty input list prints an error followed by two usage lines.
  EXPECT_EQ(printed(args({})), "Error: No input files specified.\n"
                               "Usage: za-anpr test-api image.jpg [--detector MODEL] [--ocr MODEL]\n"
                               "       za-anpr test-api --list-models\n");

  // Only the detector is reported when both names are refused.
  EXPECT_EQ(printed(args({"x.jpg"}, std::monostate{}, std::monostate{}, "v14_small_320p_fp32", "v16_fp32")),
            "\u274C Error: test-api doesn't support 'v14_small_320p_fp32'\n\n"
            "test-api is limited to 640p_fp32 models (cloud API restriction)\n\n\u2705 test-api supports:\n"
            "   \u2022 v14_pico_640p_fp32\n   \u2022 v14_micro_640p_fp32\n   \u2022 v14_small_640p_fp32\n"
            "   \u2022 v14_medium_640p_fp32\n   \u2022 v14_large_640p_fp32\n\n"
            "\u26A1 320p models are 2\u00D7 faster - great for local processing!\n"
            "\U0001F50D See all models: za-anpr test-api --list-models\n");
  // A supported detector lets the OCR refusal through, with its own list of supported OCR models.
  const std::string ocr = printed(args({"x.jpg"}, std::monostate{}, std::monostate{}, "v14_large_640p_fp32", "v16_fp32"));
  // Only the start and the end of the OCR list are fixed.
  EXPECT_EQ(ocr.rfind("\u274C Error: test-api doesn't support 'v16_fp32'\n\n"
                      "test-api is limited to fp32 OCR models (cloud API restriction)\n\n\u2705 test-api supports:\n"
                      "   \u2022 v14_pico_fp32\n",
                      0),
            0u);
  const std::string ocr_end = "   \u2022 v15_large_fp32\n\n\U0001F50D See all models: za-anpr test-api --list-models\n";
  EXPECT_EQ(ocr.substr(ocr.size() - ocr_end.size()), ocr_end);
  // None of the refusals in this test sent a request.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace zantrel::cli

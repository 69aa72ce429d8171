// The console's REST client: the address rule, the three request forms (the
// upload byte for byte), and the three kinds of failure, against a loopback
// stand-in.
#include "cli/server_client.h"

#include <gtest/gtest.h>

#include <regex>

#include "fixtures/http_stub.h"

namespace zantrel::cli {
namespace {

using namespace std::chrono_literals;
using testkit::ScriptedResponse;
using testkit::StubServer;

ScriptedResponse json_answer(const std::string& body, int status = 200) {
  return {.status = status, .body = body, .content_type = "application/json"};
}

TEST(ServerClient, BaseAddressFallsBackForAbsentEmptyAndZero) {
  // An empty optional means the key is never set on the Namespace. That is a different case from
  // setting it to an empty or null Value.
  struct Case {
    std::optional<Value> host, port;
    std::string url;
  } cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:8000"},
      {Value{std::string()}, Value{0LL}, "http://127.0.0.1:8000"},
      {Value{std::monostate{}}, Value{std::monostate{}}, "http://127.0.0.1:8000"},
      {Value{std::string("10.0.0.5")}, Value{8001LL}, "http://10.0.0.5:8001"},
      // Nothing is checked, trimmed or bracketed.
      {Value{std::string(" ::1 ")}, Value{-5LL}, "http:// ::1 :-5"},
  };
  for (const auto& c : cases) {
    Namespace args;
    if (c.host) args.set("host", *c.host);
    if (c.port) args.set("port", *c.port);
    EXPECT_EQ(server_base_url(args), c.url);
  }
}

TEST(ServerClient, UploadBodyByteForByte) {
  // The length 9 is passed explicitly because the bytes hold a NUL. Building the string from the
  // literal alone would stop at that NUL.
  const std::string jpeg("\xff\xd8\0jpeg\r\n", 9);
  const Files files{{"image", FileEntry{"car.jpg", jpeg, "image/jpeg"}}};
  // The file parts come before the fields. Each part opens with "--" plus the boundary, so
  // "----Boundary1" appears as "------Boundary1". The number 5 is written as the text "5", and the
  // body ends with the boundary between "--" and "--".
  EXPECT_EQ(multipart_body("----Boundary1", {{"region", "kr"}, {"n", 5}}, files),
            "------Boundary1\r\n"
            "Content-Disposition: form-data; name=\"image\"; filename=\"car.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n"
            "\r\n" +
                jpeg +
                "\r\n"
                "------Boundary1\r\n"
                "Content-Disposition: form-data; name=\"region\"\r\n"
                "\r\n"
                "kr\r\n"
                "------Boundary1\r\n"
                "Content-Disposition: form-data; name=\"n\"\r\n"
                "\r\n"
                "5\r\n"
                "------Boundary1--\r\n");
  // Without fields the closing line follows the file's CRLF directly; a
  // quotation mark, CR and LF in names cannot end the quoted text or the line.
  EXPECT_EQ(multipart_body("B", {}, {{"im\"age", FileEntry{"a\"b\r\nc.jpg", "x", "image/jpeg"}}}),
            "--B\r\n"
            "Content-Disposition: form-data; name=\"im%22age\"; filename=\"a%22b%0D%0Ac.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n"
            "\r\n"
            "x\r\n"
            "--B--\r\n");
}

TEST(ServerClient, BoundaryIsTheClockUnlessAContentHoldsIt) {
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The call is bracketed by two clock readings, so the 13 digits in the boundary must lie between
  // them in milliseconds.
  const long long before = now_ms();
  const std::string plain = choose_boundary({}, {{"image", FileEntry{"a.jpg", "bytes", "image/jpeg"}}});
  const long long after = now_ms();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(plain, m, std::regex(R"(----Boundary(\d{13}))"))) << plain;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);

  // A content that holds every boundary of this second (and of the next):
  // digits are added until the boundary is found nowhere.
  std::string trap;
  // The content covers every millisecond from the start of the current second through 2000 ms, one
  // candidate per line. Any boundary built from the clock during the call is therefore already
  // present.
  const long long second = now_ms() / 1000;
  for (long long ms = second * 1000; ms < second * 1000 + 2000; ++ms) trap += "----Boundary" + std::to_string(ms) + "\n";
  const Files files{{"image", FileEntry{"a.jpg", trap, "image/jpeg"}}};
  // The field holds a 14-digit variant of the current boundary, so the search has to cover field
  // values as well as file contents.
  const std::string chosen = choose_boundary({{"region", "----Boundary" + std::to_string(now_ms()) + "7"}}, files);
  // At least 14 digits shows that digits were added to the clock value. The find below checks that
  // the result collides with none of the trap lines.
  EXPECT_TRUE(std::regex_match(chosen, std::regex(R"(----Boundary\d{14,})"))) << chosen;
  EXPECT_EQ(trap.find(chosen), std::string::npos);
}

TEST(ServerClient, UploadJsonAndPlainRequests) {
  StubServer stub;
  stub.on("POST", "/up", json_answer(R"({"ok": 1})"));
  stub.on("PUT", "/json", json_answer("[]"));
  stub.on("DELETE", "/json", json_answer("{}"));
  stub.on("PUT", "/plain", json_answer("{}"));

  // An upload is a POST whatever the method says.
  ApiRequest upload{.method = "PUT"};
  upload.files.emplace_back("image", FileEntry{"IMG.JPG", "jpegbytes", "image/jpeg"});
  upload.data.emplace_back("region", "kr");
  EXPECT_EQ(cli::server_api(stub.url() + "/up", std::move(upload)), parse_json(R"({"ok": 1})"));
  auto seen = stub.requests("POST", "/up");
  ASSERT_EQ(seen.size(), 1u);
  // The boundary the server sees is the 13-digit clock form, because this upload holds none of the
  // candidates.
  EXPECT_TRUE(std::regex_match(seen[0].header("Content-Type"),
                               std::regex(R"(multipart/form-data; boundary=----Boundary\d{13})")))
      << seen[0].header("Content-Type");
  // Exactly two parts are expected: the file and the one field.
  ASSERT_EQ(seen[0].parts.size(), 2u);
  const auto* image = seen[0].part("image");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->filename, "IMG.JPG");
  EXPECT_EQ(image->content, "jpegbytes");
  EXPECT_EQ(image->content_type, "image/jpeg");
  ASSERT_NE(seen[0].part("region"), nullptr);
  EXPECT_EQ(seen[0].part("region")->content, "kr");

  // JSON: members keep their types; an empty array comes back as it is.
  EXPECT_EQ(cli::server_api(stub.url() + "/json", {.method = "PUT", .data = {{"region", "korea"}, {"n", 5}}}),
            Json::array());
  seen = stub.requests("PUT", "/json");
  ASSERT_EQ(seen.size(), 1u);
  // The exact text pins both the key order and the ", " and ": " separators.
  EXPECT_EQ(seen[0].body, R"({"region": "korea", "n": 5})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  // Another method and an empty data go without a body.
  cli::server_api(stub.url() + "/json", {.method = "DELETE", .data = {{"region", "korea"}}});
  ASSERT_EQ(stub.requests("DELETE", "/json").size(), 1u);
  EXPECT_EQ(stub.requests("DELETE", "/json")[0].body, "");
  EXPECT_FALSE(stub.requests("DELETE", "/json")[0].has_header("Content-Type"));
  cli::server_api(stub.url() + "/plain", {.method = "PUT"});
  ASSERT_EQ(stub.requests("PUT", "/plain").size(), 1u);
  EXPECT_EQ(stub.requests("PUT", "/plain")[0].body, "");
}

// Which of the three kinds a call fails with.
enum class Kind { ErrorStatus, Unreachable, Other };
// Runs one request with only the given timeout and sorts the outcome into a Kind. The catch
// clauses are tried in order, so the two specific kinds sit before std::exception, which takes
// only what neither matches.
Kind failure_kind(const std::string& url, std::chrono::milliseconds timeout, std::string* text) {
  try {
    cli::server_api(url, {.timeout = timeout});
  } catch (const ServerErrorStatus& e) {
    *text = e.reason() + "|" + e.what() + "|" + std::to_string(e.status());
    return Kind::ErrorStatus;
  } catch (const ServerUnreachable& e) {
    *text = e.reason();
    return Kind::Unreachable;
  } catch (const std::exception& e) {
    *text = e.what();
    return Kind::Other;
  }
  // Reaching this line means no exception was thrown. ADD_FAILURE records the failure but lets the
  // loop go on to the other cases.
  ADD_FAILURE() << url << " answered";
  return Kind::Other;
}

TEST(ServerClient, FailuresComeInThreeKinds) {
  StubServer stub;
  stub.on("GET", "/down", json_answer(R"({"detail": "Models not loaded"})", 503));
  stub.on("GET", "/missing", json_answer(R"({"detail": "Not Found"})", 404));
  // A 307 is reported as an error status, so the Location header is not followed.
  stub.on("GET", "/moved", ScriptedResponse{.status = 307, .headers = {{"Location", "/api/health"}}});
  stub.on("GET", "/text", ScriptedResponse{.body = "<html>hi</html>", .content_type = "text/html"});
  // The 3 s delay is longer than the 500 ms timeout passed below. The failure surfaces as
  // Kind::Other, not Unreachable.
  stub.on("GET", "/slow", ScriptedResponse{.body = "{}", .delay = 3s});
  // The body is cut off after 5 bytes, so the JSON cannot be parsed.
  stub.on("GET", "/cut", ScriptedResponse{.body = R"({"a": "0123456789"})", .truncate_after = 5});

  struct Case {
    std::string url;
    Kind kind;
    std::string text;  // exact, or "" when only the kind is fixed
  } cases[] = {
      {stub.url() + "/down", Kind::ErrorStatus, "Service Unavailable|HTTP Error 503: Service Unavailable|503"},
      {stub.url() + "/missing", Kind::ErrorStatus, "Not Found|HTTP Error 404: Not Found|404"},
      {stub.url() + "/moved", Kind::ErrorStatus, "Temporary Redirect|HTTP Error 307: Temporary Redirect|307"},
      {"http://127.0.0.1:" + std::to_string(StubServer::closed_port()), Kind::Unreachable, ""},
      {stub.url() + "/text", Kind::Other, "Expecting value: line 1 column 1 (char 0)"},
      {stub.url() + "/slow", Kind::Other, ""},
      {stub.url() + "/cut", Kind::Other, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(failure_kind(c.url, 500ms, &text), c.kind) << c.url << ": " << text;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.url;
    }
    // Every kind must carry some text, including the cases whose exact wording is not fixed.
    EXPECT_FALSE(text.empty()) << c.url;
  }
}

}  // namespace
}  // namespace zantrel::cli

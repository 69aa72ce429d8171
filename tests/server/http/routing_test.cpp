// The framework's answers through a real server on 127.0.0.1: matching
// order, 404/405/307, 422 forms, faults, 500, content types, pretty JSON.
#include <gtest/gtest.h>

#include "http_test_kit.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;

namespace {

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = start_server(test_routes()).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static http::Response get(const std::string& target) { return request(*server_, "GET", target); }
  static Server* server_;
};
Server* Routing::server_ = nullptr;

TEST_F(Routing, AnswersOfTheFramework) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* compact_body;  // with ?pretty=false appended
    const char* header = nullptr;
    const char* header_value = nullptr;
  };
  const Case cases[] = {
      // Table order: "search" is not taken for an id; DELETE and POST reach
      // their own routes past the GET of the same path.
      {"GET", "/api/items/search", 200, R"({"route":"search"})"},
      {"GET", "/api/items/7", 200, R"({"item_id":7})"},
      {"DELETE", "/api/items/7", 200, R"({"deleted":7})"},
      {"GET", "/api/items/-3", 200, R"({"item_id":-3})"},
      {"GET", "/api/files/a%20b.jpg", 200, R"({"filename":"a b.jpg"})"},
      // Unknown paths; a segment holding an encoded "/" is two segments.
      {"GET", "/api/nothing", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/files/a%2Fb", 404, R"({"detail":"Not Found"})"},
      {"POST", "/api/nothing", 404, R"({"detail":"Not Found"})"},
      // Path but not method: 405 with the methods of that path.
      {"POST", "/api/items/7", 405, R"({"detail":"Method Not Allowed"})", "allow", "GET, DELETE"},
      {"PATCH", "/api/items", 405, R"({"detail":"Method Not Allowed"})", "allow", "GET"},
      {"GET", "/api/threads", 405, R"({"detail":"Method Not Allowed"})", "allow", "PUT"},
      // Integers convert after matching.
      {"GET", "/api/items/abc", 422,
       R"({"detail":[{"type":"int_parsing","loc":["path","item_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
      // Query values: last repeated value wins; parse_int forms; bad values.
      {"GET", "/api/items?limit=5&limit=7&q=x&flag=Yes&ratio=2", 200,
       R"({"limit":7,"q":"x","flag":true,"ratio":2.0})"},
      {"GET", "/api/items?limit=%201_000%20&flag=off", 200, R"({"limit":1000,"q":null,"flag":false,"ratio":0.5})"},
      {"GET", "/api/items?limit=x&flag=maybe&ratio=", 422,
       R"({"detail":[{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},{"type":"bool_parsing","loc":["query","flag"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"},{"type":"float_parsing","loc":["query","ratio"],"msg":"Input should be a valid number, unable to parse string as a number","input":""}]})"},
      {"PUT", "/api/threads", 422,
       R"({"detail":[{"type":"missing","loc":["query","count"],"msg":"Field required","input":null}]})"},
      {"PUT", "/api/threads?count=99999999999999999999", 422,
       R"({"detail":[{"type":"int_parsing","loc":["query","count"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"99999999999999999999"}]})"},
      // Faults.
      {"GET", "/api/fault", 404, R"({"detail":"Item not found"})"},
      // Already-written JSON passes through the compact form unchanged.
      {"GET", "/api/text-json", 200, R"({"a":[1,2.5,"\u00e9"]})"},
      {"GET", "/api/empty", 200, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string target = c.target;
    target += target.find('?') == std::string::npos ? "?pretty=false" : "&pretty=false";
    auto r = request(*server_, c.method, target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.compact_body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (c.header) {
      EXPECT_EQ(r.header(c.header), c.header_value);
    }
  }
}

TEST_F(Routing, SlashToggledPathRedirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/api/items/", "/api/items"},
      {"/api/items/search/?a=1&b=%20", "/api/items/search?a=1&b=%20"},
      {"/api/threads/", "/api/threads"},  // any method of the toggled path counts
      {"/mcp/", nullptr},                 // the mount takes "/mcp/" itself
      {"/api/nothing/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    if (!c.location) {
      EXPECT_NE(r.status, 307);
      continue;
    }
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.header("location"), url(*server_, c.location));
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(Routing, UncaughtFailureIsPlainInternalServerError) {
  auto r = get("/api/fail");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("secret detail"), std::string::npos) << k;
  // The server goes on.
  EXPECT_EQ(get("/api/items/1").status, 200);
}

TEST_F(Routing, ContentTypesAndHead) {
  auto page = get("/");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<h1>home</h1>");
  auto csv = get("/api/csv");
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.body, "a,b\r\n1,2\r\n");
  // HEAD is no method of a GET route; neither compression nor ranges are
  // applied, whatever the client asks.
  std::string head = raw_exchange(server_->port(), "HEAD /api/items HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 405", 0), 0u) << head;
  std::string gz = raw_exchange(server_->port(),
                                "GET /api/csv HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\n"
                                "Range: bytes=0-1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(gz.rfind("HTTP/1.1 200", 0), 0u) << gz;
  EXPECT_EQ(gz.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(gz.find("\r\n\r\na,b\r\n1,2\r\n"), std::string::npos);
}

TEST_F(Routing, JsonAnswersAreIndentedUnlessPrettyIsExactlyFalse) {
  const std::string pretty = "{\n  \"plate\": \"\xec\x84\x9c\xec\x9a\xb8" "12\",\n  \"empty\": []\n}";
  for (const char* q : {"", "?pretty=False", "?pretty=0", "?pretty=no", "?pretty=false&pretty=true"}) {
    SCOPED_TRACE(q);
    auto r = get(std::string("/api/unicode") + q);
    EXPECT_EQ(r.body, pretty);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(get("/api/unicode?pretty=true&pretty=false").body,
            "{\"plate\":\"\xec\x84\x9c\xec\x9a\xb8" "12\",\"empty\":[]}");
  // Faults are indented and keep their status; JSON written by the handler
  // is parsed and indented; JSON that does not parse goes out unchanged.
  auto fault = get("/api/fault");
  EXPECT_EQ(fault.status, 404);
  EXPECT_EQ(fault.body, "{\n  \"detail\": \"Item not found\"\n}");
  EXPECT_EQ(get("/api/text-json").body, "{\n  \"a\": [\n    1,\n    2.5,\n    \"\xc3\xa9\"\n  ]\n}");
  EXPECT_EQ(get("/api/bad-json").body, "{not json");
  EXPECT_EQ(get("/api/empty").body, "[]");
  // Other types pass untouched.
  EXPECT_EQ(get("/api/csv").body, "a,b\r\n1,2\r\n");
}

}  // namespace

// Request bodies: multipart uploads, raw bodies (multipart too), chunked
// bodies, JSON body models, the JSON-object helper, the size limit and the
// blocks bodies are kept in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/process_heap.h"
#include "http_test_kit.h"
#include "server/http/block_text.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;

namespace {

class Bodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions o = engine_options();
    o.max_body_bytes = 64 * 1024;
    server_ = start_server(test_routes(), o).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static http::Response post(const std::string& target, std::string body, const std::string& content_type) {
    return request(*server_, "POST", target + (target.find('?') == std::string::npos ? "?" : "&") + "pretty=false",
                   {{"Content-Type", content_type}}, std::move(body));
  }
  static Server* server_;
};
Server* Bodies::server_ = nullptr;

const char* kMultipart = "multipart/form-data; boundary=XyZ-boundary";

TEST_F(Bodies, MultipartUploadsWithFields) {
  const std::string png("\x89PNG\r\n\x1a\n\0\1\2", 11);
  auto r = post("/api/upload",
                multipart_body({{"region", "", "kor"}, {"image", "car.png", png, "image/png"}, {"region", "", "eu"}}),
                kMultipart);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = parse_json(r.body);
  EXPECT_EQ(j["filename"], "car.png");
  EXPECT_EQ(j["size"], 11);
  EXPECT_EQ(j["content"].get<std::string>(), base64_encode(png));
  EXPECT_EQ(j["content_type"], "image/png");
  EXPECT_EQ(j["region"], "eu");  // the last of repeated fields

  // An empty text field counts as absent.
  r = post("/api/upload", multipart_body({{"image", "a.jpg", "x"}, {"region", "", ""}}), kMultipart);
  EXPECT_EQ(parse_json(r.body)["region"], nullptr);

  // Several files under one name keep their order.
  r = post("/api/batch", multipart_body({{"images", "b.jpg", "2"}, {"images", "a.jpg", "1"}, {"images", "c.jpg", "3"}}),
           kMultipart);
  EXPECT_EQ(r.body, R"(["b.jpg:2","a.jpg:1","c.jpg:3"])");

  // In a list of files, a part with an empty file name or none (as clients
  // send unnamed data) is a file named "". A single file still needs its
  // name, and a url-encoded field is no file.
  const std::string unnamed = "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"images\"; filename=\"\"\r\n\r\n1\r\n";
  r = post("/api/batch", unnamed + multipart_body({{"images", "", "2"}, {"images", "c.jpg", "3"}}), kMultipart);
  EXPECT_EQ(r.body, R"([":1",":2","c.jpg:3"])");
  EXPECT_EQ(post("/api/upload", multipart_body({{"image", "", "x"}}), kMultipart).status, 422);
  EXPECT_EQ(post("/api/batch", "images=x", "application/x-www-form-urlencoded").status, 422);
}

TEST_F(Bodies, FormRefusals) {
  struct Case {
    const char* target;
    std::string body;
    std::string content_type;
    int status;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"/api/upload", multipart_body({{"region", "", "eu"}}), kMultipart, 422,
       R"({"detail":[{"type":"missing","loc":["body","image"],"msg":"Field required","input":null}]})"},
      {"/api/upload", "image=abc", "application/x-www-form-urlencoded", 422,
       R"({"detail":[{"type":"value_error","loc":["body","image"],"msg":"Value error, Expected UploadFile, received: <class 'str'>","input":"abc","ctx":{"error":{}}}]})"},
      {"/api/upload", R"({"image": "x"})", "application/json", 422,
       R"({"detail":[{"type":"missing","loc":["body","image"],"msg":"Field required","input":null}]})"},
      {"/api/batch", "", kMultipart, 422,
       R"({"detail":[{"type":"missing","loc":["body","images"],"msg":"Field required","input":null}]})"},
      {"/api/upload", "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a\"\r\n\r\nabc", kMultipart,
       400, R"({"detail":"There was an error parsing the body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.content_type);
    auto r = post(c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST_F(Bodies, RawRoutesGetTheBytesWhateverTheType) {
  const std::string form = multipart_body({{"image", "car.png", "PNGDATA"}});
  auto r = post("/api/binary?region=kor", form, kMultipart);
  ASSERT_EQ(r.status, 200);
  Json j = parse_json(r.body);
  EXPECT_EQ(j["size"], form.size());
  EXPECT_EQ(j["content_type"], kMultipart);
  EXPECT_EQ(j["head"], form.substr(0, 16));
  EXPECT_EQ(j["region"], "kor");

  // A chunked body, and a POST without any length: an empty body.
  const std::string port = std::to_string(server_->port());
  std::string chunked = raw_exchange(server_->port(),
                                     "POST /api/binary?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find(R"({"size":11,"content_type":"","head":"hello world","region":null})"), std::string::npos)
      << chunked;
  // A broken chunked body is refused, and that connection is closed.
  std::string broken = raw_exchange(server_->port(),
                                    "POST /api/binary?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\nZZ\r\nhello\r\n", 10000);
  EXPECT_EQ(broken.rfind("HTTP/1.1 400", 0), 0u) << broken;
  EXPECT_NE(broken.find(R"({"detail":"Invalid request body"})"), std::string::npos) << broken;
  std::string empty = raw_exchange(server_->port(),
                                   "POST /api/binary?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(empty.find(R"({"size":0,)"), std::string::npos) << empty;
}

TEST_F(Bodies, JsonBodyModels) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {R"({"image": "aGk=", "extra": 1})", "application/json", 200, R"({"image":"aGk=","region":null,"limit":5})"},
      {R"({"image": "aGk=", "region": "eu", "limit": "7"})", "application/json; charset=utf-8", 200,
       R"({"image":"aGk=","region":"eu","limit":7})"},
      {R"({"image": "aGk=", "limit": 2.0})", "", 200, R"({"image":"aGk=","region":null,"limit":2})"},
      {"", "application/json", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {R"({"region": 5, "limit": 2.5})", "application/json", 422,
       R"({"detail":[{"type":"missing","loc":["body","image"],"msg":"Field required","input":{"region":5,"limit":2.5}},{"type":"string_type","loc":["body","region"],"msg":"Input should be a valid string","input":5},{"type":"int_from_float","loc":["body","limit"],"msg":"Input should be a valid integer, got a number with a fractional part","input":2.5}]})"},
      {"[1, 2]", "application/json", 422,
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1,2]}]})"},
      {"{\"image\": ", "application/json", 422,
       R"({"detail":[{"type":"json_invalid","loc":["body",10],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})"},
      {R"({"image": "x"})", "text/plain", 422,
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{\"image\": \"x\"}"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.content_type);
    auto r = post("/api/base64", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST_F(Bodies, JsonObjectHelperRefusesWith400) {
  EXPECT_EQ(post("/api/items/batch-delete", R"({"ids": [1, 2]})", "application/json").body, R"({"ids":[1,2]})");
  struct Case {
    std::string body;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"[5]", R"({"detail":"Request body must be a JSON object"})"},
      {"\"5\"", R"({"detail":"Request body must be a JSON object"})"},
      {"", R"x({"detail":"Invalid JSON body: Expecting value: line 1 column 1 (char 0)"})x"},
      {"{oops", R"x({"detail":"Invalid JSON body: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/api/items/batch-delete", c.body, "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST_F(Bodies, OversizedBodiesAnswer413AndTheConnectionStaysUsable) {
  const std::string big(64 * 1024 + 1, 'x');
  const char* detail = R"x({"detail":"Request body too large (limit 65536 bytes)"})x";
  auto r = post("/api/binary", big, "application/octet-stream");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, detail);
  r = post("/api/upload", multipart_body({{"image", "big.jpg", big}}), kMultipart);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, detail);
  EXPECT_EQ(post("/api/binary", std::string(64 * 1024, 'x'), "application/octet-stream").status, 200);

  // Chunked, beyond the limit, then a second request on the same connection.
  std::string chunks;
  for (int i = 0; i < 20; ++i) chunks += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  const std::string next = "GET /api/items/5?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string out = raw_exchange(server_->port(),
                                 "POST /api/binary?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n" + next);
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find(R"({"item_id":5})"), std::string::npos) << out;
}

TEST_F(Bodies, AChunkedBodyFarPastTheLimitIsAnsweredAtOnceAndItsConnectionEnds) {
  // 64 MiB in chunks of 64 KiB against a 64 KiB limit: answered 413 once
  // 4 MiB past the limit, and the connection ends instead of the rest being
  // read and dropped.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server_->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto send_all = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  constexpr std::size_t kTotal = std::size_t{64} << 20;
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    if (!send_all("POST /api/binary?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    while (sent < kTotal && send_all(chunk)) sent += 0x10000;
  });
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
  EXPECT_LT(sent.load(), kTotal);
}

// What a 422 quotes of a client's input: whole when small, else at most
// 4 KiB of it, never cut inside a UTF-8 character, with "...".
// A text of `n` different url-encoded fields ("f0=1&f1=1&...").
std::string distinct_fields(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? "&f" : "f") + std::to_string(i) + "=1";
  return text;
}

// A form has at most as many fields as a multipart form may have parts:
// what is made of a text of many short fields (a record for each) stays
// bounded.
TEST_F(Bodies, AnUrlEncodedFormOfMoreFieldsThanAFormMayHaveIsRefused) {
  const auto missing = R"({"detail":[{"type":"missing","loc":["body","images"],"msg":"Field required","input":null}]})";
  struct Case {
    int fields;
    int status;
    std::string answer;
  };
  for (const Case& c : {Case{1000, 422, missing},
                        Case{1001, 400, R"({"detail":"There was an error parsing the body"})"},
                        // The same field again and again is one.
                        Case{-1, 422, missing}}) {
    SCOPED_TRACE(c.fields);
    std::string body = distinct_fields(c.fields < 0 ? 0 : c.fields);
    if (c.fields < 0)
      for (int i = 0; i < 5000; ++i) body += "f=1&";
    const http::Response r = post("/api/batch", body, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

// What a form's parts take counts against its client's share of the body
// budget (64 KiB of 256 KiB here), their records too: a form of 40 KB in
// one part is read; one of 60 KB in 480 parts of a byte, whose records and
// texts take about 90 KB, is refused for good, naming the settings.
TEST(FormsOnASmallBudget, WhatTheirPartsTakeCountsAgainstTheClientsShare) {
  ServerOptions o = engine_options();
  o.body_budget_bytes = 256 * 1024;
  auto server = start_server(test_routes(), o);
  std::vector<Part> small;
  for (int i = 0; i < 480; ++i) small.push_back({"images", "p.jpg", "x"});
  const std::string many = multipart_body(small);
  const std::string one = multipart_body({{"images", "p.jpg", std::string(40000, 'x')}});
  ASSERT_LT(many.size(), 64u * 1024);
  const auto post = [&](const std::string& body) {
    return request(*server, "POST", "/api/batch?pretty=false", {{"Content-Type", kMultipart}}, body);
  };
  const http::Response read = post(one);
  EXPECT_EQ(read.status, 200) << read.body.substr(0, 200);
  const http::Response refused = post(many);
  EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 200);
  EXPECT_NE(refused.body.find("Request body too large for this server"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("server.body_budget_per_client_percent"), std::string::npos) << refused.body;
  EXPECT_FALSE(refused.has_header("retry-after"));
}

TEST(QuotedInput, SmallWholeLargeCut) {
  const Json small = {{"plate", "AB12"}, {"n", Json::array({1, 2})}};
  EXPECT_EQ(quoted_input(small), small);
  EXPECT_EQ(quoted_input(std::string(kMaxQuotedInput - 2, 'a')), std::string(kMaxQuotedInput - 2, 'a'));
  EXPECT_EQ(quoted_input(std::string(5000, 'a')), std::string(kMaxQuotedInput, 'a') + "...");
  // An "é" across the limit is left out whole.
  EXPECT_EQ(quoted_input(std::string(kMaxQuotedInput - 1, 'a') + "\xc3\xa9" + "zz"),
            std::string(kMaxQuotedInput - 1, 'a') + "...");
  Json numbers = Json::array();
  for (int i = 0; i < 3000; ++i) numbers.push_back(i);
  const std::string list = quoted_input(numbers).get<std::string>();
  EXPECT_EQ(list.rfind("[0,1,2,3,", 0), 0u);
  EXPECT_EQ(list.substr(list.size() - 3), "...");
  EXPECT_LE(list.size(), kMaxQuotedInput + 3);
  const std::string object = quoted_input(Json{{"k", std::string(1 << 20, 'x')}}).get<std::string>();
  EXPECT_EQ(object.rfind("{\"k\":\"xxx", 0), 0u);
  EXPECT_LE(object.size(), kMaxQuotedInput + 3);
}

// The blocks of bodies let go, and a large body joined, in a process that
// is not on the server program's heap (as the libraries and the sanitizer
// build are not): nothing to look at, and no memory-return thread started
// for it (the program's heap: ProgramHeap in tests/server/app).
TEST(BodyBlocks, OffTheProgramsHeapLetGoStartsNoMemoryThread) {
  ASSERT_FALSE(heap::on_jemalloc());
  const auto memory_threads = [] {
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name == heap::kThreadName) ++found;
    }
    return found;
  };
  const std::string read(BlockText::kBlock, 'A');
  for (int body = 0; body < 40; ++body) {  // 44 MiB let go: five looks on the program's heap
    BlockText text;
    const std::size_t blocks = body == 0 ? 300 : 74;  // the first over 4 MiB: joined a MiB at a time
    for (std::size_t i = 0; i < blocks; ++i) text.append(read);
    if (body == 0) {
      EXPECT_EQ(text.take().size(), blocks * read.size());
    }
  }
  heap::wait_for_hand_backs();
  EXPECT_EQ(memory_threads(), 0);
}

}  // namespace

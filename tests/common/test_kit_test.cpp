// The test kit's own checks: the loopback stand-in and the temporary HOME.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"

using namespace zantrel::testkit;

// The stub answers a registered method and path with the scripted status, body, content type and
// extra headers, and it keeps a record of each request it receives, so the test can read them back
// after the client is done.
TEST(StubServer, ServesScriptedAnswerAndRecordsRequest) {
  StubServer stub;
  ScriptedResponse r;
  r.status = 201;
  r.body = R"({"ok": true})";
  r.content_type = "application/json";
  r.headers.emplace_back("X-Test", "yes");
  stub.on("POST", "/v1/thing", r);

  httplib::Client client("127.0.0.1", stub.port());
  // The query string is not part of the registered path, so the route still matches, and the stub
  // splits the query into named parameters.
  auto res = client.Post("/v1/thing?a=1&b=two", {{"X-Secret", "s3"}}, "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok": true})");
  EXPECT_EQ(res->get_header_value("X-Test"), "yes");

  // An unregistered path gets a 404 answer rather than a dropped connection, so the result is
  // still present.
  auto none = client.Get("/missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  const auto reqs = stub.requests("POST", "/v1/thing");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "payload");
  // The lookup ignores case: the client sent "X-Secret", and the test asks for "x-secret".
  EXPECT_EQ(reqs[0].header("x-secret"), "s3");
  EXPECT_EQ(reqs[0].query.find("b")->second, "two");
  // Without a filter, requests() also holds the unmatched GET, which makes two.
  EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(StubServer, FileHeadTruncationAndClosedPort) {
  StubServer stub;
  stub.serve_file("/m/file.bin", std::string(1000, 'x'), "Wed, 21 Oct 2015 07:28:00 GMT");
  ScriptedResponse cut;
  cut.body = std::string(1000, 'y');
  // The body stops after 100 of its 1000 bytes, so the client either fails the request or sees a
  // short body, and the check accepts both.
  cut.truncate_after = 100;
  stub.on("GET", "/cut.bin", cut);

  httplib::Client client("127.0.0.1", stub.port());
  auto head = client.Head("/m/file.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
  EXPECT_EQ(head->get_header_value("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_TRUE(head->body.empty());
  auto get = client.Get("/m/file.bin");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body.size(), 1000u);

  auto short_read = client.Get("/cut.bin");
  EXPECT_TRUE(!short_read || short_read->body.size() < 1000u);

  // Nothing listens on this port, so the connection fails and no result comes back.
  httplib::Client dead("127.0.0.1", StubServer::closed_port());
  EXPECT_FALSE(dead.Get("/"));
}

TEST(TempHome, PointsHomeAtTemporaryFolderAndRestores) {
  const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  // An unset HOME is compared as an empty text, both before and after.
  std::filesystem::path p;
  {
    TempHome home;
    p = home.path();
    EXPECT_EQ(std::string(std::getenv("HOME")), p.string());
    write_file(home.zantrel_dir() / "x.txt", "abc");
    EXPECT_EQ(read_file(home.zantrel_dir() / "x.txt"), "abc");
  }
  // Leaving the scope removes the folder and everything written under it, and puts the earlier
  // HOME back.
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), before);
}

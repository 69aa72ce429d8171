// Downloads into files: the checks, and that a refused or failed download
// leaves the destination as it was and no temporary file behind.
#include "net/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "common/sha256.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;
using Reason = net::DownloadError::Reason;

namespace {

// Collects the names of every entry in `folder` and sorts them, so that comparing against
// `{"dest"}` does not depend on directory order and catches any leftover temporary file next to
// the destination.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Hex SHA-256 of `bytes`. It gives the digest case a value that matches the body, so only the
// letter case differs from the expected one.
std::string digest_of(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

}  // namespace

TEST(DownloadFile, ChecksDecideWhetherTheFileReplacesTheDestination) {
  const std::string body(3000, 'b');
  struct Case {
    const char* name;
    net::DownloadChecks checks;
    std::optional<std::uint64_t> announced;
    std::optional<Reason> failure;
    const char* text;
  };
  // Each case is traced against the same 3000-byte body. For example, `max_bytes = 2000` with 3000
  // announced fails before any byte is counted and names both numbers. Without an announcement, it
  // fails once the count passes 2000. `length = 3001` with 3000 written is Incomplete.
  const std::vector<Case> cases{
      {"no checks", {}, std::nullopt, std::nullopt, ""},
      {"announced length kept", {}, 3000, std::nullopt, ""},
      {"digest in upper case", {.sha256 = [&] {
                                  std::string d = digest_of(body);
                                  // An upper-case digest must still be accepted, because this case
                                  // expects no failure.
                                  for (char& c : d) c = static_cast<char>(std::toupper(c));
                                  return d;
                                }()},
       std::nullopt, std::nullopt, ""},
      {"announced past the cap", {.max_bytes = 2000}, 3000, Reason::TooLarge,
       "Download too large: 3000 bytes announced, at most 2000 accepted"},
      {"counted past the cap", {.max_bytes = 2000}, std::nullopt, Reason::TooLarge,
       "Download too large: more than 2000 bytes"},
      {"past the exact length", {.length = 2999}, std::nullopt, Reason::TooLarge, "more than 2999 bytes"},
      {"short of the exact length", {.length = 3001}, 3000, Reason::Incomplete,
       "Incomplete download: received 3000 of 3001 bytes"},
      {"past the fallback length", {.fallback_length = 10}, std::nullopt, Reason::TooLarge, "more than 10 bytes"},
      {"announced length replaces the fallback", {.fallback_length = 10}, 3000, std::nullopt, ""},
      {"announced short", {}, 3001, Reason::Incomplete, "received 3000 of 3001"},
      {"digest", {.sha256 = std::string(64, 'f')}, std::nullopt, Reason::Digest,
       "SHA-256 mismatch: expected ffff"},
  };
  // Each case gets a fresh directory with "old" in the destination. So whether that content
  // survives shows whether the download replaced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "dest", "old");
    try {
      net::DownloadFile file(dir / "dest", c.checks);
      if (c.announced) file.announce(*c.announced);
      // The body arrives in three 1000-byte writes at offsets 0, 1000 and 2000. This lets the
      // counted checks trip partway through instead of on one write.
      for (std::size_t at = 0; at < body.size(); at += 1000) file.write(body.data() + at, 1000);
      file.commit();
      EXPECT_FALSE(c.failure);
      EXPECT_EQ(read_file(dir / "dest"), body);
    } catch (const net::DownloadError& e) {
      // Stops this case if an error was thrown where none was expected. `c.text` is matched as a
      // substring of `what()`, not as the whole message.
      ASSERT_TRUE(c.failure) << e.what();
      EXPECT_EQ(e.reason(), *c.failure);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      // A refused download must leave the old content untouched.
      EXPECT_EQ(read_file(dir / "dest"), "old");
    }
    // Holds on both the success and the failure path: only the destination remains, with no
    // temporary file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dest"});
  }
}

TEST(DownloadFile, OnlyAWholeSuccessfulAnswerIsKept) {
  StubServer server;
  server.on("GET", "/ok", ScriptedResponse{.body = "payload"});
  server.on("GET", "/missing", ScriptedResponse{.status = 404, .body = "not here"});
  server.on("GET", "/cut", ScriptedResponse{.body = std::string(5000, 'c'), .truncate_after = 100});
  TempDir dir;
  http::Request request;
  {
    // Each `DownloadFile` lives in its own block, so it is destroyed before its outcome is
    // checked.
    net::DownloadFile file(dir / "a");
    request.url = server.url() + "/ok";
    EXPECT_EQ(net::download(request, file).status, 200);
  }
  EXPECT_EQ(read_file(dir / "a"), "payload");
  {
    net::DownloadFile file(dir / "b");
    request.url = server.url() + "/missing";
    // A 404 comes back as a status, not as an exception, yet the file "b" must not appear.
    EXPECT_EQ(net::download(request, file).status, 404);
  }
  {
    net::DownloadFile file(dir / "c");
    request.url = server.url() + "/cut";
    // The stub cuts the 5000-byte body after 100 bytes. The transfer error propagates and "c" is
    // never created.
    EXPECT_THROW(net::download(request, file), http::Error);
  }
  // Of the three destinations, only the one with a whole 200 answer exists.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
}

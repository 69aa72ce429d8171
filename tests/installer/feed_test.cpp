// Release feeds: version order, index checks, address rules (decided without
// contacting anything), and checked transfers from a folder and from a
// loopback server.
#include "installer/feed.h"

#include <gtest/gtest.h>

#include "fixtures/http_stub.h"
#include "fixtures/loopback_hosts.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace zantrel::testkit;
using namespace zantrel::installer;
namespace fs = std::filesystem;

namespace {

// Runs f and returns the message of the InstallError it throws, or a fixed text if it returns
// normally. Any other exception type propagates and fails the test, so a check with contains then
// fails on the fixed text.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InstallError& e) {
    return e.what();
  }
  return "(no failure)";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Feed, VersionOrder) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.0.0", "1.1.0", -1}, {"1.10.0", "1.9.0", 1}, {"1.2", "1.2.0", 0},     {"2.0.0", "10.0.0", -1},
               {"1.0.01", "1.0.1", 0}, {"1.0.0", "1.0.0a", -1}, {"1.0.0rc1", "1.0.0rc2", -1}};
  // Each pair is checked both ways, so compare_versions must be antisymmetric. Numeric parts
  // compare as numbers: 1.10.0 is after 1.9.0, and 01 equals 1. A missing part counts as zero, so
  // 1.2 equals 1.2.0. A letter suffix sorts after the bare number, and rc1 sorts before rc2.
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // The releases are listed out of order, so the newest is found by comparing versions, not by
  // position. One digest is in capitals, and a size of 0 is accepted.
  const FeedIndex index = parse_feed_index(
      R"({"package": "p", "releases": [
        {"version": "1.9.0", "file": "a.tgz", "sha256": ")" + std::string(64, 'a') + R"(", "size": 1},
        {"version": "1.10.0", "file": "dir/b.tgz", "sha256": ")" + std::string(64, 'B') + R"(", "size": 2},
        {"version": "1.2.0", "file": "c.tgz", "sha256": ")" + std::string(64, 'c') + R"(", "size": 0}]})",
      "p");
  EXPECT_EQ(newest_release(index).version, "1.10.0");
  EXPECT_EQ(newest_release(index).sha256, std::string(64, 'b'));  // hex in any case
  // An empty release list still parses. newest_release is what throws, and it names the package.
  EXPECT_TRUE(contains(failure_of([] { newest_release(parse_feed_index(R"({"package":"p","releases":[]})", "p")); }),
                       "no release of p"));
}

TEST(Feed, IndexIsChecked) {
  const std::string sha(64, '0');
  // These two helpers build the index text by concatenation, so each case below can break exactly
  // one field.
  auto index_with = [&](const std::string& release) {
    return R"({"package": "p", "releases": [)" + release + "]}";
  };
  auto release = [&](const std::string& version, const std::string& file, const std::string& digest,
                      const std::string& size) {
    return R"({"version": ")" + version + R"(", "file": ")" + file + R"(", "sha256": ")" + digest +
           R"(", "size": )" + size + "}";
  };
  // Each case breaks one rule. The cases are: text that is not JSON; a non-object; another package
  // name; no releases; a file name with "..", an absolute path or a space; a version containing a
  // path part; a digest that is not 64 hex digits; a negative size or a size given as a string;
  // and a release without "file".
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"not json", "invalid feed index"},
      {"[1, 2]", "not a JSON object"},
      {R"({"package": "other", "releases": []})", "not \"p\""},
      {R"({"package": "p"})", "\"releases\" missing"},
      {index_with(release("1.0", "../up.tgz", sha, "1")), "bad file name"},
      {index_with(release("1.0", "/abs.tgz", sha, "1")), "bad file name"},
      {index_with(release("1.0", "a b.tgz", sha, "1")), "bad file name"},
      {index_with(release("../1.0", "a.tgz", sha, "1")), "bad version"},
      {index_with(release("1.0", "a.tgz", "abc", "1")), "bad sha256"},
      {index_with(release("1.0", "a.tgz", sha, "-1")), "bad size"},
      {index_with(release("1.0", "a.tgz", sha, "\"1\"")), "bad size"},
      {index_with(R"({"version": "1.0", "sha256": ")" + sha + R"(", "size": 1})"), "lacks \"file\""},
  };
  // Only a fragment of each message is checked. Every rejection has to be an InstallError, because
  // other exceptions would escape failure_of.
  for (const auto& c : cases)
    EXPECT_TRUE(contains(failure_of([&] { parse_feed_index(c.text, "p"); }), c.why)) << c.text;
}

TEST(Feed, AddressRules) {
  const struct {
    const char* url;
    bool allowed;
  } feeds[] = {
      {"https://releases.example.com/zantrel", true}, {"http://127.0.0.1:8080/feed", true},
      {"http://127.8.9.10/feed", true},               {"http://[::1]:9000/feed", true},
      {"http://localhost/feed", true},                {"http://releases.example.com/feed", false},
      {"http://10.0.0.1/feed", false},                {"http://127.0.0.1.example.com/feed", false},
      {"ftp://127.0.0.1/feed", false},                {"file:///srv/feed", false},
      {"https://", false},
  };
  // refusal_of_feed_url returns a reason when it refuses and nothing when it allows. HTTPS is
  // allowed for any host. Plain HTTP is allowed only for loopback hosts: the whole IPv4 loopback
  // range, the IPv6 loopback and localhost. A public host, a private address, a name that merely
  // begins with loopback digits, other schemes and an empty host are all refused.
  for (const auto& f : feeds) EXPECT_EQ(!refusal_of_feed_url(f.url).has_value(), f.allowed) << f.url;
  // The Feed constructor applies the same rule and throws on a refused address.
  EXPECT_THROW(Feed("http://releases.example.com/feed"), InstallError);

  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } redirects[] = {
      {"https://a.example/feed/index.json", "https://cdn.example/x.tgz", true},
      {"https://a.example/feed/index.json", "http://cdn.example/x.tgz", false},
      {"https://a.example/feed/index.json", "http://127.0.0.1/x.tgz", false},
      {"http://127.0.0.1/feed/x.tgz", "http://127.0.0.1:99/y.tgz", true},
      {"http://127.0.0.1/feed/x.tgz", "https://cdn.example/x.tgz", true},
      {"http://127.0.0.1/feed/x.tgz", "http://cdn.example/x.tgz", false},
  };
  // A redirect from HTTPS must stay on HTTPS, even when it points to loopback. From a loopback
  // HTTP source, a redirect may go to another loopback port or to HTTPS, but not to plain HTTP on
  // another host.
  for (const auto& r : redirects)
    EXPECT_EQ(!refusal_of_redirect(r.from, r.to).has_value(), r.allowed) << r.from << " -> " << r.to;
  // The file name resolves against the index address. The last segment is dropped and ".." climbs
  // one folder, so /feed/index.json plus ../other/a.tgz gives /other/a.tgz with scheme, host and
  // port kept.
  EXPECT_EQ(resolve_url("http://127.0.0.1:5/feed/index.json", "../other/a.tgz"), "http://127.0.0.1:5/other/a.tgz");
}

// Every host in the shared loopback fixture must be allowed over plain HTTP exactly when the
// fixture marks it as loopback, so the address rule and the fixture have to agree.
TEST(Feed, PlainHttpOnlyToHostsOfTheLoopbackRule) {
  for (const auto& c : loopback_cases()) {
    const std::string url = url_with_host(c.host, "/feed");
    EXPECT_EQ(!refusal_of_feed_url(url).has_value(), c.loopback) << url;
  }
}

TEST(Feed, FetchChecksSizeAndDigestFromFolderAndServer) {
  TempDir dir;
  // The payload is 300000 bytes, so a declared size that is off by one in either direction gives a
  // distinct failure.
  write_file(dir / "payload.bin", std::string(300000, 'p'));
  FeedFolder folder(dir / "feed", "p");
  folder.add("1.0.0", dir / "payload.bin");                                   // true
  // An empty digest argument leaves the true digest in the index, so in these two releases only
  // the declared size is wrong.
  folder.add("1.1.0", dir / "payload.bin", "short.bin", "", 299999);          // size lies (too small)
  folder.add("1.2.0", dir / "payload.bin", "long.bin", "", 300001);           // size lies (too large)
  folder.add("1.3.0", dir / "payload.bin", "digest.bin", std::string(64, 'f'));  // digest lies

  StubServer server;
  serve_folder(server, folder.path(), "/feed");
  // A 302 with a relative Location pointing back at the index, which is only reached if the
  // redirect is resolved against the server.
  server.on("GET", "/moved/index.json", ScriptedResponse{.status = 302, .body = "", .content_type = "text/plain",
                                                         .headers = {{"Location", "/feed/index.json"}}, .delay = {},
                                                         .truncate_after = {}});

  // The same four-release feed is read in three ways: directly from the folder, over loopback
  // HTTP, and through the redirect.
  for (const std::string& location : {folder.path().string(), server.url() + "/feed", server.url() + "/moved"}) {
    SCOPED_TRACE(location);
    const Feed feed(location);
    const FeedIndex index = feed.index("p");
    ASSERT_EQ(index.releases.size(), 4u);
    if (location.find("moved") != std::string::npos) continue;  // the redirect reached the index: enough

    // The file is removed after the good fetch, so the absence check further down reflects only
    // the failed fetches.
    feed.fetch(index.releases[0], dir / "got.bin");
    EXPECT_EQ(read_file(dir / "got.bin"), std::string(300000, 'p'));
    fs::remove(dir / "got.bin");

    // With 299999 declared, the overrun is caught during the transfer, so the message says "got
    // more" without a total. With 300001 declared, the shortfall shows only at the end, so the
    // real count of 300000 is reported.
    const std::string too_long = failure_of([&] { feed.fetch(index.releases[1], dir / "got.bin"); });
    EXPECT_TRUE(contains(too_long, "size mismatch for short.bin: expected 299999 bytes, got more")) << too_long;
    const std::string too_short = failure_of([&] { feed.fetch(index.releases[2], dir / "got.bin"); });
    EXPECT_TRUE(contains(too_short, "expected 300001 bytes, got 300000")) << too_short;
    // The message shows the digest the index promised, which starts with the f's given to the
    // folder.
    const std::string digest = failure_of([&] { feed.fetch(index.releases[3], dir / "got.bin"); });
    EXPECT_TRUE(contains(digest, "checksum mismatch for digest.bin: expected sha256 ffff")) << digest;
    // None of the three failed fetches leaves a partial file at the target path.
    EXPECT_FALSE(fs::exists(dir / "got.bin"));
  }

  // Server faults: a missing file, an answer cut short.
  const Feed remote(server.url() + "/feed");
  // This file was never added to the folder, so the served feed answers with a 404.
  Release missing{"9.0.0", "absent.bin", std::string(64, '0'), 10};
  EXPECT_TRUE(contains(failure_of([&] { remote.fetch(missing, dir / "got.bin"); }), "HTTP 404"));
  // The stub promises 1000 bytes but stops after 100. The failure must come from the transfer
  // itself, not from the size or digest checks that follow it.
  server.on("GET", "/feed/cut.bin", ScriptedResponse{.status = 200, .body = std::string(1000, 'c'),
                                                     .content_type = "application/octet-stream", .headers = {},
                                                     .delay = {}, .truncate_after = 100});
  Release cut{"9.0.0", "cut.bin", sha256_hex(dir / "payload.bin"), 1000};
  EXPECT_TRUE(contains(failure_of([&] { remote.fetch(cut, dir / "got.bin"); }), "could not download cut.bin"));
  EXPECT_FALSE(fs::exists(dir / "got.bin"));
}

// Downloads driven by one loop (net/fetch_loop.h), from stand-ins on
// 127.0.0.1: names are looked up on the loop itself (c-ares), asking a name
// server of the test's own on loopback (so nothing leaves the machine),
// each lookup within its limit, and none of them a thread; a download its
// hook pauses goes on with the same bytes, its pause counted against
// neither its least speed nor its read limit.
#include "net/fetch_loop.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/build_speed.h"
#include "fixtures/http_stub.h"
#include "fixtures/name_server.h"
#include "fixtures/picture_server.h"

using namespace zantrel;
using namespace std::chrono_literals;

namespace {

net::FetchPolicy loopback_allowed() {
  net::FetchPolicy policy;
  policy.allow.push_back(*net::Cidr::parse("127.0.0.1/32"));
  return policy;
}

struct Outcome {
  std::string bytes;
  std::string failure;  // what() of what it failed with
};

// A download's end, as a future.
struct Awaited {
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();

  net::FetchLoop::Ended ended() const {
    return [promise = promise](std::string bytes, std::exception_ptr failure) {
      Outcome o{std::move(bytes), ""};
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        o.failure = e.what();
      }
      promise->set_value(std::move(o));
    };
  }
};

// A stand-in remote server of a JPEG at /car.jpg.
struct Remote {
  testkit::StubServer stub;
  Remote() {
    testkit::ScriptedResponse jpeg;
    jpeg.body = "jpeg";
    stub.on("GET", "/car.jpg", jpeg);
  }
  std::string url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(stub.port()) + "/car.jpg";
  }
};

int threads_of_this_process() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds most = 30s) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A name its name server never answers holds up only its own download:
// another name, looked up meanwhile, and an address literal are downloaded
// at once; the name that hangs fails at its limit as the C library words a
// lookup its name servers did not answer. The loop is the only thread made.
TEST(FetchLoop, AHangingLookupHoldsUpOnlyItsOwnDownloadUntilItsLimit) {
  Remote remote;
  testkit::NameServer names(testkit::NameServer::Names{{"quick.test", {"127.0.0.1"}}});
  net::FetchLoop loop(nullptr, net::NameServers::parse(names.address()), 1s);
  Awaited first;  // (the loop's thread made)
  loop.start(loop.new_id(), remote.url("127.0.0.1"), loopback_allowed(), {}, first.ended());
  ASSERT_EQ(first.future.wait_for(30s), std::future_status::ready);
  const int threads = threads_of_this_process();
  Awaited hanging, named, literal;
  loop.start(loop.new_id(), remote.url("hanging.test"), loopback_allowed(), {}, hanging.ended());
  loop.start(loop.new_id(), remote.url("quick.test"), loopback_allowed(), {}, named.ended());
  loop.start(loop.new_id(), remote.url("127.0.0.1"), loopback_allowed(), {}, literal.ended());
  for (Awaited* quick : {&named, &literal}) {
    ASSERT_EQ(quick->future.wait_for(30s), std::future_status::ready);
    const Outcome o = quick->future.get();
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.bytes, "jpeg");
  }
  ASSERT_EQ(hanging.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hanging.future.get().failure,
            "Could not resolve host: hanging.test (Temporary failure in name resolution)");
  EXPECT_GE(names.asked_about("hanging.test"), 2);  // asked again before it gave up
  EXPECT_EQ(threads_of_this_process(), threads);
  EXPECT_EQ(loop.running(), 0u);
}

// What a caller charges for the lookups of `group`: a count of the holds
// the loop keeps.
net::FetchLoop::Charges counted(const std::string& group, const std::shared_ptr<std::atomic<int>>& holds) {
  net::FetchLoop::Charges c;
  c.group = group;
  c.lookup = [holds] {
    ++*holds;
    return std::shared_ptr<void>(nullptr, [holds](void*) { --*holds; });
  };
  return c;
}

// 2,000 downloads of names that are never answered, looked up at once, take
// no thread and meet no count: a name that resolves is downloaded at once
// meanwhile. Cancelled, they end at once, and so do their lookups (what
// their caller charged for them let go) long before their limit, while a
// lookup of the same client's that is still waited for, and another
// client's, go on to their own limits and end as lookups the name server
// did not answer; then no lookup and no channel is left.
TEST(FetchLoop, ManyLookupsThatHangTakeNoThreadAndCancelledOnesEndWithTheirDownloads) {
  Remote remote;
  testkit::NameServer names(testkit::NameServer::Names{{"quick.test", {"127.0.0.1"}}});
  net::FetchLoop loop(nullptr, net::NameServers::parse(names.address()), 20s);
  Awaited first;
  loop.start(loop.new_id(), remote.url("quick.test"), loopback_allowed(), {}, first.ended());
  ASSERT_EQ(first.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.future.get().bytes, "jpeg");
  const int threads = threads_of_this_process();
  const auto holds = std::make_shared<std::atomic<int>>(0);
  Awaited kept, other;
  loop.start(loop.new_id(), remote.url("kept.test"), loopback_allowed(), {}, kept.ended(), counted("crowd", holds));
  loop.start(loop.new_id(), remote.url("other.test"), loopback_allowed(), {}, other.ended(),
             counted("other", holds));
  constexpr int kHanging = 2000;
  std::vector<Awaited> hanging(kHanging);
  std::vector<net::FetchLoop::Id> ids;
  for (int i = 0; i < kHanging; ++i) {
    ids.push_back(loop.new_id());
    loop.start(ids.back(), remote.url("random-name-" + std::to_string(i) + ".test"), loopback_allowed(), {},
               hanging[i].ended(), counted("crowd", holds));
  }
  ASSERT_TRUE(eventually([&] { return names.asked() >= 2 * (kHanging + 2); })) << names.asked();
  EXPECT_EQ(holds->load(), kHanging + 2);
  Awaited named;
  loop.start(loop.new_id(), remote.url("quick.test"), loopback_allowed(), {}, named.ended(), counted("crowd", holds));
  ASSERT_EQ(named.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(named.future.get().bytes, "jpeg");
  EXPECT_EQ(threads_of_this_process(), threads);
  // Cancelled: ended at once as stopped, and their lookups with them.
  for (const net::FetchLoop::Id id : ids) loop.cancel(id);
  for (Awaited& a : hanging) {
    ASSERT_EQ(a.future.wait_for(30s), std::future_status::ready);
    const Outcome o = a.future.get();
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.bytes, "");
  }
  EXPECT_EQ(loop.running(), 2u);
  // (A client's lookups c-ares holds are at most twice those it waits for:
  // here one each, and one of the first client's nobody waits for.)
  EXPECT_TRUE(eventually([&] { return holds->load() <= 3 && loop.lookups() <= 3; }))
      << holds->load() << " holds, " << loop.lookups() << " lookups";
  EXPECT_EQ(kept.future.wait_for(0s), std::future_status::timeout);
  for (Awaited* waited : {&kept, &other}) {
    ASSERT_EQ(waited->future.wait_for(60s), std::future_status::ready);
    EXPECT_THAT(waited->future.get().failure, ::testing::HasSubstr("(Temporary failure in name resolution)"));
  }
  EXPECT_TRUE(eventually([&] { return holds->load() == 0 && loop.lookups() == 0 && loop.lookup_channels() == 0; }));
}

// What a lookup ends with, as the C library words it, and the guard's
// rule on the addresses found (a refused one is never connected to).
TEST(FetchLoop, LookupsEndAsTheCLibraryWordsThemAndTheirAddressesAreChecked) {
  Remote remote;
  testkit::NameServer names(testkit::NameServer::Names{{"quick.test", {"127.0.0.1"}},
                             {"both.test", {"127.0.0.1", "::1"}},
                             {"empty.test", {}},
                             {"inside.test", {"127.0.0.2"}},
                             {"mixed.test", {"127.0.0.1", "10.1.2.3"}}},
                            true);
  net::FetchLoop loop(nullptr, net::NameServers::parse(names.address()), 5s);
  struct Case {
    const char* host;
    const char* failure;
    const char* bytes;
  };
  const Case cases[] = {
      {"quick.test", "", "jpeg"},
      {"QUICK.Test", "", "jpeg"},
      {"both.test", "URLs pointing to private/internal networks are not allowed", ""},
      {"nowhere.test", "Could not resolve host: nowhere.test (Name or service not known)", ""},
      {"empty.test", "Could not resolve host: empty.test (No address associated with hostname)", ""},
      {"inside.test", "URLs pointing to private/internal networks are not allowed", ""},
      {"mixed.test", "URLs pointing to private/internal networks are not allowed", ""},
      {"localhost", "URLs pointing to private/internal networks are not allowed", ""},
  };
  for (const Case& c : cases) {
    Awaited a;
    loop.start(loop.new_id(), remote.url(c.host), loopback_allowed(), {}, a.ended());
    ASSERT_EQ(a.future.wait_for(30s), std::future_status::ready) << c.host;
    const Outcome o = a.future.get();
    EXPECT_EQ(o.failure, c.failure) << c.host;
    EXPECT_EQ(o.bytes, c.bytes) << c.host;
  }
  EXPECT_EQ(names.asked_about("localhost"), 0);  // refused by its name, before any lookup
  EXPECT_EQ(remote.stub.requests().size(), 2u);
}

// Name servers written as ZANTREL_URL_FETCH_NAME_SERVERS takes them; one
// that is not an address makes every lookup fail naming it, while an
// address literal needs none.
TEST(FetchLoop, NameServersAsWrittenAndAFaultyOneFailsEveryLookup) {
  struct Case {
    const char* text;
    const char* list;  // "" with a fault
  };
  const Case cases[] = {
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {" 127.0.0.1:5353, [::1]:53 192.0.2.53 ::1,", "127.0.0.1:5353,[::1]:53,192.0.2.53:53,[::1]:53"},
      {"", ""},
      {"[::1]", "[::1]:53"},
  };
  for (const Case& c : cases) {
    const net::NameServers s = net::NameServers::parse(c.text);
    EXPECT_FALSE(s.fault) << c.text;
    EXPECT_EQ(s.list, c.list) << c.text;
  }
  for (const char* bad : {"name.server", "127.0.0.1:", "127.0.0.1:70000", "[127.0.0.1]:53", "[::1", "::1]:53",
                          "127.0.0.1:53:53", "10.0.0.0/8"}) {
    const net::NameServers s = net::NameServers::parse(std::string("127.0.0.1, ") + bad);
    ASSERT_TRUE(s.fault) << bad;
    EXPECT_EQ(*s.fault, std::string("ZANTREL_URL_FETCH_NAME_SERVERS: '") + bad +
                            "' is not the address of a name server (ADDRESS or ADDRESS:PORT)");
  }
  Remote remote;
  net::FetchLoop loop(nullptr, net::NameServers::parse("nameserver"));
  Awaited named, literal;
  loop.start(loop.new_id(), remote.url("quick.test"), loopback_allowed(), {}, named.ended());
  loop.start(loop.new_id(), remote.url("127.0.0.1"), loopback_allowed(), {}, literal.ended());
  ASSERT_EQ(named.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(named.future.get().failure,
            "ZANTREL_URL_FETCH_NAME_SERVERS: 'nameserver' is not the address of a name server "
            "(ADDRESS or ADDRESS:PORT)");
  ASSERT_EQ(literal.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(literal.future.get().bytes, "jpeg");
}

// A name's addresses are tried as libcurl's own resolver would have them
// tried: one that refuses is followed by the next at once (in the same
// family, or the other family's), and a name of thousands of addresses
// that all refuse ends at once, a few of them tried. Only the loopback
// addresses of this machine: 127.0.0.1 serves, every other refuses (and
// ::1, the server having no IPv6 socket).
TEST(FetchLoop, AnAddressThatRefusesIsFollowedByTheNextAtOnce) {
  Remote remote;
  std::vector<std::string> refusing;
  for (int i = 0; i < 4000; ++i) refusing.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  testkit::NameServer names(testkit::NameServer::Names{{"three.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
                                                       {"families.test", {"::1", "127.0.0.2", "127.0.0.1"}},
                                                       {"refusing.test", refusing}});
  net::FetchLoop loop(nullptr, net::NameServers::parse(names.address()), 10s);
  net::FetchPolicy policy;
  policy.allow = {*net::Cidr::parse("127.0.0.0/8"), *net::Cidr::parse("::1/128")};
  struct Case {
    const char* host;
    const char* failure;  // what it fails with (a part), "" when it is downloaded
  };
  const Case cases[] = {
      {"three.test", ""},
      {"families.test", ""},
      {"refusing.test", "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    Awaited a;
    const auto start = std::chrono::steady_clock::now();
    loop.start(loop.new_id(), remote.url(c.host), policy, {}, a.ended());
    ASSERT_EQ(a.future.wait_for(60s), std::future_status::ready) << c.host;
    const auto took = std::chrono::steady_clock::now() - start;
    const Outcome o = a.future.get();
    if (*c.failure) {
      EXPECT_THAT(o.failure, ::testing::HasSubstr(c.failure)) << c.host;
    } else {
      EXPECT_EQ(o.failure, "") << c.host;
      EXPECT_EQ(o.bytes, "jpeg") << c.host;
    }
    // (Where each refusal waited for its share of the connect limit, 15 s
    // and more.)
    EXPECT_LT(took, 1s * testkit::kBuildSlowdown) << c.host;
  }
  EXPECT_EQ(remote.stub.requests().size(), 2u);
}

// stop() from a hook never waits for the loop's thread (its own): the
// downloads end as stopped once the hook has returned.
TEST(FetchLoop, AStopFromAHookEndsTheDownloadsOnceTheHookHasReturned) {
  testkit::PictureServer remote(std::string(1 << 20, 'x'), 0);
  net::FetchLoop loop;
  std::atomic<bool> in_hook{false}, ended_in_hook{false};
  net::FetchOptions options;
  options.take_data = [&](std::string_view) {
    in_hook = true;
    loop.stop();
    in_hook = false;
    return http::Take::all;
  };
  Awaited download;
  loop.start(loop.new_id(), remote.url(), loopback_allowed(), options,
             [&, ended = download.ended()](std::string bytes, std::exception_ptr failure) {
               ended_in_hook = in_hook.load();
               ended(std::move(bytes), failure);
             });
  ASSERT_EQ(download.future.wait_for(30s), std::future_status::ready);
  const Outcome o = download.future.get();
  EXPECT_EQ(o.failure, "");
  EXPECT_EQ(o.bytes, "");
  EXPECT_FALSE(ended_in_hook);
}

// The hook leaves the first bytes for later; the loop resumes the download
// 3 s on, past its least-speed window (2 s) and its read limit (2 s): the
// download goes on from the very bytes it paused at and is whole.
TEST(FetchLoop, APausedDownloadGoesOnWithTheSameBytesItsPauseNotCounted) {
  std::string picture(1 << 20, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 + i / 251);
  testkit::PictureServer remote(picture, 0);
  net::FetchLoop loop;
  const net::FetchLoop::Id id = loop.new_id();
  std::string kept;  // the loop's thread's until the download ends
  bool paused = false;
  net::FetchOptions options{.read_timeout = 2s, .total_timeout = 30s, .min_rate = 1024, .rate_window = 2s};
  options.take_data = [&](std::string_view bytes) {
    if (!paused) {
      paused = true;
      loop.after(id, 3s, [&] { loop.resume(id); });
      return http::Take::later;
    }
    kept.append(bytes);
    return http::Take::all;
  };
  Awaited download;
  loop.start(id, remote.url(), loopback_allowed(), options, download.ended());
  ASSERT_EQ(download.future.wait_for(60s), std::future_status::ready);
  const Outcome o = download.future.get();
  EXPECT_EQ(o.failure, "");
  EXPECT_TRUE(paused);
  EXPECT_EQ(kept.size(), picture.size());
  EXPECT_TRUE(kept == picture);
}

}  // namespace

// The answers the records share (Records::shared_answer): one text for every
// caller of a key while the store's file and the records are unchanged, made
// once however many ask at once; made anew after any change (through the
// records, or another connection to the same file), once withdrawn, past its
// longest age, or when its making failed; a few kept, the least recently
// asked for leaving first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_home.h"
#include "server/core/records.h"
#include "server/store/anpr_database.h"
#include "settings/live_settings.h"

namespace zantrel::server::test {
namespace {

using namespace std::chrono_literals;

class SharedAnswers : public ::testing::Test {
 protected:
  void SetUp() override { records_.open_store(file()); }
  std::filesystem::path file() const { return dir_.path() / "store.db"; }

  // The text of `key`, counting the makings in made_.
  std::shared_ptr<const SharedText> ask(const std::string& key,
                                        std::optional<std::chrono::milliseconds> longest = {}) {
    return records_.shared_answer(
        key,
        [this, key] {
          ++made_;
          return key + " #" + std::to_string(made_.load());
        },
        longest);
  }

  testkit::TempDir dir_;
  settings::LiveSettings settings_;
  ServerLog log_;
  Records records_{settings_, log_};
  std::atomic<int> made_{0};
};

TEST_F(SharedAnswers, CallersAtOnceGetOneTextMadeOnce) {
  constexpr int kCallers = 16;
  std::atomic<bool> open{false};
  std::atomic<int> makings{0};
  std::vector<std::shared_ptr<const SharedText>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      got[i] = records_.shared_answer("watchlist", [&] {
        ++makings;
        // Held until the test lets it go: the other callers meanwhile wait
        // for it, or come after it and find it made.
        while (!open) std::this_thread::yield();
        return std::string(100'000, 'w');
      });
    });
  open = true;
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(makings, 1);
  for (const auto& text : got) {
    ASSERT_TRUE(text);
    EXPECT_EQ(text.get(), got.front().get());
  }
  EXPECT_EQ(got.front()->size(), 100'000u);
}

TEST_F(SharedAnswers, AChangedStoreOrWithdrawnTextIsMadeAnew) {
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<const SharedText>&)> change;
  };
  const std::vector<Case> cases = {
      {"an entry added through the records", [&](const auto&) { records_.add_to_watchlist("AB 12", "x"); }},
      {"alerts marked read through the records", [&](const auto&) { records_.mark_alerts_read(); }},
      {"an entry added by another connection to the file",
       [&](const auto&) { store::ANPRDatabase(file()).add_watchlist("CD 34", "y"); }},
      {"the text withdrawn", [](const auto& text) { text->withdraw(); }},
      {"another results folder",
       [&](const auto&) {
         ResultsFolders folders;
         folders.folder = dir_.path();
         records_.set_results(folders);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = ask("watchlist");
    ASSERT_EQ(ask("watchlist").get(), before.get());  // unchanged: the same
    const int made = made_;
    c.change(before);
    const auto after = ask("watchlist");
    EXPECT_NE(after.get(), before.get());
    EXPECT_EQ(made_, made + 1);
    EXPECT_EQ(ask("watchlist").get(), after.get());
  }
}

TEST_F(SharedAnswers, AFailedMakingLetsTheNextCallerMakeIt) {
  EXPECT_THROW(records_.shared_answer("page", []() -> std::string { throw std::runtime_error("no room"); }),
               std::runtime_error);
  const auto text = ask("page");
  EXPECT_EQ(text->view(), "page #1");
  EXPECT_EQ(ask("page").get(), text.get());
}

TEST_F(SharedAnswers, ATextOlderThanItsLongestAgeIsMadeAnew) {
  const auto first = ask("history", 0ms);
  std::this_thread::sleep_for(2ms);  // past its longest age
  EXPECT_NE(ask("history", 0ms).get(), first.get());
  const auto kept = ask("history", 1h);
  EXPECT_EQ(ask("history", 1h).get(), kept.get());
}

TEST_F(SharedAnswers, AFewAreKeptTheLeastRecentlyAskedForLeavingFirst) {
  const auto first = ask("k0");
  for (std::size_t i = 1; i < Records::kSharedAnswers; ++i) ask("k" + std::to_string(i));
  ASSERT_EQ(ask("k0").get(), first.get());  // asked for again: now the most recent
  const auto second = ask("k1");
  ask("k-new");  // one too many: k2, asked for least recently, goes
  EXPECT_EQ(ask("k0").get(), first.get());
  EXPECT_EQ(ask("k1").get(), second.get());
  const int made = made_;
  ask("k2");
  EXPECT_EQ(made_, made + 1);
}

}  // namespace
}  // namespace zantrel::server::test

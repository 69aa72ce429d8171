// What the records tell an answer will take before it is made (Records'
// *_size, from the store's figures of the read): for stores of many
// shapes, at least what is made of the rows (their values and twice their
// indented text: the text, and the text as it grows and is copied) and not
// far above it; never more rows than the read gives. The history's answers
// (a page, a search, a detection) tell theirs to their charge as they are
// made, with their watchlist marks (which may outweigh the rows many
// times, and are written straight into the text): at least the most the
// heap held for the answer while it was made, and, where the marks make
// the answer, within 1.5 times it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_append.h"
#include "common/json_cost.h"
#include "fixtures/temp_home.h"
#include "server/core/records.h"
#include "server/store/anpr_database.h"
#include "settings/live_settings.h"

// The heap this program's C++ code holds, and the most it held since the
// last reset (HeapPeak): every operator new and delete counted by the
// allocator's size of its block.
namespace {
std::atomic<long> g_heap_in_use{0};
std::atomic<long> g_heap_peak{0};

void* counted_new(std::size_t n) {
  void* block = std::malloc(n == 0 ? 1 : n);
  if (!block) throw std::bad_alloc();
  const long now = g_heap_in_use.fetch_add(static_cast<long>(malloc_usable_size(block))) +
                   static_cast<long>(malloc_usable_size(block));
  long peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}
void counted_delete(void* block) noexcept {
  if (!block) return;
  g_heap_in_use.fetch_sub(static_cast<long>(malloc_usable_size(block)));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* block) noexcept { counted_delete(block); }
void operator delete[](void* block) noexcept { counted_delete(block); }
void operator delete(void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { counted_delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { counted_delete(block); }

namespace zantrel::server::test {
namespace {

// The most the heap held beyond what it held when this began, up to now.
class HeapPeak {
 public:
  HeapPeak() : before_(g_heap_in_use.load()) { g_heap_peak.store(before_); }
  long took() const { return g_heap_peak.load() - before_; }

 private:
  const long before_;
};

// A store's shape: detections, and what each of them holds.
struct Shape {
  const char* name;
  int detections;
  int plates;           // per detection
  bool vehicles;        // vehicle attributes for each plate
  bool images;          // saved pictures: image addresses and one crop per plate
  std::size_t texts;    // the length of plate texts, watchlist and alert labels
  int watchlist;        // entries
  int marking = 0;      // more entries, each matching every plate (a mark on each)
  char label = 'l';     // the character of their labels (a control character is written escaped)
};

class AnswerSizes : public ::testing::Test {
 protected:
  void fill(const Shape& shape) {
    const std::filesystem::path file = dir_ / (std::string(shape.name) + ".db");
    db_ = std::make_shared<store::ANPRDatabase>(file);
    const Json vehicle = {{"mmc_make", "Volkswagen"},  {"mmc_model", "Golf Variant"}, {"mmc_color", "silver"},
                          {"mmc_type", "estate"},      {"mmc_plate_nation", "D"},     {"mmc_vehicle_side", "rear"}};
    for (int i = 0; i < shape.detections; ++i) {
      store::NewDetection d;
      Json per_plate = Json::array();
      d.detection_confidences = Json::array();
      for (int p = 0; p < shape.plates; ++p) {
        d.plates.push_back(std::string(shape.texts, 'K') + std::to_string(i) + "X" + std::to_string(p));
        d.confidences.push_back(0.91 + 0.01 * p);
        d.detection_confidences.push_back(0.5 + 0.01 * p);
        d.bboxes.push_back(Json::array({100 + 40 * p, 200, 140 + 40 * p, 230}));
        per_plate.push_back(vehicle);
      }
      d.processing_time = 0.25;
      d.detector_time = 0.125;
      d.ocr_time = 0.0625;
      if (shape.vehicles) d.mmc_data = Json{{"per_plate", std::move(per_plate)}};
      if (shape.plates > 0 && i % 2 == 0)
        d.alerts.push_back({.plate = d.plates[0], .label = std::string(shape.texts, 'L'), .confidence = 0.9});
      const int64_t id = db_->store_detection(d).id;
      if (shape.images)
        db_->update_image_paths(id, std::to_string(id) + "_full.jpg", std::to_string(id) + "_thumb.jpg");
    }
    for (int w = 0; w < shape.watchlist; ++w)
      db_->add_watchlist(std::string(shape.texts, 'P') + std::to_string(w), std::string(shape.texts, 'l'));
    // "X" is in every plate text.
    for (int w = 0; w < shape.marking; ++w) db_->add_watchlist("X", std::string(shape.texts, shape.label));
    db_.reset();
    records_.open_store(file);
    ResultsFolders folders;
    folders.folder = dir_ / "results";
    records_.set_results(folders);
  }

  testkit::TempDir dir_;
  settings::LiveSettings settings_;
  ServerLog log_;
  Records records_{settings_, log_};
  std::shared_ptr<store::ANPRDatabase> db_;
};

// What is made of `rows`: their values, and their indented text twice.
std::size_t made_of(const std::vector<Json>& rows) {
  Json list = Json::array();
  for (const Json& row : rows) list.push_back(row);
  return json_footprint(list) + 2 * dump_pretty(list).size();
}

const Shape kShapes[] = {
    {"NoPlates", 120, 0, false, false, 3, 0},
    {"OnePlateWithPictures", 120, 1, true, true, 6, 50},
    {"FourPlatesWithVehicles", 120, 4, true, false, 6, 100},
    {"EightPlatesEverything", 80, 8, true, true, 6, 300},
    {"ThirtyPlatesLongTexts", 30, 30, true, true, 60, 100},
    {"LongLabels", 30, 2, false, false, 200, 500},
    // Rows that carry many more watchlist marks than their own texts.
    {"MarkedByAThousandEntries", 20, 3, false, false, 6, 0, 1000},
    {"MarkedWithLongLabels", 30, 2, true, true, 200, 100, 300},
    {"MarkedWithControlLabels", 20, 2, false, false, 60, 0, 200, '\x01'},
    {"OneMarkEach", 120, 4, true, true, 6, 50, 1},
};

// A history read as its charge is told of it (Records::Charge), in all and
// for its marks, and the most the heap held while it was made.
struct Told {
  std::size_t all = 0;
  std::size_t marks = 0;
  long took = 0;
  std::string text;
};
Told told_of(const std::function<std::string(const Records::Charge&)>& read) {
  Told told;
  const HeapPeak peak;
  told.text = read([&told](std::size_t bytes, Records::AnswerPart part) {
    told.all += bytes;
    if (part == Records::AnswerPart::marks) told.marks += bytes;
  });
  told.took = peak.took();
  return told;
}

TEST_F(AnswerSizes, CoverWhatIsMadeOfTheRowsAndStayNearIt) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    fill(shape);
    struct Read {
      const char* what;
      std::function<std::size_t()> size;
      std::function<std::vector<Json>()> rows;
    };
    const Read reads[] = {
        {"stored rows", [&] { return records_.agent_history_size(1000); }, [&] { return records_.agent_history(1000).rows; }},
        {"watchlist", [&] { return records_.watchlist_size(); }, [&] { return records_.watchlist(); }},
        {"alerts", [&] { return records_.alerts_size(500); }, [&] { return records_.alerts(500); }},
        {"chart", [&] { return records_.chart_size(24); }, [&] { return records_.chart(24).hourly; }},
    };
    for (const Read& read : reads) {
      const std::vector<Json> rows = read.rows();
      if (rows.empty()) continue;
      const std::size_t made = made_of(rows), size = read.size();
      EXPECT_GE(size, made) << read.what << ": " << rows.size() << " rows";
      EXPECT_LE(size, 2 * made + 8192) << read.what << ": " << rows.size() << " rows";
    }
    // The history's answers, in both forms.
    const HistoryFilters search{.query = "1", .limit = 1000};
    for (const AnswerForm form : {AnswerForm::indented, AnswerForm::compact}) {
      struct HistoryRead {
        const char* what;
        std::function<std::string(const Records::Charge&)> text;
      };
      const HistoryRead history[] = {
          {"history page", [&](const Records::Charge& c) { return records_.history_page(1000, 0, form, c).text; }},
          {"later page", [&](const Records::Charge& c) { return records_.history_page(50, 20, form, c).text; }},
          {"search", [&](const Records::Charge& c) { return records_.search(search, form, c).text; }},
          {"detection", [&](const Records::Charge& c) { return records_.detection(7, form, c).value_or(""); }},
      };
      for (const HistoryRead& read : history) {
        const Told told = told_of(read.text);
        if (told.text.size() <= 2) continue;  // no rows
        const auto all = static_cast<long>(told.all);
        const std::string what = std::string(read.what) + (form == AnswerForm::indented ? ", indented" : ", compact") +
                                 ": told " + std::to_string(told.all) + " (marks " + std::to_string(told.marks) +
                                 "), the heap took " + std::to_string(told.took);
        EXPECT_LE(all, 2 * told.took + 8192) << what;
        if (told.marks > told.all / 2) {
          // Marks that make the answer: what it took, and not half again.
          EXPECT_GE(all, told.took) << what;
          EXPECT_LE(static_cast<double>(all), 1.5 * static_cast<double>(told.took)) << what;
        } else if (told.marks <= told.all / 10) {
          // Rows that make it: their values and twice their indented text,
          // as for the other reads.
          const Json value = parse_json(told.text);
          EXPECT_GE(told.all, made_of(value.is_array() ? value.get<std::vector<Json>>() : std::vector<Json>{value}))
              << what;
        }
      }
    }
    // An export's first page: the figure of its rows and then that of its
    // marks (the first of each plate text) cover what the page took, its
    // rows as values and its text (here each row indented whole).
    std::size_t marks = 0;
    const auto pages = records_.export_history(0, [](const std::vector<Json>& rows, bool, std::string& out) {
      for (const Json& row : rows) out += dump_pretty(row);
    });
    pages->read_first([&marks](std::size_t bytes) { marks = bytes; });
    EXPECT_GE(pages->first_size() + marks, pages->next_room()) << "export";
  }
}

// The rows a read gives after its offset and filters, not those it may ask
// for: a page past the end, or a search that finds one detection, is told
// as what it finds.
TEST_F(AnswerSizes, CountOnlyTheRowsTheReadGives) {
  fill({"Small", 10, 4, true, false, 6, 0});
  const auto page = [this](int64_t limit, int64_t offset) {
    return told_of([&](const Records::Charge& c) {
             return records_.history_page(limit, offset, AnswerForm::indented, c).text;
           }).all;
  };
  const auto found = [this](const std::string& query) {
    return told_of([&](const Records::Charge& c) {
             return records_.search({.query = query, .limit = 1000}, AnswerForm::indented, c).text;
           }).all;
  };
  const auto detection = [this](int64_t id) {
    return told_of([&](const Records::Charge& c) {
             return records_.detection(id, AnswerForm::indented, c).value_or("");
           }).all;
  };
  EXPECT_EQ(page(1000, 0), page(10, 0));
  EXPECT_EQ(page(1000, 7), page(3, 7));
  // A list of no rows: "[]", and nothing beyond the rows to tell.
  EXPECT_EQ(page(1000, 10), 0u);
  EXPECT_EQ(found("nowhere"), 0u);
  EXPECT_EQ(detection(11), 0u);
  // One row, in a list or alone.
  EXPECT_NEAR(static_cast<double>(found("KKKKKK7X")), static_cast<double>(detection(8)), 64);
  EXPECT_EQ(records_.alerts_size(500), records_.alerts_size(5));
  EXPECT_LT(records_.watchlist_size(), 1024u);
  Records none(settings_, log_);
  EXPECT_THROW(none.history_page(10, 0, AnswerForm::indented), StoreNotOpen);
}

// json_footprint counts what the heap hands out for a tree (mallinfo2: the
// blocks in use, the mapped ones too), within a few percent.
TEST(JsonFootprint, CountsWhatTheHeapTookForTheTree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the heap that mallinfo2 counts";
#endif
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  const std::function<Json()> trees[] = {
      [] {
        Json rows = Json::array();
        for (int i = 0; i < 5000; ++i)
          rows.push_back({{"id", i}, {"plate", "AB" + std::to_string(i)}, {"label", std::string(40, 'x')},
                          {"detection_confidences", {0.5, 0.25, 0.125}}, {"ok", true}});
        return rows;
      },
      [] { return parse_json(R"({"per_plate": [)" + std::string(20000, ' ') + R"(]})"); },
      [] {
        Json deep = Json::array();
        for (int i = 0; i < 20000; ++i) deep.push_back(Json::array({i, i + 1, std::string(i % 50, 'y')}));
        return Json{{"boxes", std::move(deep)}};
      },
  };
  for (const auto& make : trees) {
    const long before = in_use();
    const Json tree = make();
    const long took = in_use() - before;
    const auto counted = static_cast<long>(json_footprint(tree));
    EXPECT_NEAR(counted, took, took / 20 + 512) << dump_compact(tree).substr(0, 80);
  }
}

}  // namespace
}  // namespace zantrel::server::test

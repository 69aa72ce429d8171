// JSON compact writer and reader against nlohmann's own dump/parse on a
// 10,000-row history-like document (rows of 14 keys with nested lists), and
// YAML loading of one mapping of N keys against one list of N items (the
// mapping should cost about what the list costs, at every N).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/json.h"
#include "common/yaml.h"

using zantrel::Json;

namespace {

// Builds the 10,000-row document once, on first call, from a fixed seed, so every benchmark and
// every run reads the same rows; the static local is set up only once even if benchmarks call it
// from several threads.
const Json& history() {
  static const Json doc = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> px(0, 1920);
    Json rows = Json::array();
    for (int i = 0; i < 10000; ++i) {
      // Rows cycle through one, two and three plates; for example row i = 4 gives 4 % 3 = 1, so 2
      // plates.
      int plates = 1 + i % 3;
      Json texts = Json::array(), confs = Json::array(), boxes = Json::array(), dets = Json::array();
      Json per_plate = Json::array();
      for (int p = 0; p < plates; ++p) {
        // Only the second plate of a row gets the fixed non-ASCII text, so rows with one plate
        // stay pure ASCII; the others read "AB" plus a number from 1000 to 9999, e.g. i = 2, p = 0
        // gives (14 + 0) % 9000 = 14, so "AB1014".
        texts.push_back(p == 1 ? "\xec\x84\x9c\xec\x9a\xb8" "12\xea\xb0\x80" "3456" : "AB" + std::to_string(1000 + (i * 7 + p) % 9000));
        // Truncating to int keeps confidences as whole numbers from 0 to 99, mixing integers with
        // the float fields.
        confs.push_back(static_cast<int>(unit(rng) * 100));
        boxes.push_back(Json::array({px(rng), px(rng), px(rng), px(rng)}));
        dets.push_back(unit(rng));
        per_plate.push_back({{"mmc_make", "Hyundai"}, {"mmc_make_conf", 0.93}, {"mmc_color", "white"},
                             {"mmc_color_conf", unit(rng)}});
      }
      Json row = Json::object();
      row["id"] = i + 1;
      row["timestamp"] = "2026-01-02T10:11:12." + std::to_string(100000 + i);
      row["plates"] = std::move(texts);
      row["confidences"] = std::move(confs);
      row["bboxes"] = std::move(boxes);
      row["processing_time"] = unit(rng);
      row["detector_time"] = unit(rng) / 10;
      row["ocr_time"] = unit(rng) / 100;
      row["success"] = true;
      row["image_path"] = std::to_string(i + 1) + "_full.jpg";
      row["thumb_path"] = nullptr;
      // Nested object built from initializer lists, giving each row two levels of objects below
      // it.
      row["mmc_data"] = {{"meta", {{"mmc_request_sec", unit(rng)}, {"mmc_daily_limit", 1000}}},
                         {"per_plate", std::move(per_plate)}};
      row["detection_confidences"] = std::move(dets);
      row["region"] = "kr";
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  return doc;
}

void BM_DumpCompact(benchmark::State& state) {
  const Json& doc = history();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = zantrel::dump_compact(doc);
    // Summing each string's size lets SetBytesProcessed report throughput in bytes written per
    // second.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  const Json& doc = history();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump(-1, ' ', true);  // ASCII escapes, like the compact form
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ParseJson(benchmark::State& state) {
  // The input comes from the project's own writer, and the nlohmann parse benchmark uses the same
  // call, so both parsers read identical bytes.
  const std::string text = zantrel::dump_compact(history());
  for (auto _ : state) {
    Json v = zantrel::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  // The text never changes, so bytes read is iterations times its size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = zantrel::dump_compact(history());
  for (auto _ : state) {
    Json v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// "k0: 0\nk1: 1\n..." or "- 0\n- 1\n...".
void yaml_load_bench(benchmark::State& state, bool mapping) {
  std::string text;
  // Text is built before the timed loop, so only yaml_load is measured; N = 3 as a mapping gives
  // "k0: 0\nk1: 1\nk2: 2\n".
  for (int64_t i = 0; i < state.range(0); ++i)
    text += (mapping ? "k" + std::to_string(i) + ": " : std::string("- ")) + std::to_string(i) + "\n";
  for (auto _ : state) {
    Json v = zantrel::yaml_load(text);
    benchmark::DoNotOptimize(v);
  }
  // One item per key or list entry, so the mapping and list rates compare directly at each N.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_YamlMapping(benchmark::State& state) { yaml_load_bench(state, true); }
void BM_YamlList(benchmark::State& state) { yaml_load_bench(state, false); }

}  // namespace

// The same three sizes for both forms show whether mapping cost grows faster than list cost as N
// rises.
BENCHMARK(BM_YamlMapping)->Arg(25000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlList)->Arg(25000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

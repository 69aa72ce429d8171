// The pretty-printing of JSON answers on a 1 MB answer (a history page of
// about 1,500 rows): the layer's own JSON answers are written once in the
// asked-for form (indented or compact); handler-written JSON text is parsed
// and written again. Also the whole request over loopback, indented
// against ?pretty=false.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/json.h"
#include "fixtures/engine_options.h"
#include "net/http_client.h"
#include "server/http/pretty_json.h"
#include "server/http/server.h"

using zantrel::Json;
namespace web = zantrel::web;

namespace {

Json history_page(std::size_t target_bytes) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Json rows = Json::array();
  for (int i = 0; zantrel::dump_answer_compact(rows).size() < target_bytes; ++i) {
    for (int k = 0; k < 100; ++k, ++i) {
      Json row = Json::object();
      row["id"] = i + 1;
      row["timestamp"] = "2026-01-02T10:11:12." + std::to_string(100000 + i);
      row["plates"] = Json::array({"AB" + std::to_string(1000 + i % 9000), "\xec\x84\x9c\xec\x9a\xb8" "12"});
      row["confidences"] = Json::array({unit(rng) * 100, unit(rng) * 100});
      row["bboxes"] = Json::array({Json::array({10, 20, 200, 80}), Json::array({300, 40, 420, 90})});
      row["processing_time"] = unit(rng);
      row["detector_time"] = unit(rng) / 10;
      row["ocr_time"] = unit(rng) / 100;
      row["client_ip"] = "127.0.0.1";
      row["image_url"] = "/api/images/" + std::to_string(i + 1) + "_full.jpg";
      row["thumb_url"] = "/api/images/" + std::to_string(i + 1) + "_thumb.jpg";
      row["mmc_make"] = "Hyundai";
      row["mmc_color"] = "white";
      row["watchlist"] = nullptr;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

const Json& page() {
  static const Json doc = history_page(1 << 20);
  return doc;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(zantrel::dump_answer_compact(page()).size()));
}

// Handlers' JSON values, written once.
void BM_ValueCompact(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();  // the handler's value is built outside the layer
    web::Response r = web::Response::json(page());
    state.ResumeTiming();
    web::PrettyJSONMiddleware::finish(r, false);
    benchmark::DoNotOptimize(r.body.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_ValueCompact)->Unit(benchmark::kMillisecond);

void BM_ValueIndented(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();  // the handler's value is built outside the layer
    web::Response r = web::Response::json(page());
    state.ResumeTiming();
    web::PrettyJSONMiddleware::finish(r, true);
    benchmark::DoNotOptimize(r.body.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_ValueIndented)->Unit(benchmark::kMillisecond);

// Handler-written JSON text: parsed and written again when indented.
void BM_TextIndented(benchmark::State& state) {
  const std::string text = zantrel::dump_answer_compact(page());
  for (auto _ : state) {
    web::Response r = web::Response::json_text(text);
    web::PrettyJSONMiddleware::finish(r, true);
    benchmark::DoNotOptimize(r.body.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_TextIndented)->Unit(benchmark::kMillisecond);

// The whole request on 127.0.0.1, indented (arg 1) or compact (arg 0).
void BM_LoopbackRequest(benchmark::State& state) {
  web::RouteTable routes;
  routes.add({.method = "GET", .path = "/api/history", .name = "history",
              .handler = [](const web::Request&) { return web::Response::json(page()); }});
  web::ServerOptions o = zantrel::testkit::engine_options();
  o.docs = false;
  web::Server server(std::move(routes), o);
  server.start();
  zantrel::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/history" +
            (state.range(0) ? "" : "?pretty=false");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = zantrel::http::send(req);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  server.stop();
}
BENCHMARK(BM_LoopbackRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

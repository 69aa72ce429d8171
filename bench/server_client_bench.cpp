// The console's REST client on a 5 MiB image: building the upload body
// (boundary check included), and one whole upload to a loopback stand-in
// that parses the form and answers a recognition reply.
// Goals: body < 10 ms, upload < 50 ms. For reference, the floor: the same
// bytes posted as a plain body to the same stand-in.
#include <benchmark/benchmark.h>

#include <random>

#include "cli/server_client.h"
#include "fixtures/http_stub.h"
#include "net/http_client.h"

using namespace zantrel;

namespace {

const std::string& image_bytes() {
  static const std::string bytes = [] {
    std::string b(5 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : b) c = static_cast<char>(random());
    return b;
  }();
  return bytes;
}

void BM_UploadBody5MiB(benchmark::State& state) {
  const cli::Fields data{{"region", "kr"}};
  const cli::Files files{{"image", cli::FileEntry{"car.jpg", image_bytes(), "image/jpeg"}}};
  for (auto _ : state) {
    const std::string boundary = cli::choose_boundary(data, files);
    std::string body = cli::multipart_body(boundary, data, files);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image_bytes().size()));
}
BENCHMARK(BM_UploadBody5MiB)->Unit(benchmark::kMillisecond);

void BM_UploadToLoopbackStub(benchmark::State& state) {
  testkit::StubServer stub;
  stub.on("POST", "/api/anpr",
          testkit::ScriptedResponse{
              .body = R"({"success": true, "processing_sec": 0.1, "results": [{"plate_text": "AB12", "confidence": 97}]})",
              .content_type = "application/json"});
  const std::string url = stub.url() + "/api/anpr";
  for (auto _ : state) {
    cli::ApiRequest upload;
    upload.files.emplace_back("image", cli::FileEntry{"car.jpg", image_bytes(), "image/jpeg"});
    upload.data.emplace_back("region", "kr");
    benchmark::DoNotOptimize(cli::server_api(url, std::move(upload)));
    state.PauseTiming();
    stub.clear_requests();  // the stand-in keeps every request it saw
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image_bytes().size()));
}
BENCHMARK(BM_UploadToLoopbackStub)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainPostToLoopbackStub(benchmark::State& state) {
  testkit::StubServer stub;
  stub.on("POST", "/raw", testkit::ScriptedResponse{.body = "{}", .content_type = "application/json"});
  http::Request request;
  request.method = "POST";
  request.url = stub.url() + "/raw";
  request.headers = {{"Content-Type", "application/octet-stream"}};
  for (auto _ : state) {
    request.body = image_bytes();
    benchmark::DoNotOptimize(http::send(request));
    state.PauseTiming();
    stub.clear_requests();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainPostToLoopbackStub)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

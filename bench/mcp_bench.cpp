// The MCP transport's cost per call: tools/call detect_plate on /mcp against
// POST /api/anpr/base64 with the same picture (the test kit's 1280x720 car
// picture with two plates, as base64), on the za-anpr-server program
// (bench_server.h) at 127.0.0.1 with the generation-16 fixture models and 8 recognition
// workers. Each client opens its own MCP session once and then calls the
// tool in a loop; REST clients post the same base64 text. Every call is a
// new connection (libcurl), on both routes.
//
//   1. transport alone, 1 client: tools/call list_regions carrying the
//      picture's base64 as an argument against POST
//      /api/history/batch-delete carrying it too (read, parsed as JSON and
//      answered 400): the same body, no recognition;
//   2. recognition, 8 clients on one route at a time (the routes take
//      turns, twice): requests per second, mean, p50 and p99 latency;
//   3. recognition, paired: every client alternates the two routes call by
//      call (which goes first alternates too), so both see the same machine
//      at the same moment; for 1 client and for 8.
// Paired figures give the MCP route's extra time per call as the median
// (and mean) of the differences within each pair (goal: under 1 ms). On a
// shared machine they are the ones to read: separate runs drift by more
// than the difference.
//
//   bench_mcp [seconds per run, default 6]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "common/base64.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string base_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// What a client sends again and again, and whether an answer is the right one.
struct Route {
  const char* name;
  // Prepares one client (an MCP session); returns the request it repeats.
  std::function<http::Request(int port)> prepare;
  std::function<bool(const http::Response&)> ok;
};

Route rest_route(const char* name, const std::string& target, std::string body,
                 std::function<bool(const http::Response&)> ok) {
  return Route{name,
               [target, body = std::move(body)](int port) {
                 http::Request r;
                 r.method = "POST";
                 r.url = base_url(port) + target;
                 r.headers = {{"Content-Type", "application/json"}};
                 r.body = body;
                 r.read_timeout = std::chrono::seconds(120);
                 return r;
               },
               std::move(ok)};
}

Route mcp_route(const char* name, const std::string& tool, const Json& arguments,
                std::function<bool(const http::Response&)> ok) {
  const std::string body = dump_compact(Json{{"jsonrpc", "2.0"},
                                             {"id", 1},
                                             {"method", "tools/call"},
                                             {"params", {{"name", tool}, {"arguments", arguments}}}});
  return Route{name,
               [body](int port) {
                 // A session of its own: initialize, then the initialized notification.
                 http::Request r;
                 r.method = "POST";
                 r.url = base_url(port) + "/mcp";
                 r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
                 r.body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
                 const http::Response opened = http::send(r);
                 r.headers.emplace_back("Mcp-Session-Id", opened.header("mcp-session-id"));
                 r.headers.emplace_back("MCP-Protocol-Version", "2025-06-18");
                 r.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
                 http::send(r);
                 r.body = body;
                 r.read_timeout = std::chrono::seconds(120);
                 return r;
               },
               std::move(ok)};
}

double timed(const Route& route, const http::Request& request, std::atomic<long>& failures) {
  const auto t = Clock::now();
  try {
    if (!route.ok(http::send(request))) ++failures;
  } catch (const std::exception&) {
    ++failures;
  }
  return ms_between(t, Clock::now());
}

struct Figures {
  double rate = 0, mean = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

// `clients` clients on one route for `seconds`.
Figures load(int port, const Route& route, int clients, double seconds) {
  std::vector<http::Request> requests;
  for (int c = 0; c < clients; ++c) requests.push_back(route.prepare(port));
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!stop.load()) latencies[c].push_back(timed(route, requests[c], failures));
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = ms_between(start, Clock::now()) / 1000.0;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  f.rate = all.size() / elapsed;
  f.mean = std::accumulate(all.begin(), all.end(), 0.0) / all.size();
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

struct Paired {
  double rest_mean = 0, mcp_mean = 0, median_diff = 0, mean_diff = 0;
  std::size_t pairs = 0;
  long failures = 0;
};

// Every client alternates the two routes; differences within each pair.
Paired paired(int port, const Route& rest, const Route& mcp, int clients, double seconds) {
  std::vector<std::pair<http::Request, http::Request>> requests;
  for (int c = 0; c < clients; ++c) requests.emplace_back(rest.prepare(port), mcp.prepare(port));
  std::vector<std::vector<std::pair<double, double>>> times(clients);
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (std::size_t i = c; !stop.load(); ++i) {
        double a, b;
        if (i % 2 == 0) {
          a = timed(rest, requests[c].first, failures);
          b = timed(mcp, requests[c].second, failures);
        } else {
          b = timed(mcp, requests[c].second, failures);
          a = timed(rest, requests[c].first, failures);
        }
        times[c].emplace_back(a, b);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Paired p;
  p.failures = failures;
  std::vector<double> diffs;
  for (const auto& list : times) {
    for (const auto& [a, b] : list) {
      p.rest_mean += a;
      p.mcp_mean += b;
      diffs.push_back(b - a);
    }
  }
  p.pairs = diffs.size();
  if (diffs.empty()) return p;
  p.rest_mean /= diffs.size();
  p.mcp_mean /= diffs.size();
  p.mean_diff = p.mcp_mean - p.rest_mean;
  std::sort(diffs.begin(), diffs.end());
  p.median_diff = diffs[diffs.size() / 2];
  return p;
}

void print_paired(FILE* out, const char* what, const Paired& p) {
  std::fprintf(out, "  %-26s %7zu  %9.2f  %8.2f  %+15.2f  %+5.2f  %8ld\n", what, p.pairs, p.rest_mean, p.mcp_mean,
               p.median_diff, p.mean_diff, p.failures);
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  FILE* report = stdout;

  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  bench::BenchServer server(8);
  if (!server.up()) {
    std::fprintf(report, "the server did not start with its models\n");
    return 1;
  }
  std::fprintf(report, "the server's set-up (za-anpr-server --print-setup):\n%s", server.setup().c_str());
  const int port = server.port();
  const std::string picture = testkit::car_picture_png();
  const std::string b64 = base64_encode(picture);

  auto plates_read = [](const char* success) {
    return [success](const http::Response& a) {
      return a.status == 200 && a.body.find(success) != std::string::npos && a.body.find("AB12") != std::string::npos;
    };
  };
  const Route rest = rest_route("POST /api/anpr/base64", "/api/anpr/base64?pretty=false",
                                dump_compact(Json{{"image", b64}}), plates_read("\"success\":true"));
  const Route mcp = mcp_route("tools/call detect_plate", "detect_plate", Json{{"image_base64", b64}},
                              plates_read("\"isError\":false"));
  const Route rest_body = rest_route("POST batch-delete", "/api/history/batch-delete?pretty=false",
                                     dump_compact(Json{{"ids", Json::array()}, {"image", b64}}),
                                     [](const http::Response& a) { return a.status == 400; });
  const Route mcp_body = mcp_route("tools/call list_regions", "list_regions", Json{{"image", b64}},
                                   [](const http::Response& a) {
                                     return a.status == 200 && a.body.find("major_regions") != std::string::npos;
                                   });

  std::fprintf(report,
               "MCP against REST: %zu-byte PNG (%zu base64), 8 recognition workers, %u cores, %.0f s per run\n",
               picture.size(), b64.size(), std::thread::hardware_concurrency(), seconds);
  load(port, rest, 8, 1.0);  // warm-up
  load(port, mcp, 8, 1.0);

  std::fprintf(report, "\n1. transport alone, paired    pairs  REST mean  MCP mean  MCP-REST median   mean  failures\n");
  print_paired(report, "same body, 1 client", paired(port, rest_body, mcp_body, 1, seconds));

  std::fprintf(report, "\n2. recognition, 8 clients      requests/s  mean ms   p50 ms   p99 ms  failures\n");
  for (int round = 0; round < 2; ++round) {
    for (const Route* route : {&rest, &mcp}) {
      const Figures f = load(port, *route, 8, seconds);
      std::fprintf(report, "  %-26s %10.1f %8.2f %8.2f %8.2f %9ld\n", route->name, f.rate, f.mean, f.p50, f.p99,
                   f.failures);
      std::fflush(report);
    }
  }

  std::fprintf(report, "\n3. recognition, paired         pairs  REST mean  MCP mean  MCP-REST median   mean  failures\n");
  print_paired(report, "1 client", paired(port, rest, mcp, 1, 2 * seconds));
  print_paired(report, "8 clients", paired(port, rest, mcp, 8, 2 * seconds));
  std::fprintf(report, "  (ms per call; goal: MCP-REST < 1 ms)\n");

  std::fflush(report);
  std::_Exit(0);
}

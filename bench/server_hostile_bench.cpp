// The za-anpr-server program (bench_server.h: started by the bench on
// 127.0.0.1, 4 recognition workers, the fixture models) under two kinds of trouble:
//   - models switched (PUT /api/models: the fixture recogniser, a scripted
//     one served as "int8", and a misspelt name, in turn) while 16 clients recognise without pause:
//     recognitions refused meanwhile (goal 0);
//   - a batch of 20 decoy TIFFs (228 bytes each, claiming 13000 x 13000 RGB,
//     one deflate strip cut at 100 bytes) whose client hangs up 2 s after
//     sending it: how long the next ordinary recognition takes (goal < 1 s)
//     against one on the idle server, and the peak resident memory above
//     idle;
//   - fair shares, with the default settings, while GET /api/health is
//     probed from 127.0.0.1 every 200 ms (goal: every probe answered within
//     1 s): one address trickling 8 bodies that declare 64 MiB each, a byte
//     every 2 s, while three others upload 1 MiB bodies (refused: goal 0);
//     then 20 addresses x 64 connections (idle, slow heads, event streams
//     never read) against the cap of 1,024.
//
//   bench_server_hostile [seconds of switching, default 10]
//
// The figures go to standard output; the server's log goes nowhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/loopback_client.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;
constexpr int kWorkers = 4;
constexpr int kDecoys = 20;
const std::string kBoundary = "bench-boundary";
FILE* out = stdout;  // the figures

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TIFF claiming width x height RGB, 8 bits a sample, one deflate strip
// for the whole picture, of which only the first `strip` bytes are there
// (the start of a real deflate stream of black rows).
std::string decoy_tiff(uint32_t width, uint32_t height, std::size_t strip) {
  testkit::TiffSpec spec;
  spec.width = width;
  spec.height = height;
  spec.compression = 8;
  // Only the first `strip` bytes of the deflated zeros become the single strip. At 13000 x 13000
  // RGB the whole picture would decode to 13000 * 13000 * 3 = 507,000,000 bytes (about 483.5 MiB),
  // while the decoy file stays a few hundred bytes.
  spec.pieces = {testkit::deflated(std::string(1 << 20, '\0')).substr(0, strip)};
  return testkit::tiff_file(spec);
}

// Builds one multipart body with every file under the same field name, each part ending in CRLF,
// then the closing delimiter. For one file that gives
// "--bench-boundary\r\n...\r\n\r\n<content>\r\n--bench-boundary--\r\n".
std::string form(const char* field, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, content] : files)
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

// POST /api/anpr of `body`; the answer's status, or 0 when none came.
int recognise(int port, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr?pretty=false";
  r.body = body;
  r.headers = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
  // The read timeout is long, so a recognition held up by a model switch is still waited for. Only
  // a failed exchange or a wait past 300 s counts as no answer.
  r.read_timeout = std::chrono::seconds(300);
  try {
    // Any exception, such as a refused connect or a timeout, becomes status 0, which callers count
    // as not answered 200.
    return http::send(r).status;
  } catch (const std::exception&) {
    return 0;
  }
}

int switch_models(int port, const std::string& ocr_model) {
  http::Request r;
  r.method = "PUT";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/models";
  // The body is, for example, {"ocr_model":"int8"}.
  r.body = dump_compact(Json{{"ocr_model", ocr_model}});
  r.headers = {{"Content-Type", "application/json"}};
  r.read_timeout = std::chrono::seconds(300);
  // Unlike recognise, there is no try here, so an exception from http::send leaves this function
  // and its caller.
  return http::send(r).status;
}

void model_switch_under_load(int port, const std::string& upload, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // Each client recognises back to back until `stop` is set. The lambda captures by reference,
    // which holds because every thread is joined before this function returns.
    clients.emplace_back([&] {
      while (!stop) (recognise(port, upload) == 200 ? answered : refused)++;
    });
  }
  // The name comes from i % 3: i = 0 gives int8, 1 gives fp32, 2 gives fp23, 3 gives int8 again.
  const char* const names[] = {"int8", "fp32", "fp23"};  // the last one misspelt
  int switched = 0, failed = 0, unexpected = 0;
  const auto start = Clock::now();
  // The deadline is checked only between switches, so the last switch can run past `seconds`.
  for (int i = 0; seconds_since(start) < seconds; ++i) {
    const std::string name = names[i % 3];
    const int status = switch_models(port, name);
    (status == 200 ? switched : failed)++;
    // Counts a 200 for the misspelt name, or a non-200 for a real one.
    if ((status == 200) != (name != "fp23")) ++unexpected;
  }
  // Elapsed time is taken before `stop`, so it covers the switching alone and not the joins.
  const double elapsed = seconds_since(start);
  stop = true;
  for (auto& c : clients) c.join();
  std::fprintf(out, "model switch under %d clients, %.1f s: %d switches, %d failed loads (misspelt name)%s; "
              "%ld recognitions answered, %ld refused (goal 0)\n",
              kClients, elapsed, switched, failed, unexpected ? " -- UNEXPECTED OUTCOMES" : "", answered.load(),
              refused.load());
  // Leaves the server on fp32 for the later phases; the status is ignored.
  switch_models(port, "fp32");
}

// Sends `request` on a connection of its own and hangs up after `stay`.
bool send_and_leave(int port, const std::string& request, std::chrono::milliseconds stay) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If connect fails, the send loop is skipped, but the sleep and close still happen and false is
  // returned.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t at = 0; sent && at < request.size();) {
    // MSG_NOSIGNAL turns a reset by the server into an error return instead of a SIGPIPE that
    // would end the bench.
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    sent = n > 0;
    at += sent ? static_cast<std::size_t>(n) : 0;
  }
  // Holds the connection open for `stay` without reading any answer, so the hang-up comes only
  // after the server has had the whole batch for that long.
  std::this_thread::sleep_for(stay);
  ::close(fd);
  return sent;
}

void decoys_left_behind(const bench::BenchServer& server, const std::string& upload) {
  const int port = server.port();
  const std::string decoy = decoy_tiff(13000, 13000, 100);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kDecoys; ++i) files.emplace_back("decoy" + std::to_string(i) + ".tif", decoy);
  const std::string body = form("images", files);
  // The request is written by hand with an exact Content-Length so it can be sent on a raw socket
  // and abandoned.
  const std::string request = "POST /api/anpr/batch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                              "boundary=" + kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  std::vector<double> idle;
  // Five recognitions on the idle server; their median is the baseline printed beside the
  // recognition that follows the decoys.
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    if (recognise(port, upload) != 200) std::fprintf(out, "decoys: a recognition on the idle server failed\n");
    idle.push_back(seconds_since(t));
  }
  // Resident memory is read before the peak is reset, so the peak printed afterwards is measured
  // from this idle point.
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  // This blocks for 2 s, so the timed recognition below starts only after the decoy client has
  // hung up.
  if (!send_and_leave(port, request, std::chrono::seconds(2))) std::fprintf(out, "decoys: the batch was not sent\n");
  const auto t = Clock::now();
  const int status = recognise(port, upload);
  const double next = seconds_since(t);
  // Waits one more second before reading the peak, so growth that happens after the recognition
  // returns is still caught.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long peak_kib = server.peak_rss_kib();
  std::fprintf(out, "%d decoy TIFFs of %zu bytes (%zu bytes of batch), client gone after 2 s: the next recognition "
              "took %.3f s (status %d; goal < 1 s), against %.3f s on the idle server (median of 5); peak "
              "resident memory %.1f MiB above idle\n",
              kDecoys, decoy.size(), request.size(), next, status, bench::median(idle),
              static_cast<double>(peak_kib - idle_kib) / 1024);
}

bool send_all(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    // A zero or negative send ends the loop with false, so partial sends are retried and errors
    // are not.
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// What the server sent on `fd` within `limit` (until it closed, or `enough`
// bytes).
std::string read_some(int fd, std::chrono::milliseconds limit, std::size_t enough = 1) {
  std::string got;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (got.size() < enough) {
    // The poll timeout is recomputed from the fixed deadline each pass. The function returns after
    // `enough` bytes, at the deadline, or when recv reports close or error; the default of 1
    // returns at the first bytes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error goes back to the deadline check above instead of calling recv.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

int status_of(const std::string& answer) {
  // "HTTP/1.1 503 Service Unavailable" gives atoi("503 ...") = 503. Anything without that prefix,
  // including an empty string, gives 0.
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Only the request head; the callers send the body or its start separately.
std::string base64_post(std::size_t length) {
  return "POST /api/anpr/base64?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

void trickled_bodies(int port) {
  // 64 MiB is 67,108,864 bytes and 1 MiB is 1,048,576 bytes.
  constexpr std::size_t kDeclared = std::size_t{64} << 20;
  constexpr std::size_t kUpload = std::size_t{1} << 20;
  // The prober checks health for as long as this object lives; its summary is read at the end.
  bench::HealthProber prober(port);
  std::vector<int> trickling;
  int refused_at_once = 0;
  for (int i = 0; i < 8; ++i) {
    const int fd = testkit::connect_from(port, "127.0.0.2");
    // Only the head and the opening of the JSON are sent. A 503 within 300 ms marks a connection
    // refused at once; the others join the trickle.
    send_all(fd, base64_post(kDeclared) + "{\"image\": \"");
    if (status_of(read_some(fd, std::chrono::milliseconds(300))) == 503) {
      ++refused_at_once;
      ::close(fd);
    } else {
      trickling.push_back(fd);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> uploads{0}, uploads_refused{0};
  std::vector<std::thread> uploaders;
  // `{"image": "` is 11 bytes and `"}` is 2, so subtracting 13 makes the body exactly kUpload =
  // 1,048,576 bytes.
  std::string upload = "{\"image\": \"" + std::string(kUpload - 13, 'A') + "\"}";
  for (int a = 3; a <= 5; ++a) {
    uploaders.emplace_back([&, a] {
      while (!stop) {
        const int fd = testkit::connect_from(port, "127.0.0." + std::to_string(a));
        send_all(fd, base64_post(upload.size()) + upload);
        // No answer within 30 s gives status 0, which is counted among those not answered 200.
        const int status = status_of(read_some(fd, std::chrono::seconds(30)));
        ::close(fd);
        ++uploads;
        if (status != 200) ++uploads_refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  const auto start = Clock::now();
  std::vector<double> dropped_after(trickling.size(), 0);
  int timed_out = 0;
  // Stops after 30 s, or as soon as every trickling connection has been answered 408.
  while (seconds_since(start) < 30 && timed_out < static_cast<int>(trickling.size())) {
    for (std::size_t i = 0; i < trickling.size(); ++i) {
      // A non-zero time marks a connection that has already answered, so no more bytes go to it.
      if (dropped_after[i] > 0) continue;
      send_all(trickling[i], "A");
      // A 10 ms read catches any answer. Any answer marks the connection as dropped, but only a
      // 408 counts as timed out.
      const std::string got = read_some(trickling[i], std::chrono::milliseconds(10));
      if (!got.empty()) {
        dropped_after[i] = seconds_since(start);
        timed_out += status_of(got) == 408;
      }
    }
    // This pause sets the trickle rate of one byte every 2 s per connection.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  stop = true;
  for (auto& t : uploaders) t.join();
  for (int fd : trickling) ::close(fd);
  std::fprintf(out,
               "8 bodies declaring 64 MiB from one address, a byte every 2 s: %d answered 503 at once, %d 408 after "
               "%.0f s; 1 MiB uploads from 3 other addresses meanwhile: %d, %d not answered 200 (goal 0); %s\n",
               refused_at_once, timed_out, dropped_after.empty() ? 0.0 : *std::max_element(dropped_after.begin(), dropped_after.end()),
               uploads.load(), uploads_refused.load(), prober.summary().c_str());
}

void crowded_server(int port) {
  // 20 addresses x 64 connections is 1,280 connections, above the cap of 1,024.
  constexpr int kAddresses = 20, kEach = 64;
  std::vector<int> idle, slow, events;
  int streams = 0, refused = 0;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < kEach; ++i) {
      const int fd = testkit::connect_from(port, from);
      // A failed connect is skipped, so the groups can end up smaller than planned.
      if (fd < 0) continue;
      // For i = 0..63, i % 3 splits each address into 22 idle, 21 slow and 21 event connections,
      // which is 440, 420 and 420 in all.
      if (i % 3 == 0) idle.push_back(fd);
      // A slow head is a request line with no blank line after it, so the request never completes.
      if (i % 3 == 1) slow.push_back(fd), send_all(fd, "GET /api/health HTTP/1.1\r\n");
      if (i % 3 == 2) events.push_back(fd), send_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
  }
  bench::HealthProber prober(port);
  const auto start = Clock::now();
  while (seconds_since(start) < 8) {
    // One more header line per second keeps each slow head arriving without ever finishing it.
    for (int fd : slow) send_all(fd, "X-Slow: 1\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The summary is taken before any connection is closed, so it covers the fully crowded server.
  const std::string summary = prober.summary();
  for (int fd : events) {
    char head[12];
    // "HTTP/1.1 200" is exactly 12 bytes. A non-blocking read that returns less, or nothing yet,
    // counts as neither 200 nor 503.
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_DONTWAIT);
    const int status = n == sizeof head ? status_of(std::string(head, sizeof head)) : 0;
    streams += status == 200;
    refused += status == 503;
  }
  for (auto* group : {&idle, &slow, &events})
    for (int fd : *group) ::close(fd);
  std::fprintf(out, "%d addresses x %d connections (idle, slow heads, event streams never read: %d streams "
               "answered 200, %d 503): %s\n",
               kAddresses, kEach, streams, refused, summary.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives atof 0, and then the switching loop runs no switch at all.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  std::fprintf(out, "server with %d recognition workers on 127.0.0.1, %u cores, load average %s\n", kWorkers,
              std::thread::hardware_concurrency(), bench::load_average().c_str());
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  // A second recogniser to switch to (a scripted one).
  testkit::RecogniserConfig config;
  config.vocab = testkit::scripted_vocab();
  testkit::serve_recogniser(service, 16, "int8",
                            testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                               testkit::scripted_plate_scores()),
                            config.text());
  bench::BenchServer server(kWorkers);
  // Exits with status 1 when the server did not come up with its models.
  if (!server.up()) {
    std::fprintf(stderr, "the server did not start with its models\n");
    return 1;
  }
  std::fprintf(out, "the server's set-up (za-anpr-server --print-setup):\n%s", server.setup().c_str());
  // The single-picture upload is built once and reused by the switching phase and the decoy phase.
  const std::string upload = form("image", {{"car.png", testkit::car_picture_png()}});
  model_switch_under_load(server.port(), upload, seconds);
  // Flushing after each phase makes its figures appear before the next, longer phase begins.
  std::fflush(out);
  decoys_left_behind(server, upload);
  std::fflush(out);
  trickled_bodies(server.port());
  std::fflush(out);
  crowded_server(server.port());
  std::fprintf(out, "load average after: %s\n", bench::load_average().c_str());
  std::fflush(out);
  return 0;
}

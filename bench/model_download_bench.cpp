// Model download throughput and memory: a 200 MB file served on 127.0.0.1 by a
// child process, fetched through the model cache and by `curl -o` in the same
// run, alternating. Reports MB/s for both and the download's peak resident
// memory above the process's baseline.
//
//   bench_model_download [size_mb=200] [rounds=3]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "models/anpr_models.h"

namespace fs = std::filesystem;

using zantrel::bench::reset_peak_rss;
using zantrel::bench::status_kib;

namespace {

// Serves the file at /models/<name> for GET and HEAD until killed.
[[noreturn]] void serve(const fs::path& file, const std::string& name, int port_pipe) {
  // Runs only in the forked child; the parent learns the port through the pipe and stops the
  // server with SIGTERM.
  httplib::Server server;
  const auto size = fs::file_size(file);
  server.Get("/models/" + name, [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
    // Each request opens its own stream, held by a shared_ptr that the provider lambda copies,
    // because the provider keeps being called after this handler has returned.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    // With the length known up front, httplib calls the provider repeatedly with growing offsets
    // until size bytes are sent; each call sends at most one 64 KiB buffer and leaves the rest to
    // the next call.
    res.set_content_provider(size, "application/octet-stream",
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               // One scratch buffer per server thread, kept across calls and
                               // requests.
                               static thread_local std::vector<char> buf(1 << 16);
                               in->seekg(static_cast<std::streamoff>(offset));
                               const size_t n = std::min(length, buf.size());
                               in->read(buf.data(), static_cast<std::streamsize>(n));
                               // gcount() is less than n only when the read hits the end of the
                               // file.
                               sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               return true;
                             });
  });
  // The system picks a free loopback port; bind_to_any_port returns -1 on failure, which the
  // parent rejects with its port <= 0 check.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  // Blocks until the parent kills the child; _exit skips the static destructors and stdio buffers
  // inherited from the parent.
  server.listen_after_bind();
  _exit(0);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long size_mb = argc > 1 ? std::atol(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string name = "zantrel_anpr_d_v16_bench.dat";

  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char templ[] = "/tmp/zantrel-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path work = templ;
  const fs::path served = work / "served.bin";
  {
    std::ofstream out(served, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The block is 1 MiB, so size_mb counts MiB: 200 gives 209,715,200 bytes and mb = 200.0.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < size_mb; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const double mb = static_cast<double>(fs::file_size(served)) / 1048576.0;

  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    serve(served, name, fds[1]);
  }
  // The parent keeps only the read end and blocks until the child writes its port.
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  close(fds[0]);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/models/";

  // HOME points into the work folder, so anything the model cache derives from it stays under the
  // folder that remove_all deletes at the end.
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("ZANTREL_MODEL_BASE_URL", base.c_str(), 1);
  setenv("ZANTREL_VERBOSE", "0", 1);
  unsetenv("ZANTREL_ANPR_SKIP_UPDATE");
  const fs::path cached = fs::path(zantrel::models::get_data_dir()) / name;
  const std::string curl_cmd = "curl -s -S -o " + (work / "curl.bin").string() + " " + base + name;

  // The progress line goes to /dev/null while measuring; the report to stderr.
  const int saved_stdout = dup(STDOUT_FILENO);
  std::vector<double> ours, theirs;
  long peak_above_kib = 0;
  for (int r = 0; r < rounds; ++r) {
    // Deleting the cached copy makes every round fetch the whole file.
    fs::remove(cached);
    // Flushing before each dup2 keeps earlier output on the real stdout and the download's
    // progress output in /dev/null.
    fflush(stdout);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), STDOUT_FILENO);
    const long baseline = status_kib("VmRSS:");
    // After this reset, VmHWM reports the peak since the reset. A baseline of 12,000 KiB and a
    // peak of 76,000 KiB give 64,000 KiB, printed as 62.5 MB.
    reset_peak_rss();
    auto t0 = std::chrono::steady_clock::now();
    const std::string path = zantrel::models::internal_download_file(name);
    const double s_ours = seconds_since(t0);
    const long peak = status_kib("VmHWM:");
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    std::fclose(null);
    if (path.empty() || fs::file_size(path) != fs::file_size(served)) {
      std::fprintf(stderr, "download failed\n");
      kill(child, SIGTERM);
      return 1;
    }
    // Reports the worst round, not the median.
    peak_above_kib = std::max(peak_above_kib, peak - baseline);
    ours.push_back(mb / s_ours);

    fs::remove(work / "curl.bin");
    t0 = std::chrono::steady_clock::now();
    if (std::system(curl_cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      kill(child, SIGTERM);
      return 1;
    }
    // curl's time includes starting the shell that std::system runs.
    theirs.push_back(mb / seconds_since(t0));
    std::fprintf(stderr, "round %d: model cache %.1f MB/s, curl -o %.1f MB/s, peak RSS above baseline %.1f MB\n", r + 1,
                 ours.back(), theirs.back(), static_cast<double>(peak - baseline) / 1024.0);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  fs::remove_all(work);

  // Takes a copy to sort. For an even count it picks the upper middle: with 4 rounds it returns
  // index 2, the third smallest.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // A ratio above 1 means the model cache downloaded faster than curl.
  const double a = median(ours), b = median(theirs);
  std::fprintf(stderr,
               "%.0f MB file, %d rounds (medians): model cache %.1f MB/s, curl -o %.1f MB/s, ratio %.2f; "
               "peak RSS above baseline %.1f MB\n",
               mb, rounds, a, b, a / b, static_cast<double>(peak_above_kib) / 1024.0);
  return 0;
}

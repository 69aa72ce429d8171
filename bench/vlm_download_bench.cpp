// On-device model files: throughput and memory of a hub download through
// _resolve_file (temporary name, length check, rename) and of _sha256 over
// the result. The hub is a loopback server in this process that generates
// the file's bytes as it sends them. `curl -o` fetches the same file in the
// same run for comparison. Reports MB/s (MiB per second) and the peak
// resident memory above the baseline taken just before each step.
//
//   bench_vlm_download [size_mib=512] [rounds=3]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/process.h"
#include "vehicle_attributes/local/model_files.h"

namespace fs = std::filesystem;
namespace local = zantrel::mmc_local;

using zantrel::bench::reset_peak_rss;
using zantrel::bench::status_kib;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs fn; returns (seconds, peak RSS above the baseline in MiB).
template <class Fn>
std::pair<double, double> measure(Fn&& fn) {
  const long baseline = status_kib("VmRSS:");
  reset_peak_rss();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double s = seconds_since(t0);
  return {s, static_cast<double>(status_kib("VmHWM:") - baseline) / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long size_mib = argc > 1 ? std::atol(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t total = static_cast<std::size_t>(size_mib) << 20;
  const std::string file(local::kLlmFile);
  const std::string route = "/" + std::string(local::kHfRepo) + "/resolve/" + std::string(local::kHfRev) + "/" + file;

  char templ[] = "/tmp/zantrel-vlm-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path work = templ;

  // The hub: every byte is generated from one block, nothing is held per request.
  static std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  httplib::Server hub;
  hub.Get(route, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t at = offset % block.size();
                               const size_t n = std::min(length, block.size() - at);
                               sink.write(block.data() + at, n);
                               return true;
                             });
  });
  const int port = hub.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { hub.listen_after_bind(); });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);

  setenv("HOME", (work / "home").c_str(), 1);
  setenv("HF_ENDPOINT", endpoint.c_str(), 1);
  setenv("ZANTREL_VLM_HF_MIRROR", "", 1);
  unsetenv("ZANTREL_VLM_STORAGE_URL");
  unsetenv("ZANTREL_VLM_DEV_DIR");
  const fs::path target = local::model_dir() / file;
  const double mib = static_cast<double>(total) / 1048576.0;

  std::vector<double> ours, curl, digest;
  double peak_download = 0, peak_digest = 0;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(target);
    std::string path;
    const auto [s_dl, p_dl] = measure([&] { path = local::_resolve_file(file, std::nullopt, std::nullopt, true); });
    if (fs::file_size(path) != total) {
      std::fprintf(stderr, "download failed\n");
      return 1;
    }
    std::string hex;
    const auto [s_sha, p_sha] = measure([&] { hex = local::_sha256(path); });

    fs::remove(work / "curl.bin");
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = zantrel::process::run({"curl", "-s", "-S", "-o", (work / "curl.bin").string(), endpoint + route});
    const double s_curl = seconds_since(t0);
    if (!result.status.success()) {
      std::fprintf(stderr, "curl failed: %s\n", result.err.c_str());
      return 1;
    }

    ours.push_back(mib / s_dl);
    curl.push_back(mib / s_curl);
    digest.push_back(mib / s_sha);
    peak_download = std::max(peak_download, p_dl);
    peak_digest = std::max(peak_digest, p_sha);
    std::fprintf(stderr,
                 "round %d: hub download %.1f MB/s (peak +%.1f MiB), curl -o %.1f MB/s, _sha256 %.1f MB/s "
                 "(peak +%.1f MiB) %s\n",
                 r + 1, ours.back(), p_dl, curl.back(), digest.back(), p_sha, hex.substr(0, 12).c_str());
  }
  hub.stop();
  serving.join();
  fs::remove_all(work);

  std::fprintf(stderr,
               "%.0f MiB file, %d rounds (medians): hub download %.1f MB/s, curl -o %.1f MB/s, _sha256 %.1f MB/s; "
               "peak RSS above baseline: download %.1f MiB, digest %.1f MiB\n",
               mib, rounds, median(ours), median(curl), median(digest), peak_download, peak_digest);
  const bool ok = median(ours) >= 200 && median(digest) >= 200 && peak_download < 32 && peak_digest < 32;
  std::fprintf(stderr, "goals (>= 200 MB/s, < 32 MiB over baseline): %s\n", ok ? "met" : "NOT met");
  return 0;
}

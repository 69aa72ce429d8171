// Installing a release from a loopback feed with za-anpr-pkg, beside
// `curl | tar xz` of the same archive in the same run: wall time and peak
// memory (largest resident set of the process tree).
//
//   bench_pkg_install [size_mb ...]      default: 50
//
// The release is the build's own archive (run `ninja package` first) with an
// incompressible filler added to reach the size. Each side runs 5 times,
// alternating; the medians are printed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/process.h"
#include "fixtures/http_stub.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;

namespace {

// max_rss_kb comes from ru_maxrss, which Linux reports in kilobytes.
struct Measure {
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs argv in a child of a fresh copy of this program, so that the peak
// memory of the child's tree is its own.
Measure measure(const std::vector<std::string>& argv, const process::EnvChanges& env) {
  // A fresh process is needed because getrusage(RUSAGE_CHILDREN) keeps the largest value over all
  // children a process has ever waited for, so measuring from this process would carry over
  // earlier runs.
  std::vector<std::string> wrapped{fs::read_symlink("/proc/self/exe").string(), "--measure"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  process::RunOptions options;
  options.env = env;
  const auto r = process::run(wrapped, options);
  Measure m;
  // The child's stdout must parse as "seconds kilobytes"; a failure or an unreadable line ends the
  // whole benchmark.
  if (!r.status.success() || std::sscanf(r.out.c_str(), "%lf %ld", &m.seconds, &m.max_rss_kb) != 2) {
    std::fprintf(stderr, "failed: %s\n%s%s\n", argv.front().c_str(), r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  return m;
}

int measure_main(int argc, char** argv) {
  // argv[1] is "--measure"; everything after it is the command to time.
  const std::vector<std::string> args(argv + 2, argv + argc);
  const auto start = std::chrono::steady_clock::now();
  process::Options quiet;
  // The command's stdout is discarded, so the printf below is the only line the parent parses.
  quiet.out = process::Stream::null();
  const auto status = process::spawn(args, quiet).wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  // ru_maxrss is the largest resident set among the waited-for descendants, not their sum. For sh
  // -c "curl | tar" it is the biggest of sh, curl and tar.
  getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("%.4f %ld\n", seconds, usage.ru_maxrss);
  return status.success() ? 0 : 1;
}

// With the 5 runs used here it returns index 2, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_size(int size_mb, const fs::path& pkg) {
  TempDir work("zantrel-bench");
  const fs::path tree = work / "tree";
  fs::create_directories(tree);
  auto check = [](const process::RunResult& r, const char* what) {
    if (!r.status.success()) {
      std::fprintf(stderr, "%s failed: %s\n", what, r.err.c_str());
      std::exit(1);
    }
  };
  process::RunOptions in_tree;
  in_tree.cwd = tree;
  check(process::run({"tar", "xzf", built_release_archive().string()}, in_tree), "unpacking the release");
  // The first entry of the unpacked tree is taken as the release's top folder and is repacked by
  // that name.
  const std::string top = fs::directory_iterator(tree)->path().filename().string();
  const auto base = fs::file_size(built_release_archive());
  // Decimal megabytes are compared with the built archive's size. Filler is written in whole
  // 524,288-byte blocks until it covers target - base: for 50 MB and an 8,000,000-byte base, that
  // is 81 blocks, or 42,467,328 bytes.
  const std::uint64_t target = static_cast<std::uint64_t>(size_mb) * 1000 * 1000;
  if (target > base) {
    fs::create_directories(tree / top / "share");
    std::ofstream filler(tree / top / "share" / "filler.bin", std::ios::binary);
    // The fixed seed makes the filler identical on every run, and random bytes do not shrink under
    // gzip.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t written = 0; written < target - base; written += block.size() * 8) {
      for (auto& x : block) x = random();
      filler.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  FeedFolder feed(work / "feed", "zantrel-anpr");
  const fs::path archive = work / "release.tar.gz";
  check(process::run({"tar", "czf", archive.string(), top}, in_tree), "packing the release");
  feed.add("1.0.0", archive, "release.tar.gz");
  StubServer server;
  serve_folder(server, feed.path(), "/feed");
  const std::string url = server.url() + "/feed";

  std::vector<double> ours_t, ours_m, curl_t, curl_m;
  // Each iteration runs one of each, so drift over time falls on both sides alike.
  for (int i = 0; i < 5; ++i) {
    const fs::path prefix = work / ("prefix" + std::to_string(i));
    // A fresh prefix per run means no install can find an earlier one.
    const Measure a = measure({pkg.string(), "install", "--prefix", prefix.string(), "zantrel-anpr"},
                              {{"ZANTREL_RELEASE_FEED", url}});
    const fs::path dest = work / ("curl" + std::to_string(i));
    fs::create_directories(dest);
    // The shell reports the pipeline's exit status as tar's.
    const Measure b = measure({"sh", "-c", "curl -sf '" + url + "/release.tar.gz' | tar xz -C '" + dest.string() + "'"}, {});
    ours_t.push_back(a.seconds);
    ours_m.push_back(static_cast<double>(a.max_rss_kb));
    curl_t.push_back(b.seconds);
    curl_m.push_back(static_cast<double>(b.max_rss_kb));
    fs::remove_all(prefix);
    fs::remove_all(dest);
  }
  // Archive size is shown in decimal MB; the peaks are ru_maxrss kilobytes divided by 1024.
  std::printf("release %.1f MB: za-anpr-pkg install %.3f s, %.1f MB peak | curl | tar xz %.3f s, %.1f MB peak | "
              "time ratio %.2f\n",
              static_cast<double>(fs::file_size(archive)) / 1e6, median(ours_t), median(ours_m) / 1024,
              median(curl_t), median(curl_m) / 1024, median(ours_t) / median(curl_t));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--measure") return measure_main(argc, argv);
  // za-anpr-pkg is expected in the same folder as this binary.
  const fs::path pkg = fs::read_symlink("/proc/self/exe").parent_path() / "za-anpr-pkg";
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes.push_back(50);
  for (int size : sizes) run_size(size, pkg);
}

#pragma once
// What the on-device client's tests share: the provisioning environment
// (local_env.h) with both model files in place, the fake llama-server as the
// program, short stop waits, and process checks.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "fixtures/fake_llama.h"
#include "fixtures/temp_home.h"
#include "local_env.h"
#include "vehicle_attributes/local/mmc_local.h"
#include "vehicle_attributes/local/model_files.h"

namespace zantrel::mmc_local::test {

struct OwningEnv : LocalEnv {
  testkit::TempDir work{"zantrel-mmc-local"};
  // A fake that outlives a crashed test ends by itself.
  testkit::ScopedEnv lifetime{testkit::fake_llama::kLifetimeSeconds, std::string("60")};
  testkit::ScopedEnv record_env{testkit::fake_llama::kRecord, (work / "record.json").string()};
  std::filesystem::path llm = model_dir() / std::string(kLlmFile);
  std::filesystem::path mmproj = model_dir() / std::string(kMmprojFile);

  OwningEnv() {
    testkit::write_file(llm, "llm");
    testkit::write_file(mmproj, "mmproj");
  }

  // The fake as the program; close() waits 2 s after SIGTERM.
  static MmcLocalOptions options() {
    return {.server_bin = testkit::fake_llama_server_path().string(), .term_wait = 2.0};
  }

  // What the fake wrote at its start.
  Json record() const { return parse_json(testkit::read_file(work / "record.json")); }
};

// The process has ended (gone, or a zombie its adopter has not reaped yet);
// waits up to 5 s for it.
inline bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zantrel::mmc_local::test

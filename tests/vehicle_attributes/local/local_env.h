#pragma once
// The environment every on-device provisioning test runs in: a temporary
// HOME, an empty PATH folder of the test's own, and every outside address
// pointing at a closed loopback port (so nothing can reach a real service
// even when a test forgets to script one). Tests replace single variables
// with their own ScopedEnv.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"

namespace zantrel::mmc_local::test {

inline std::string closed_url() { return "http://127.0.0.1:" + std::to_string(testkit::StubServer::closed_port()); }

struct LocalEnv {
  testkit::TempHome home;
  testkit::TempDir tools{"zantrel-path"};
  testkit::ScopedEnv path{"PATH", tools.path().string()};
  testkit::ScopedEnv hf{"HF_ENDPOINT", closed_url()};
  testkit::ScopedEnv mirror{"ZANTREL_VLM_HF_MIRROR", closed_url()};
  testkit::ScopedEnv storage{"ZANTREL_VLM_STORAGE_URL", std::nullopt};
  testkit::ScopedEnv dev{"ZANTREL_VLM_DEV_DIR", std::nullopt};
  testkit::ScopedEnv server{"ZANTREL_LLAMA_SERVER", std::nullopt};
  testkit::ScopedEnv api{"ZANTREL_LLAMA_RELEASE_API", closed_url()};
  testkit::ScopedEnv downloads{"ZANTREL_LLAMA_DOWNLOAD_BASE", closed_url()};
  testkit::ScopedEnv source{"ZANTREL_LLAMA_SOURCE_BUILD", std::nullopt};
};

// A shell script with the given body, made executable.
inline std::filesystem::path script(const std::filesystem::path& path, const std::string& body) {
  testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Every entry under a folder, as paths relative to it, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zantrel::mmc_local::test

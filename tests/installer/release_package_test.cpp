// The release archive unpacked anywhere: its programs report its VERSION and
// read plates with the libraries and the ONNX Runtime it carries.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/process.h"
#include "common/version.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "models/anpr_models.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;

namespace {

// Runs argv in cwd with standard input from Stream::null(). The caller's env changes are applied
// first, and then ZANTREL_ORT_LIBRARY and LD_LIBRARY_PATH are set to std::nullopt, so no caller
// can supply them and the programs must find their libraries through the release's own layout.
process::RunResult run_in(const fs::path& cwd, const std::vector<std::string>& argv, process::EnvChanges env = {}) {
  process::RunOptions options;
  options.cwd = cwd;
  options.env = std::move(env);
  options.env["ZANTREL_ORT_LIBRARY"] = std::nullopt;
  options.env["LD_LIBRARY_PATH"] = std::nullopt;
  options.in = process::Stream::null();
  return process::run(argv, options);
}

}  // namespace

TEST(ReleasePackage, UnpackedAnywhereItRunsFromItsOwnFolder) {
  TempHome home;
  ModelService service;
  serve_v16_pipeline_models(service);
  models::download_anpr_detector_v16_model("640p_fp32");
  models::download_anpr_ocr_v16_model("fp32");

  TempDir dir;
  const auto untar = run_in(dir.path(), {"tar", "xzf", built_release_archive().string()});
  ASSERT_TRUE(untar.status.success()) << untar.err;
  // The unpacked folder is the archive's file name with its last 7 characters dropped, the length
  // of ".tar.gz". For example, "name-1.0.tar.gz" yields "name-1.0".
  const fs::path root = dir / built_release_archive().filename().string().substr(
                                  0, built_release_archive().filename().string().size() - 7);
  for (const char* file : {"bin/za-anpr", "bin/za-anpr-pkg", "lib/libzantrel_common.so", "lib/libonnxruntime.so.1"})
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  EXPECT_EQ(read_file(root / "VERSION"), std::string(package_version()) + "\n");
  // The bundled ONNX Runtime must be byte-for-byte the runtime library the build carries, compared
  // by SHA-256.
  EXPECT_EQ(sha256_hex(root / "lib/libonnxruntime.so.1"), sha256_hex(bundled_runtime_library()));

  // VERSION is rewritten after unpacking, so both version lines below can only match if the
  // programs read this file when they run.
  write_file(root / "VERSION", "7.7.7-test\n");
  EXPECT_EQ(run_in(dir.path(), {(root / "bin/za-anpr").string(), "--version"}).out, "Zantrel ANPR CLI v7.7.7-test\n");
  EXPECT_EQ(run_in(dir.path(), {(root / "bin/za-anpr-pkg").string(), "--version"}).out, "za-anpr-pkg 7.7.7-test\n");

  // Reading plates: every library, ONNX Runtime and the TIFF module included,
  // comes from the release, and reading loads neither the server stack nor
  // the archive libraries.
  const std::string car = car_picture_png();
  write_file(dir / "car.jpg", imaging::encode_jpeg(imaging::decode(car), 95));
  write_file(dir / "car.tif", imaging::encode_bgr(imaging::decode_bgr(car), ".tif", 95));
  // LD_DEBUG=libs makes the dynamic loader write its library activity to standard error, including
  // the "calling init: <path>" lines parsed below.
  const auto read = run_in(dir.path(), {(root / "bin/za-anpr").string(), "read", "car.jpg", "car.tif"},
                           {{"LD_DEBUG", "libs"}});
  // The loader log is long, so only its last 3000 characters are shown on failure.
  ASSERT_TRUE(read.status.success()) << read.out << read.err.substr(read.err.size() > 3000 ? read.err.size() - 3000 : 0);
  for (const char* file : {"car.jpg", "car.tif"})
    EXPECT_NE(read.out.find(std::string(file) + ": 2 plates: AB12 (1.00), AB12 (1.00)\n"), std::string::npos) << read.out;
  std::istringstream log(read.err);
  std::set<std::string> ours;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    // 14 is the length of "calling init: ", so library is the full path that follows it.
    const std::string library = line.substr(at + 14);
    const std::string name = fs::path(library).filename().string();
    // rfind(prefix, 0) == 0 tests whether name starts with prefix. Each prefix names a library
    // that reading must not load.
    for (const char* unused : {"libarchive.", "libsqlite3.", "libcpp-httplib.", "libanpr_webapp."})
      EXPECT_NE(name.rfind(unused, 0), 0u) << name << " loaded by read";
    if (name.rfind("libzantrel_", 0) == 0 || name.rfind("libanpr_", 0) == 0 || name == "libonnxruntime.so.1") {
      ours.insert(name);
      // Each of the project's libraries and the runtime must load from a path under root.
      EXPECT_EQ(library.rfind(root.string() + "/", 0), 0u) << library;
    }
  }
  // At least four distinct project libraries must have been initialised from the release.
  EXPECT_GE(ours.size(), 4u);
  EXPECT_TRUE(ours.count("libonnxruntime.so.1"));
  EXPECT_TRUE(ours.count("libzantrel_imaging_tiff.so"));
}

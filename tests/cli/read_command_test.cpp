// `za-anpr read` as a user runs it: the real program, models fetched from the
// model-service stand-in into a temporary HOME.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "fixtures/terminal.h"
#include "imaging/picture.h"
#include "models/anpr_models.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;

namespace {

// A status of -1 marks a run that did not exit normally.
struct CliRun {
  int status = -1;
  std::string out, err;
};

// Runs za-anpr in cwd; `prefix` goes before the program (e.g. a time limit).
CliRun za_anpr(const fs::path& cwd, const std::string& args, const std::string& prefix = "") {
  // Standard error goes to a file in cwd, which is read and removed after the run, while standard
  // output comes through the pipe.
  const fs::path err_file = cwd / ".stderr";
  // args and prefix go into the shell line as they are, so tests quote names with spaces or
  // control characters themselves; only the program path is quoted here.
  const std::string cmd =
      "cd '" + cwd.string() + "' && " + prefix + "'" ZANTREL_CLI_PATH "' " + args + " 2>'" + err_file.string() + "'";
  CliRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // A program ended by a signal, such as through timeout -s KILL, gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = read_file(err_file);
  fs::remove(err_file);
  return r;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Port 0 on a zero-initialised address makes the kernel pick a free loopback port, and
  // getsockname reads it back. listen is never called, so connections to that port are refused
  // while the object lives, and the bound socket keeps the port from being reused.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct ReadCommand : ::testing::Test {
  TempHome home;
  ModelService service;
  TempDir work;

  void SetUp() override {
    serve_v16_pipeline_models(service);
    // Warm the cache so that runs print no download progress.
    models::download_anpr_detector_v16_model("640p_fp32");
    models::download_anpr_ocr_v16_model("fp32");
    const imaging::Picture car = imaging::decode(car_picture_png());
    // The fixture picture, re-encoded as JPEG at quality 95, becomes car.jpg, the input most tests
    // read.
    write_file(work / "car.jpg", imaging::encode_jpeg(car, 95));
  }
};

}  // namespace

TEST_F(ReadCommand, ReadsPlatesAndWritesJsonAndAnnotatedImage) {
  // One image: status 0, a Processing line with model names and confidence threshold, one line per
  // image, the saved copy, the JSON path and then the totals.
  const CliRun r = za_anpr(work.path(), "car.jpg --json out.json --output out.jpg");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string car = (fs::canonical(work / "car.jpg")).string();
  const std::string json_path = (fs::canonical(work.path()) / "out.json").string();
  EXPECT_EQ(r.out,
            "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\n"
            "car.jpg: 2 plates: AB12 (1.00), AB12 (1.00)\n"
            "  \xe2\x86\x92 Saved: out.jpg\n"
            "\nResults saved to: " + json_path + "\n"
            "\nTotal: 2 plates from 1 images\n");
  EXPECT_TRUE(r.err.empty()) << r.err;

  // The JSON holds one object per plate with two-space indentation and the bbox one number per
  // line; fill replaces %B and %C per plate.
  const std::string record =
      "  {\n    \"ocr_text\": \"AB12\",\n    \"ocr_conf\": 1.0,\n    \"bbox\": [\n      %B\n    ],\n"
      "    \"bbox_conf\": %C,\n    \"filename\": \"" + car + "\"\n  }";
  auto fill = [&](const std::string& box, const std::string& conf) {
    std::string s = record;
    s.replace(s.find("%B"), 2, box);
    s.replace(s.find("%C"), 2, conf);
    return s;
  };
  // Boxes are x1,y1,x2,y2: the first plate spans 480..800 by 315..405 with detector confidence
  // 0.87, and filename is the input's canonical path.
  EXPECT_EQ(read_file(work / "out.json"), "[\n" + fill("480,\n      315,\n      800,\n      405", "0.87") + ",\n" +
                                              fill("240,\n      517,\n      400,\n      562", "0.75") + "\n]");

  // The annotated copy has the green frame on the plate's edge.
  const imaging::Picture drawn = imaging::load(work / "out.jpg");
  ASSERT_EQ(drawn.width(), 1280);
  // Row 360 is the vertical middle of the first box, (315 + 405) / 2, and column 480 is its left
  // edge; at 3 bytes per pixel, index 1 is green in RGB and in BGR order alike, and the loose
  // bounds leave room for JPEG loss.
  const uint8_t* px = drawn.data() + 360 * drawn.stride() + 480 * 3;
  EXPECT_GT(px[1], 200);
  EXPECT_LT(px[0], 80);
  EXPECT_LT(px[2], 80);
}

TEST_F(ReadCommand, SkipsNonImagesAndEndsWithStatusOneWhenNothingIsLeft) {
  write_file(work / "notes.txt", "hello");
  // A .txt file is skipped before processing; with no image left the run ends with status 1 and
  // prints no Processing line.
  const CliRun r = za_anpr(work.path(), "notes.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Skip: notes.txt\nNo valid files\n");
}

TEST_F(ReadCommand, PerImageFailuresAreReportedAndTheRunGoesOn) {
  write_file(work / "bad.jpg", "not a picture at all");
  // A leading "read" word is taken as the subcommand, and at 0.9 both plates are still read.
  const CliRun r = za_anpr(work.path(), "read bad.jpg car.jpg --confidence 0.9");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("bad.jpg: Error: Failed to process image. Please check your configuration.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("car.jpg: 2 plates: AB12 (1.00), AB12 (1.00)\n"), std::string::npos) << r.out;
  // A failed image still counts toward the image total: 2 plates from 2 images.
  EXPECT_NE(r.out.find("\nTotal: 2 plates from 2 images\n"), std::string::npos);
  // The short text stays on the result line; the cause goes to standard error.
  EXPECT_EQ(r.err, "bad.jpg: cannot identify image file: " + fs::canonical(work / "bad.jpg").string() + "\n");

  // An unsupported region is a per-image error that carries its own message instead of the generic
  // one.
  const CliRun region = za_anpr(work.path(), "car.jpg --region zz");
  EXPECT_NE(region.out.find("car.jpg: Error: Unsupported region 'zz'. Use a 2-letter country code (de, kr, us...), "
                            "country name (germany, korea...), or region (eu, na, kr, cn, jp, univ).\n"),
            std::string::npos)
      << region.out;
}

TEST_F(ReadCommand, FolderInputAndJsonThatCannotBeWritten) {
  fs::create_directories(work / "shots");
  fs::copy_file(work / "car.jpg", work / "shots" / "a.jpg");
  fs::copy_file(work / "car.jpg", work / "shots" / "B.JPG");
  // The folder scan matches .jpg and .JPG but not c.Jpg, so two images are processed and 2 x 2 = 4
  // plates are counted.
  fs::copy_file(work / "car.jpg", work / "shots" / "c.Jpg");  // mixed case: not matched in a folder
  const CliRun r = za_anpr(work.path(), "shots --json missing/dir/out.json");
  // The plates are read and counted, but the failed JSON write makes the status 1, with the short
  // message on stdout and the path with the OS reason on stderr.
  EXPECT_EQ(r.status, 1) << "a requested output is missing" << r.out;
  EXPECT_NE(r.out.find("Processing 2 images"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nError: Failed to save JSON results\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nTotal: 4 plates from 2 images\n"), std::string::npos);
  EXPECT_EQ(r.err, "Failed to save JSON results: cannot write " +
                       (fs::canonical(work.path()) / "missing/dir/out.json").string() + ": No such file or directory\n");
}

TEST_F(ReadCommand, VersionAndModelInfo) {
  const CliRun v = za_anpr(work.path(), "version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("Zantrel ANPR CLI v", 0), 0u);
  const CliRun m = za_anpr(work.path(), "model-info");
  EXPECT_EQ(m.status, 0);
  EXPECT_NE(m.out.find("\n    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("  za-anpr *.jpg --json results.json\n"), std::string::npos);
  // An empty argument list prints the usage text with status 0.
  const CliRun none = za_anpr(work.path(), "");
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("usage: zantrel-anpr"), std::string::npos);
}

TEST_F(ReadCommand, ResultsFileReachedThroughALinkIsReplacedWhereItLies) {
  fs::create_directories(work / "results");
  write_file(work / "results" / "real.json", "old");
  // Owner read and write only; the last check shows the replaced file keeps exactly these
  // permissions.
  fs::permissions(work / "results" / "real.json", fs::perms::owner_read | fs::perms::owner_write);
  // A relative link: the results go into the file it names, the link stays a link, and the message
  // names the real file.
  fs::create_symlink("results/real.json", work / "link.json");
  const CliRun r = za_anpr(work.path(), "car.jpg --json link.json");
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path real = fs::canonical(work / "results" / "real.json");
  EXPECT_NE(r.out.find("\nResults saved to: " + real.string() + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_symlink(work / "link.json"));
  EXPECT_EQ(read_file(real).rfind("[\n  {\n", 0), 0u);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReadCommand, AnnotatedImageNames) {
  fs::create_directories(work / "res");
  const imaging::Picture car = imaging::load(work / "car.jpg");
  write_file(work / "b.png", imaging::encode_png(car));

  // Several images and a file name: its folder, "detected_" + stem + its suffix.
  CliRun r = za_anpr(work.path(), "car.jpg b.png --output res/out.jpg");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("car.jpg: 2 plates: AB12 (1.00), AB12 (1.00)\n  \xe2\x86\x92 Saved: detected_car.jpg\n"),
            std::string::npos) << r.out;
  // With several images the given name is not used as it stands: each copy goes into res as
  // detected_ plus the input stem plus .jpg, so b.png becomes detected_b.jpg.
  EXPECT_TRUE(fs::exists(work / "res" / "detected_car.jpg"));
  EXPECT_EQ(imaging::decode(read_file(work / "res" / "detected_b.jpg")).width(), car.width());

  // An existing folder: "detected_" + the whole file name inside it, for one image too.
  fs::remove_all(work / "res");
  fs::create_directories(work / "res");
  // An existing folder keeps each input's full name, so b.png stays a PNG as detected_b.png.
  r = za_anpr(work.path(), "car.jpg b.png --output res");
  EXPECT_TRUE(fs::exists(work / "res" / "detected_car.jpg") && fs::exists(work / "res" / "detected_b.png")) << r.out;
  r = za_anpr(work.path(), "b.png --output res/");
  EXPECT_NE(r.out.find("Saved: detected_b.png\n"), std::string::npos) << r.out;

  // A trailing separator names a folder, made when missing (parents too),
  // for one image as for several.
  for (const std::string folder : {"new/", "deeper/still/"}) {
    // Each folder does not exist yet; the trailing separator makes the command create it, with its
    // parents.
    r = za_anpr(work.path(), "b.png --output " + folder);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(imaging::decode(read_file(work / folder / "detected_b.png")).width(), car.width()) << folder;
  }

  // Copies that cannot be written: an error line after each plate line, the
  // path and reason on standard error, and a failed run.
  r = za_anpr(work.path(), "car.jpg b.png --output res/plain");
  // res/plain has no suffix, so each copy is named detected_ plus the stem with no extension, and
  // the image writer rejects it; both plate lines are still printed, each followed by the error.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("b.png: 2 plates: AB12 (1.00), AB12 (1.00)\nError: unknown file extension: \n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "cannot write res/detected_car: unknown file extension: \n"
                   "cannot write res/detected_b: unknown file extension: \n");
  write_file(work / "file", "");
  // "file" is a regular file, so file/ cannot become a folder: the folder error and the write
  // error both reach standard error, while the plates are still counted.
  r = za_anpr(work.path(), "b.png --output file/");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nTotal: 2 plates from 1 images\n"), std::string::npos) << "the plates are still read";
  EXPECT_EQ(r.err.rfind("cannot create the folder file/: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("cannot write file/detected_b.png: "), std::string::npos) << r.err;
}

TEST_F(ReadCommand, ModelsAreBuiltOncePerRun) {
  fs::create_directories(work / "shots");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) fs::copy_file(work / "car.jpg", work / "shots" / name);
  // Requests from SetUp's warm-up are cleared, so only this run's requests are counted.
  service.stub().clear_requests();
  const CliRun r = za_anpr(work.path(), "shots --json out.json");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nTotal: 6 plates from 3 images\n"), std::string::npos) << r.out;
  // One update check per model file for the whole run.
  std::map<std::string, int> checks;
  for (const auto& q : service.stub().requests()) ++checks[q.method + " " + q.path];
  // Three images, yet each distinct method and path was requested once, so the models were built
  // once and reused for every image.
  EXPECT_EQ(checks.size(), 3u);
  for (const auto& [request, n] : checks) EXPECT_EQ(n, 1) << request;
}

TEST_F(ReadCommand, RunsWhereNoImageCouldBeReadFail) {
  write_file(work / "bad.jpg", "not a picture at all");
  fs::create_directories(work / "shots");
  for (const char* name : {"a.jpg", "b.jpg"}) fs::copy_file(work / "car.jpg", work / "shots" / name);
  const std::string fallback = "Error: Failed to process image. Please check your configuration.\n";
  struct Case {
    std::string args, out_has, err;
  };
  // Every case ends with status 1 and no plate; in the detector case the cause names the model
  // name 640p_fp32 rather than the version asked for.
  const Case cases[] = {
      {"bad.jpg", "bad.jpg: " + fallback,
       "bad.jpg: cannot identify image file: " + fs::canonical(work / "bad.jpg").string() + "\n"},
      // Models that cannot be built: every image reports it (once built, never
      // again tried), each with its cause.
      {"shots/a.jpg shots/b.jpg --ocr-model nosuch", "a.jpg: " + fallback + "b.jpg: " + fallback,
       "a.jpg: Invalid model: nosuch\nb.jpg: Invalid model: nosuch\n"},
      {"shots/a.jpg shots/b.jpg --detector-version v14", "a.jpg: " + fallback + "b.jpg: " + fallback,
       "a.jpg: Invalid model: 640p_fp32\nb.jpg: Invalid model: 640p_fp32\n"},
      // The region converter's text is the cause itself: nothing to add.
      {"car.jpg --region zz", "car.jpg: Error: Unsupported region 'zz'.", ""},
  };
  for (const auto& c : cases) {
    service.stub().clear_requests();
    const CliRun r = za_anpr(work.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.args << "\n" << r.out;
    // The totals line is printed even when no image gave a plate.
    EXPECT_NE(r.out.find("\nTotal: 0 plates from "), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST_F(ReadCommand, OutputsThatWouldReplaceAnInputAreRefused) {
  write_file(work / "b.jpg", read_file(work / "car.jpg"));
  // The symbolic link and the hard link both reach car.jpg under other names, so the refusal must
  // compare the files themselves and not the names given.
  fs::create_symlink("car.jpg", work / "car-link.json");
  fs::create_hard_link(work / "car.jpg", work / "car-hard.json");
  fs::create_directories(work / "res");
  write_file(work / "res" / "detected_b.jpg", read_file(work / "car.jpg"));
  const std::string car = fs::canonical(work / "car.jpg").string();
  struct Case {
    std::string args, out;
  };
  // A path with .., a symbolic link and a hard link all resolve to the input; in the last case the
  // annotated copy of b.jpg would be res/detected_b.jpg, which is itself an input. Each refusal
  // comes before anything is written.
  const Case cases[] = {
      {"car.jpg --json car.jpg", "Error: --json car.jpg would overwrite the input image " + car + "; nothing was written\n"},
      {"car.jpg --output ./res/../car.jpg",
       "Error: --output ./res/../car.jpg would overwrite the input image " + car + "; nothing was written\n"},
      {"car.jpg --json car-link.json --output out.jpg",
       "Error: --json car-link.json would overwrite the input image " + car + "; nothing was written\n"},
      {"car.jpg --json car-hard.json", "Error: --json car-hard.json would overwrite the input image " + car +
                                           "; nothing was written\n"},
      // Several images: the annotated copy of b.jpg would be another input.
      {"car.jpg b.jpg res/detected_b.jpg --output res/x.jpg --json ok.json",
       "Error: --output res/x.jpg would overwrite the input image " +
           fs::canonical(work / "res" / "detected_b.jpg").string() + "; nothing was written\n"},
  };
  const std::string photo = read_file(work / "car.jpg");
  for (const auto& c : cases) {
    const CliRun r = za_anpr(work.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(read_file(work / "car.jpg"), photo) << c.args;
    // None of the other outputs named in the cases was created, so the refusal came before any
    // image was processed.
    EXPECT_FALSE(fs::exists(work / "out.jpg") || fs::exists(work / "ok.json") || fs::exists(work / "res" / "detected_car.jpg"))
        << c.args;
  }
}

TEST_F(ReadCommand, SpecialFilesInAFolderGetAnErrorLineAndNeverBlock) {
  // A FIFO would block a reader for ever and a link to /dev/zero never ends:
  // both are refused per image, and the regular picture beside them is read.
  fs::create_directories(work / "cams");
  fs::copy_file(work / "car.jpg", work / "cams" / "a.jpg");
  // Reading a FIFO with no writer blocks, and /dev/zero never ends; the timeout prefix kills the
  // run after 60 seconds, so a hang fails the test instead of stalling it.
  ASSERT_EQ(::mkfifo((work / "cams" / "cam.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", work / "cams" / "z.png");
  const CliRun r = za_anpr(work.path(), "cams --json out.json", "timeout -s KILL 60 ");
  // Status 0, because a.jpg still gave plates.
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string fallback = "Error: Failed to process image. Please check your configuration.\n";
  EXPECT_NE(r.out.find("cam.png: " + fallback), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("z.png: " + fallback), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a.jpg: 2 plates: AB12 (1.00), AB12 (1.00)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cam.png: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("z.png: "), std::string::npos) << r.err;
}

TEST_F(ReadCommand, ModelLoadFailuresSayTheirCauseOnStandardError) {
  const std::string detector = "v16/zantrel_anpr_d_v16_640p_fp32.dat";
  // The detector's path in the warmed cache of the temporary home, overwritten in the damaged-file
  // case.
  const fs::path cached = home.zantrel_dir() / "zantrel_anpr_data" / detector;
  RefusingPort refusing;
  // A path on the service that serves nothing there, so every fetch gets 404.
  const std::string gone = service.base_url() + "gone/";
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/models/";
  struct Case {
    const char* name;
    std::optional<std::string> base;  // another model service address, with an empty cache
    std::vector<std::string> err_has;
  };
  const Case cases[] = {
      {"not on the service", gone,
       {"Model file " + detector + " could not be fetched: 404 Client Error for url: " + gone + detector + "\n"}},
      {"connection refused", closed,
       {"Model file " + detector + " could not be fetched from " + closed + detector + ": ",
        "port " + std::to_string(refusing.port())}},
      {"damaged cached file", std::nullopt,
       {"Removed cached file " + cached.string() + ": it could not be loaded (", "the next use downloads it again\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with another service address run in a fresh, empty home so that no cached file can
    // satisfy the load; the damaged-file case keeps the warmed home and overwrites the cached
    // detector.
    std::optional<TempHome> empty_cache;
    std::optional<ScopedEnv> base;
    if (c.base) {
      empty_cache.emplace();
      base.emplace("ZANTREL_MODEL_BASE_URL", *c.base);
    } else {
      write_file(cached, "this is no model at all");  // its stamp still matches the service
    }
    const CliRun r = za_anpr(work.path(), "car.jpg");
    EXPECT_EQ(r.status, 1);
    // The printed lines are as they were; the cause is on standard error,
    // without ZANTREL_VERBOSE.
    EXPECT_EQ(r.out,
              "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\n"
              "car.jpg: Error: Failed to process image. Please check your configuration.\n"
              "\nTotal: 0 plates from 1 images\n");
    // Each listed fragment must appear on stderr; the refused-connection case checks only the
    // prefix and the port number.
    for (const auto& part : c.err_has) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    // The image's line: a file not fetched is named there too.
    const std::string failure = "car.jpg: Model load failed (dv16)" +
                                (c.base ? ": Model file " + detector + " could not be fetched" : std::string("\n"));
    EXPECT_NE(r.err.find(failure), std::string::npos) << r.err;
  }
}

TEST_F(ReadCommand, NoColorTurnsTheColoursOff) {
  struct Case {
    const char* no_color;
    bool escapes;
  };
  // NO_COLOR=1 must remove every escape from both streams, while an empty NO_COLOR leaves colours
  // on; ZANTREL_VERBOSE=1 makes sure tagged lines exist whose colouring can be checked.
  for (const Case c : {Case{"1", false}, Case{"", true}}) {
    SCOPED_TRACE(std::string("NO_COLOR=") + c.no_color);
    const CliRun r = za_anpr(work.path(), "car.jpg", std::string("NO_COLOR=") + c.no_color + " ZANTREL_VERBOSE=1 ");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[DOWNLOAD] "), std::string::npos) << "the tagged lines are there" << r.out;
    EXPECT_EQ((r.out + r.err).find('\x1b') != std::string::npos, c.escapes) << r.out << r.err;
  }
}

TEST_F(ReadCommand, OnATerminalEveryResultLineShowsItsFileName) {
  const imaging::Picture car = imaging::load(work / "car.jpg");
  write_file(work / "b.png", imaging::encode_png(car));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string result;  // the text after each name
  };
  const std::string gone = service.base_url() + "gone/";
  const Case cases[] = {
      // A first run: progress lines while the first name waits for its plates.
      {"downloads", {}, "2 plates: AB12 (1.00), AB12 (1.00)"},
      {"downloads with tagged lines", {{"ZANTREL_VERBOSE", "1"}, {"NO_COLOR", "1"}}, "2 plates: AB12 (1.00), AB12 (1.00)"},
      // Causes on standard error while the first name waits.
      {"models that cannot be fetched", {{"ZANTREL_MODEL_BASE_URL", gone}},
       "Error: Failed to process image. Please check your configuration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome empty_cache;
    // Only screen lines containing the expected result text are checked; each must be exactly a
    // file name followed by that text, so no progress or error text may be left in front of a name
    // on the same line.
    const std::string seen = run_on_terminal({ZANTREL_CLI_PATH, "car.jpg", "b.png"}, work.path(), c.env);
    int results = 0;
    for (const auto& line : screen_lines(seen)) {
      if (line.find(c.result) == std::string::npos) continue;
      ++results;
      EXPECT_TRUE(line == "car.jpg: " + c.result || line == "b.png: " + c.result) << line << "\n" << seen;
    }
    // Exactly two result lines, one per image.
    EXPECT_EQ(results, 2) << seen;
    if (c.env.empty()) {
      // With no variables set, the empty cache makes the detector download show progress, its line
      // starting with a carriage return and the file path.
      EXPECT_NE(seen.find("\rv16/zantrel_anpr_d_v16_640p_fp32.dat: "), std::string::npos) << seen;
    }
  }
}

TEST_F(ReadCommand, NamesArePrintedWithControlCharactersEscaped) {
  // A name with a line break cannot forge a totals line, and one with
  // terminal sequences cannot steer the terminal, on either output stream.
  const std::string forged = "x\nTotal: 999 plates from 999 images\n.jpg";
  const std::string steering = "\x1b[2J\x1b]0;owned\x07.jpg";
  fs::copy_file(work / "car.jpg", work / forged);
  write_file(work / steering, "not a picture");
  // The third name does not exist, so it gets a Skip line, which is escaped as well.
  const CliRun r = za_anpr(work.path(), "'" + forged + "' '" + steering + "' 'gone\x1b[31m.jpg'");
  ASSERT_EQ(r.status, 0) << r.out;
  // Control characters in names are shown as backslash escapes (\n, \x1b, \x07), so the forged
  // name stays on one line and the totals are the real 2 of 2.
  EXPECT_EQ(r.out,
            "Skip: gone\\x1b[31m.jpg\n"
            "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5\n"
            "x\\nTotal: 999 plates from 999 images\\n.jpg: 2 plates: AB12 (1.00), AB12 (1.00)\n"
            "\\x1b[2J\\x1b]0;owned\\x07.jpg: Error: Failed to process image. Please check your configuration.\n"
            "\nTotal: 2 plates from 2 images\n");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // Standard error holds a single line, from the undecodable file, with its name escaped.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("\\x1b[2J\\x1b]0;owned\\x07.jpg: cannot identify image file: ", 0), 0u) << r.err;
}

// Byte-identity check between two builds of za-anpr: runs the same command
// lines with each program, in the same working folder and the same
// temporary HOME, against the local model-service stand-in with the test
// kit's end-to-end models, and compares exit status, standard output,
// standard error and every file left in the working folder (results JSON,
// annotated images, links) byte for byte.
//
//   read_identity <za-anpr of build A> <za-anpr of build B>
//
// Prints one line per command line and ends with status 0 when every run
// of B matched A's; READ_IDENTITY_VERBOSE=1 also prints A's output.
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"

using namespace zantrel;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;  // relative path -> bytes, or "-> target" for a link
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      files[rel + "/"] = "";
    else
      files[rel] = testkit::read_file(it->path());
  }
  return files;
}

// Runs one command line in a fresh copy of the template folder at `work`.
Outcome run(const std::string& program, const std::vector<std::string>& args, const fs::path& templ,
            const fs::path& work, const fs::path& scratch) {
  fs::remove_all(work);
  fs::copy(templ, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string cmd = "cd " + quoted(work.string()) + " && " + quoted(program);
  for (const auto& a : args) cmd += " " + quoted(a);
  cmd += " >" + quoted((scratch / "out").string()) + " 2>" + quoted((scratch / "err").string()) + " </dev/null";
  const int st = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  o.out = testkit::read_file(scratch / "out");
  o.err = testkit::read_file(scratch / "err");
  o.files = snapshot(work);
  return o;
}

// Every way in which two outcomes differ ("; "-separated), or "" when they
// are identical.
std::string difference(const Outcome& a, const Outcome& b) {
  std::vector<std::string> found;
  if (a.status != b.status) found.push_back("exit status " + std::to_string(a.status) + " vs " + std::to_string(b.status));
  if (a.out != b.out) found.push_back("standard output differs:\n--- A\n" + a.out + "--- B\n" + b.out);
  if (a.err != b.err) found.push_back("standard error differs:\n--- A\n" + a.err + "--- B\n" + b.err);
  for (const auto& [name, bytes] : a.files) {
    auto it = b.files.find(name);
    if (it == b.files.end()) found.push_back("B did not leave " + name);
    else if (it->second != bytes) found.push_back(name + " differs");
  }
  for (const auto& [name, bytes] : b.files)
    if (!a.files.count(name)) found.push_back("B left " + name + " as well");
  std::string text;
  for (const auto& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

void make_template(const fs::path& t) {
  const imaging::Picture car = imaging::decode(testkit::car_picture_png());
  const cv::Mat bgr = imaging::to_bgr(car);
  cv::Mat half;
  cv::resize(bgr, half, cv::Size(bgr.cols / 2, bgr.rows / 2), 0, 0, cv::INTER_AREA);
  const std::string jpeg = imaging::encode_jpeg(car, 95);
  testkit::write_file(t / "car.jpg", jpeg);
  testkit::write_file(t / "car.png", imaging::encode_png(car));
  testkit::write_file(t / "half.jpg", imaging::encode_jpeg(imaging::from_bgr(half), 90));
  testkit::write_file(t / "car.bmp", imaging::encode_bgr(bgr, ".bmp", 75));
  testkit::write_file(t / "car.tiff", imaging::encode_bgr(bgr, ".tiff", 75));
  testkit::write_file(t / "voiture-\xc3\xa9t\xc3\xa9.jpg", jpeg);  // a non-ASCII name reaches the JSON file
  testkit::write_file(t / "notes.txt", "hello");
  testkit::write_file(t / "bad.jpg", "not a picture at all");
  testkit::write_file(t / "shots" / "a.jpg", jpeg);
  testkit::write_file(t / "shots" / "B.JPG", jpeg);
  testkit::write_file(t / "shots" / "c.Jpg", jpeg);
  testkit::write_file(t / "shots" / "d.png", imaging::encode_png(car));
  fs::create_directories(t / "res");
  testkit::write_file(t / "results" / "real.json", "old");
  fs::create_symlink("results/real.json", t / "link.json");
  // Entries named like commands: "model-info" and "server" stay commands,
  // "mmc-setup" becomes an input of the implied read.
  for (const char* name : {"model-info", "server", "mmc-setup"}) testkit::write_file(t / name, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <za-anpr of build A> <za-anpr of build B>\n", argv[0]);
    return 2;
  }
  const std::string a = fs::absolute(argv[1]).string(), b = fs::absolute(argv[2]).string();

  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  // The other generations read the same two plates.
  service.add(testkit::detector_v14_remote_name("small_640p_fp32"),
              testkit::detector_fixture_bytes(640, {testkit::DetectorRow::constant(0.5f, 0.5f, 0.25f, 0.125f, 0.875f),
                                                    testkit::DetectorRow::constant(0.25f, 0.75f, 0.125f, 0.0625f, 0.75f)}));
  testkit::RecogniserConfig config;
  config.vocab = nlohmann::ordered_json(testkit::scripted_vocab());
  const std::string recogniser = testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                                    testkit::scripted_plate_scores());
  for (int generation : {14, 15}) testkit::serve_recogniser(service, generation, "small_fp32", recogniser, config.text());

  testkit::TempDir dir("za-anpr-identity");
  const fs::path templ = dir / "template", work = dir / "work", scratch = dir.path();
  make_template(templ);
  const auto template_files = snapshot(templ);
  const char* verbose_env = std::getenv("READ_IDENTITY_VERBOSE");
  const bool verbose = verbose_env && *verbose_env && std::string(verbose_env) != "0";

  const std::vector<std::vector<std::string>> lines = {
      {"car.jpg", "--json", "out.json", "--output", "out.jpg"},
      {"read", "car.jpg", "car.png", "car.bmp", "car.tiff", "half.jpg", "voiture-\xc3\xa9t\xc3\xa9.jpg", "--output",
       "res", "--json", "res/all.json"},
      {"read", "car.jpg", "half.jpg", "--output", "res/out.png", "--json", "r.json"},
      {"car.png", "--output", "single.png"},
      {"car.jpg", "--output", "res"},
      {"shots", "--json", "shots.json", "--output", "res/plain"},
      {"read", "bad.jpg", "car.jpg", "notes.txt", "missing.jpg", "--confidence", "0.9", "--json", "o.json"},
      {"car.jpg", "--confidence", "0", "--json", "c0.json"},
      {"car.jpg", "--confidence", "1", "--json", "c1.json"},
      {"car.jpg", "--region", "kr", "--json", "kr.json"},
      {"car.jpg", "--region", "zz", "--json", "zz.json"},
      {"car.jpg", "--ocr-version", "v15", "--json", "v15.json"},
      {"car.jpg", "--ocr-version", "v14"},
      {"car.jpg", "--ocr-version", "v15", "--ocr-model", "small_fp32", "--confidence", "0", "--json", "v15s.json",
       "--output", "v15s.jpg"},
      {"car.jpg", "--ocr-version", "v14", "--ocr-model", "small_fp32", "--confidence", "0", "--json", "v14s.json"},
      {"car.jpg", "--ocr-version", "v15", "--ocr-model", "small_fp32", "--region", "kr", "--json", "v15kr.json"},
      {"car.jpg", "--detector-version", "v14", "--detector-model", "small_640p_fp32", "--json", "d14.json"},
      {"car.jpg", "--detector-version", "v14"},
      {"car.jpg", "--detector-model", "v14_small_640p_fp32", "--detector-version", "v14", "--backend", "cuda"},
      {"car.jpg", "--backend", "directml", "--json", "dml.json"},
      {"car.jpg", "--json", "link.json"},
      {"car.jpg", "--json", "missing/dir/out.json"},
      {"car.png", "--output", "car.png"},
      {"car.jpg", "--json", "car.jpg"},
      {"notes.txt"},
      {"shots/c.Jpg"},
      {"model-info"},
      {"version"},
      {"--version"},
      {},
      {"-h"},
      {"read", "--help"},
      {"read"},
      {"photos"},
      {"read", "a.jpg", "--backend", "dml"},
      {"read", "a.jpg", "--confidence", "high"},
      {"test-api", "x.jpg"},
      {"server"},
      {"mmc-setup"},
  };

  int differing = 0;
  for (const auto& args : lines) {
    std::string shown;
    for (const auto& w : args) shown += (shown.empty() ? "" : " ") + w;
    // A first run fills the model cache, so that neither compared run
    // prints download progress.
    run(a, args, templ, work, scratch);
    const Outcome oa = run(a, args, templ, work, scratch);
    const Outcome ob = run(b, args, templ, work, scratch);
    const std::string diff = difference(oa, ob);
    // What the run wrote: entries that are new or changed against the template.
    size_t written = 0, bytes = oa.out.size() + oa.err.size();
    for (const auto& [name, content] : oa.files) {
      auto it = template_files.find(name);
      if (it == template_files.end() || it->second != content) ++written, bytes += content.size();
    }
    if (diff.empty()) {
      std::printf("same       za-anpr %s  (status %d, %zu entries written, %zu bytes of output)\n", shown.c_str(),
                  oa.status, written, bytes);
      if (verbose) std::printf("%s%s", oa.out.c_str(), oa.err.c_str());
    } else {
      ++differing;
      std::printf("DIFFERENT  za-anpr %s: %s\n", shown.c_str(), diff.c_str());
    }
  }
  std::printf("%zu command lines, %d differing\n", lines.size(), differing);
  return differing == 0 ? 0 : 1;
}

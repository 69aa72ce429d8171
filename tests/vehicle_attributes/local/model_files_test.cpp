// The on-device model files against loopback stand-ins of the model hub, its
// mirror, a given endpoint and the maker's storage: source order, integrity,
// error texts, one fetch per file, removal.
#include "vehicle_attributes/local/model_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/process.h"
#include "fixtures/errors.h"
#include "fixtures/http_stub.h"
#include "local_env.h"

// Declared for the snapshot of the whole process environment in
// HubAttemptsLeaveTheEnvironmentAlone.
extern char** environ;

namespace zantrel::mmc_local {
namespace {

namespace fs = std::filesystem;
using testkit::failure_of;
using testkit::Failure;
using testkit::RecordedRequest;
using testkit::ScopedEnv;
using testkit::ScriptedResponse;
using testkit::StubServer;
using testkit::read_file;
using testkit::write_file;

const std::string kLlm(kLlmFile);
const std::string kMmproj(kMmprojFile);
// The path shared by hub, mirror and given endpoints; storage uses a flat "/data/vlm/" path
// instead.
const std::string kHubFilePath = "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/";

// The four download sources on one loopback stub, told apart by their path
// prefix, each answering what the test scripts (404 otherwise).
struct Sources : test::LocalEnv {
  // Hub, mirror and storage variables point at the one stub under their own prefixes; the hub
  // value has no trailing slash and the mirror value has one, and both must still reach prefix +
  // kHubFilePath + file.
  StubServer stub;
  ScopedEnv hub_env{"HF_ENDPOINT", stub.url() + "/hub"};
  ScopedEnv mirror_env{"ZANTREL_VLM_HF_MIRROR", stub.url() + "/mirror/"};
  ScopedEnv storage_env{"ZANTREL_VLM_STORAGE_URL", stub.url() + "/data/vlm/"};
  // Not an environment variable: tests pass it as the endpoint argument.
  std::string given = stub.url() + "/given";

  // For example, path_of("mirror", f) is "/mirror" + kHubFilePath + f, and path_of("storage", f)
  // is "/data/vlm/" + f.
  static std::string path_of(const std::string& source, const std::string& file) {
    if (source == "storage") return "/data/vlm/" + file;
    return "/" + source + kHubFilePath + file;
  }
  void serve(const std::string& source, const std::string& file, ScriptedResponse answer) {
    stub.on("GET", path_of(source, file), std::move(answer));
  }
  void serve(const std::string& source, const std::string& file, const std::string& bytes) {
    serve(source, file, ScriptedResponse{.body = bytes});
  }
  // The sources asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : stub.requests()) {
      const std::string p = r.path;
      // Maps each recorded path back to a source name: "/data/vlm/..." is storage, otherwise the
      // first segment, so "/hub/Qwen/..." gives "hub" and a redirect target "/cdn/blob" gives
      // "cdn".
      out.push_back(p.rfind("/data/vlm/", 0) == 0 ? "storage" : p.substr(1, p.find('/', 1) - 1));
    }
    return out;
  }
  fs::path target(const std::string& file) const { return model_dir() / file; }
};

// Names containing ".download-" or ".part-" are leftovers of a transfer; every download test
// expects none.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : test::listing(dir))
    if (name.find(".download-") != std::string::npos || name.find(".part-") != std::string::npos) out.push_back(name);
  return out;
}

// Both files already under HOME/.zantrel/models/vlm are returned as they are, with no request,
// even with an endpoint given and downloads allowed.
TEST(ModelFiles, FilesInPlaceAreUsedWithoutAnyRequest) {
  Sources env;
  write_file(env.target(kLlm), "llm");
  write_file(env.target(kMmproj), "proj");
  const VlmModelFiles files = ensure_models(env.given, true);
  EXPECT_EQ(files.llm, env.target(kLlm).string());
  EXPECT_EQ(files.mmproj, env.target(kMmproj).string());
  EXPECT_EQ(files.dir, (env.home.path() / ".zantrel" / "models" / "vlm").string());
  EXPECT_EQ(files.llm_file, "Qwen3VL-2B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(files.mmproj_file, "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf");
  EXPECT_TRUE(env.stub.requests().empty());
}

TEST(ModelFiles, SourcesAreTriedInOrderUntilOneGivesAGoodFile) {
  struct Case {
    std::string name;
    std::map<std::string, ScriptedResponse> answers;  // source -> answer for the file
    std::optional<std::string> endpoint;              // "given" stands for the stub's given endpoint
    std::string expect_content;                       // "" when every source fails
    std::vector<std::string> expect_asked;
  };
  // The order is hub, mirror, given endpoint, storage, and an empty endpoint is skipped like a
  // missing one; a body cut after 1000 of 5000 bytes, an empty body and a 500 each count as
  // failures and move on to the next source.
  const std::vector<Case> cases = {
      {"nothing answers", {}, "given", "", {"hub", "mirror", "given", "storage"}},
      {"empty endpoint counts as none", {}, "", "", {"hub", "mirror", "storage"}},
      {"no endpoint", {}, std::nullopt, "", {"hub", "mirror", "storage"}},
      {"hub first", {{"hub", {.body = "from hub"}}, {"mirror", {.body = "from mirror"}}}, "given", "from hub", {"hub"}},
      {"mirror", {{"mirror", {.body = "from mirror"}}, {"storage", {.body = "x"}}}, "given", "from mirror",
       {"hub", "mirror"}},
      {"given endpoint after hub and mirror", {{"given", {.body = "from given"}}}, "given", "from given",
       {"hub", "mirror", "given"}},
      {"storage last", {{"storage", {.body = "from storage"}}}, "given", "from storage",
       {"hub", "mirror", "given", "storage"}},
      {"short transfer is not kept",
       {{"hub", {.body = std::string(5000, 'h'), .truncate_after = 1000}}, {"mirror", {.body = "whole"}}},
       std::nullopt, "whole", {"hub", "mirror"}},
      {"empty file counts as failed", {{"hub", {.body = ""}}, {"mirror", {.body = "m"}}}, std::nullopt, "m",
       {"hub", "mirror"}},
      {"error status", {{"hub", {.status = 500, .body = "oops"}}, {"mirror", {.body = "m"}}}, std::nullopt, "m",
       {"hub", "mirror"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources env;
    for (const auto& [source, answer] : c.answers) env.serve(source, kLlm, answer);
    std::optional<std::string> endpoint = c.endpoint;
    if (endpoint == "given") endpoint = env.given;
    std::string path;
    // _resolve_file takes the file name, expected digest, endpoint and whether downloads are
    // allowed, and returns the kept file's path.
    const Failure failure = failure_of([&] { path = _resolve_file(kLlm, std::nullopt, endpoint, true); });
    if (c.expect_content.empty()) {
      // When every source fails, the error names the file and the folder to place it in, and no
      // file is left at the target.
      EXPECT_EQ(failure, (Failure{"RuntimeError", "could not obtain " + kLlm + "; place it in " + model_dir().string()}));
      EXPECT_FALSE(fs::exists(env.target(kLlm)));
    } else {
      ASSERT_FALSE(failure.thrown()) << failure.text();
      EXPECT_EQ(path, env.target(kLlm).string());
      EXPECT_EQ(read_file(path), c.expect_content);
    }
    EXPECT_EQ(env.asked(), c.expect_asked);
    // No temporary file remains, whether the download succeeded or not.
    EXPECT_EQ(temporary_files(model_dir()), std::vector<std::string>{});
  }
}

TEST(ModelFiles, SkippedSourcesAndRedirects) {
  {
    SCOPED_TRACE("mirror and storage switched off");
    Sources env;
    // An empty mirror variable and an unset storage variable both switch that source off, leaving
    // only hub and given.
    ScopedEnv no_mirror("ZANTREL_VLM_HF_MIRROR", "");
    ScopedEnv no_storage("ZANTREL_VLM_STORAGE_URL", std::nullopt);
    EXPECT_TRUE(failure_of([&] { _resolve_file(kLlm, std::nullopt, env.given, true); }).thrown());
    EXPECT_EQ(env.asked(), (std::vector<std::string>{"hub", "given"}));
  }
  {
    SCOPED_TRACE("the hub's redirect is followed");
    Sources env;
    // A 302 from the hub to /cdn/blob is followed, and the file holds the target's body.
    env.serve("hub", kLlm, ScriptedResponse{.status = 302, .headers = {{"Location", env.stub.url() + "/cdn/blob"}}});
    env.stub.on("GET", "/cdn/blob", ScriptedResponse{.body = "blob"});
    EXPECT_EQ(read_file(_resolve_file(kLlm, std::nullopt, std::nullopt, true)), "blob");
  }
  {
    SCOPED_TRACE("defaults");
    test::LocalEnv env;
    ScopedEnv mirror("ZANTREL_VLM_HF_MIRROR", std::nullopt);
    EXPECT_EQ(hf_mirror(), "https://hf-mirror.com");
    EXPECT_EQ(s3_base(), std::nullopt);
    EXPECT_EQ(dev_dir(), std::nullopt);
  }
}

TEST(ModelFiles, ExpectedDigestDecidesWhichCopyIsKept) {
  const std::string good = "the real model";
  Sources env;
  write_file(env.home.path() / "good", good);
  // The digest is taken from a copy outside the model folder, so only content equal to good
  // matches it.
  const std::string digest = _sha256(env.home.path() / "good");

  // The stale copy fails the digest, so downloads start; the hub's "tampered" body fails as well,
  // and the mirror's good body is kept.
  write_file(env.target(kLlm), "stale copy");  // present but failing the digest
  env.serve("hub", kLlm, "tampered");
  env.serve("mirror", kLlm, good);
  EXPECT_EQ(read_file(_resolve_file(kLlm, digest, std::nullopt, true)), good);
  EXPECT_EQ(env.asked(), (std::vector<std::string>{"hub", "mirror"}));
  EXPECT_TRUE(_file_ok(env.target(kLlm), digest));

  // Upper-case digits never match: every source is tried, and the good copy
  // in place is not replaced by any of them.
  env.stub.clear_requests();
  // Digest comparison is exact: upper-cased, even the good copy fails, all four sources are tried,
  // and the file already in place is left untouched.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(failure_of([&] { _resolve_file(kLlm, upper, env.given, true); }).kind, "RuntimeError");
  EXPECT_EQ(env.asked(), (std::vector<std::string>{"hub", "mirror", "given", "storage"}));
  EXPECT_EQ(read_file(env.target(kLlm)), good);
  EXPECT_FALSE(_file_ok(env.target(kLlm), " " + digest));
  // An extra leading space also fails, while an empty digest skips the check.
  EXPECT_TRUE(_file_ok(env.target(kLlm), ""));  // an empty digest is no digest
}

TEST(ModelFiles, DownloadsDisabled) {
  const Failure disabled{"FileNotFoundError", kLlm + " not found and downloads disabled"};
  {
    SCOPED_TRACE("absent");
    Sources env;
    // With downloads off and nothing in place, the error is FileNotFoundError, model_dir is not
    // created, and no request is made.
    EXPECT_EQ(failure_of([&] { ensure_models(std::nullopt, false); }), disabled);
    EXPECT_FALSE(fs::exists(model_dir()));
    EXPECT_TRUE(env.stub.requests().empty());
  }
  {
    SCOPED_TRACE("present but failing the digest, or empty");
    Sources env;
    write_file(env.target(kLlm), "x");
    // A present file that fails the digest, or an empty one, counts as absent and gives the same
    // error.
    EXPECT_EQ(failure_of([&] { _resolve_file(kLlm, std::string(64, '0'), std::nullopt, false); }), disabled);
    write_file(env.target(kLlm), "");
    EXPECT_EQ(failure_of([&] { _resolve_file(kLlm, std::nullopt, std::nullopt, false); }), disabled);
  }
  {
    SCOPED_TRACE("the error is a FileNotFoundError to C++ callers too");
    Sources env;
    // failure_of compares the kind by name; this checks the C++ exception type itself.
    EXPECT_THROW(_resolve_file(kLlm, std::nullopt, std::nullopt, false), FileNotFoundError);
  }
}

// When ZANTREL_VLM_DEV_DIR holds both files, they are used where they are; dir still reports
// model_dir, which is neither created nor downloaded into.
TEST(ModelFiles, DeveloperFolderIsUsedInPlace) {
  Sources env;
  testkit::TempDir dev("zantrel-dev");
  ScopedEnv dev_env("ZANTREL_VLM_DEV_DIR", dev.path().string());
  write_file(dev / kLlm, "dev llm");
  write_file(dev / kMmproj, "dev proj");
  const VlmModelFiles files = ensure_models(std::nullopt, false);
  EXPECT_EQ(files.llm, (dev / kLlm).string());
  EXPECT_EQ(files.mmproj, (dev / kMmproj).string());
  EXPECT_EQ(files.dir, model_dir().string());
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_TRUE(env.stub.requests().empty());
}

TEST(ModelFiles, EachFileIsFetchedOnceAndTheLanguageModelComesFirst) {
  Sources env;
  // Only the mirror has the projector; the first call fails on the language model, and no request
  // ever names the projector.
  env.serve("mirror", kMmproj, "proj");
  // The language model fails first: the projector is never asked for.
  EXPECT_EQ(failure_of([&] { ensure_models(); }).kind, "RuntimeError");
  for (const RecordedRequest& r : env.stub.requests()) EXPECT_EQ(r.path.find(kMmproj), std::string::npos) << r.path;

  // Once the hub serves the language model, the requests are hub for it, then hub (404) and mirror
  // for the projector; a third call finds both files and asks nothing.
  env.serve("hub", kLlm, "llm");
  env.stub.clear_requests();
  const VlmModelFiles files = ensure_models();
  EXPECT_EQ(read_file(files.llm), "llm");
  EXPECT_EQ(read_file(files.mmproj), "proj");
  EXPECT_EQ(env.asked(), (std::vector<std::string>{"hub", "hub", "mirror"}));

  env.stub.clear_requests();
  ensure_models();
  EXPECT_TRUE(env.stub.requests().empty());
  EXPECT_EQ(test::listing(model_dir()), (std::vector<std::string>{kLlm, kMmproj}));
}

TEST(ModelFiles, HubAttemptsLeaveTheEnvironmentAlone) {
  Sources env;
  // Sources sets HF_ENDPOINT, so getenv here does not return null.
  const std::string hub_before = std::getenv("HF_ENDPOINT");
  // What HF_ENDPOINT says while the given endpoint is being asked.
  std::string seen_during = "(not asked)";
  // The handler records HF_ENDPOINT at the moment the given endpoint is asked; _dl_hf must reach
  // that endpoint without rewriting the variable, and the whole environment must be unchanged
  // afterwards.
  env.stub.on("GET", Sources::path_of("given", kLlm), [&](const RecordedRequest&) {
    const char* value = std::getenv("HF_ENDPOINT");
    seen_during = value ? value : "(unset)";
    return ScriptedResponse{.status = 404};
  });
  auto snapshot = [] {
    std::set<std::string> vars;
    for (char** e = environ; *e; ++e) vars.insert(*e);
    return vars;
  };
  const auto before = snapshot();
  // _dl_hf returns false on the 404 and leaves no file at the target.
  EXPECT_FALSE(_dl_hf(kLlm, env.home.path() / "x", env.given));
  EXPECT_EQ(seen_during, hub_before);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(env.home.path() / "x"));
}

TEST(ModelFiles, Sha256ReadsTheWholeFile) {
  testkit::TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  // Fixed digests for a three-byte file and an empty file, then a file spanning several reads
  // checked against sha256sum.
  EXPECT_EQ(_sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Across several 1 MiB reads, against sha256sum.
  std::string big(3 * 1048576 + 5, '\0');
  // Each byte is derived from its index, so the content is not uniform across the 1 MiB read
  // boundaries.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_file(dir / "big", big);
  const auto oracle = process::run({"/usr/bin/sha256sum", (dir / "big").string()});
  // sha256sum prints the 64 hex digits first, then the file name.
  EXPECT_EQ(_sha256(dir / "big"), oracle.out.substr(0, 64));

  // A missing path gives FileNotFoundError, and a folder gives IsADirectoryError.
  EXPECT_EQ(failure_of([&] { _sha256(dir / "missing"); }).kind, "FileNotFoundError");
  EXPECT_EQ(failure_of([&] { _sha256(dir.path()); }).kind, "IsADirectoryError");
}

TEST(ModelFiles, RemoveModelsReportsPathAndBytes) {
  test::LocalEnv env;
  // With nothing present, removal reports an empty list and zero bytes, but still names the
  // folder.
  RemovalResult none = remove_models();
  EXPECT_TRUE(none.removed.empty());
  EXPECT_EQ(none.freed_bytes, 0u);
  EXPECT_EQ(none.dir, model_dir().string());

  write_file(model_dir() / kLlm, std::string(1000, 'l'));
  write_file(model_dir() / kMmproj, std::string(24, 'p'));
  RemovalResult done = remove_models();
  EXPECT_EQ(done.removed, std::vector<std::string>{model_dir().string()});
  // The freed bytes are 1000 + 24 = 1024; the folder itself is the one entry removed, and its
  // parent models folder stays.
  EXPECT_EQ(done.freed_bytes, 1024u);
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_TRUE(fs::exists(env.home.zantrel_dir() / "models"));
}

}  // namespace
}  // namespace zantrel::mmc_local

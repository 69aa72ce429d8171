// The za-anpr argument tree as users meet it: implied read, defaults,
// usage errors, help and version.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/main_entry.h"
#include "cli/read_command.h"
#include "cli/server_command.h"
#include "cli/version_command.h"
#include "fixtures/temp_home.h"

using namespace zantrel::cli;
namespace fs = std::filesystem;

namespace {

// Holds one parse result: either the namespace, or the exit status of a parse that stopped. The
// text written to standard output and standard error is captured in both cases.
struct Parsed {
  std::optional<Namespace> ns;
  int status = -1;
  std::string out, err;
};

// Runs the whole command line through parse_command_line with string streams in place of the
// console, so each test can check what a user would see.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  Parsed p;
  auto r = parse_command_line(std::move(args), out, err);
  // The result is a variant. A namespace means parsing went on to a command, and status then stays
  // -1. Otherwise a ParseExit carries the status, such as 0 for help and version or 2 for usage
  // errors.
  if (auto* ns = std::get_if<Namespace>(&r))
    p.ns = *ns;
  else
    p.status = std::get<ParseExit>(r).status;
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Runs in a fresh working folder so that the "exists" rule is controlled.
class ArgumentsTest : public ::testing::Test {
 protected:
  // Moves the process into the empty temporary folder before each test, so a bare word like
  // "photos" names a file only when the test writes one.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Restores the old working folder so that later tests do not run inside a folder the fixture
  // removes.
  void TearDown() override { fs::current_path(old_); }
  zantrel::testkit::TempDir dir_;
  fs::path old_;
};

}  // namespace

// apply_implied_read puts "read" in front of words that look like inputs: a file name, a glob, a
// path with a slash, or a name of an existing file. Known commands and options are left alone.
TEST_F(ArgumentsTest, ImpliedReadRule) {
  struct Case {
    std::vector<std::string> in;
    bool becomes_read;
  } cases[] = {
      {{"car.jpg", "--json", "out.json"}, true},
      {{"*"}, true},
      {{"a/b"}, true},
      {{"photos"}, false},  // nothing named photos exists yet
      {{"--version"}, false},
      {{"model-info"}, false},
      {{"read", "x.jpg"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto out = apply_implied_read(c.in);
    // A case "becomes read" when exactly one word was added and it is "read". For example,
    // {"car.jpg", "--json", "out.json"} must come back as four words starting with "read". The
    // message guards the empty case, which has no first word.
    EXPECT_EQ(out.size() == c.in.size() + 1 && out[0] == "read", c.becomes_read) << (c.in.empty() ? "" : c.in[0]);
  }
  // With these files now present, "photos" turns into a read. "model-info" stays a command despite
  // its file, while "mmc-setup" with a file becomes a read.
  zantrel::testkit::write_file(dir_ / "photos", "");
  zantrel::testkit::write_file(dir_ / "model-info", "");
  zantrel::testkit::write_file(dir_ / "mmc-setup", "");
  EXPECT_EQ(apply_implied_read({"photos"})[0], "read");
  EXPECT_EQ(apply_implied_read({"model-info"})[0], "model-info");
  EXPECT_EQ(apply_implied_read({"mmc-setup"})[0], "read");
}

// A bare file name fills every read default. The second parse checks values given as separate
// words and in the attached --json=o.json form.
TEST_F(ArgumentsTest, ReadDefaultsAndValues) {
  auto p = parse({"car.jpg"});
  ASSERT_TRUE(p.ns);
  const Namespace& ns = *p.ns;
  EXPECT_EQ(ns.str("command"), "read");
  EXPECT_EQ(ns.list("input"), std::vector<std::string>{"car.jpg"});
  EXPECT_EQ(ns.str("detector_model"), "640p_fp32");
  EXPECT_EQ(ns.str("ocr_model"), "fp32");
  EXPECT_EQ(ns.str("region"), "univ");
  EXPECT_EQ(ns.str("detector_version"), "v16");
  EXPECT_EQ(ns.str("ocr_version"), "v16");
  EXPECT_EQ(ns.str("backend"), "cpu");
  EXPECT_EQ(ns.number("confidence"), 0.5);
  EXPECT_TRUE(ns.is_none("output"));
  EXPECT_TRUE(ns.is_none("json"));
  EXPECT_FALSE(ns.has("server_command"));

  auto q = parse({"read", "a.jpg", "b.png", "--confidence", "0.7", "--json=o.json", "--ocr-version", "v15"});
  ASSERT_TRUE(q.ns);
  EXPECT_EQ(q.ns->list("input"), (std::vector<std::string>{"a.jpg", "b.png"}));
  EXPECT_EQ(q.ns->number("confidence"), 0.7);
  EXPECT_EQ(q.ns->str("json"), "o.json");
  EXPECT_EQ(q.ns->str("ocr_version"), "v15");
  // Unique prefixes of long options are accepted.
  auto r = parse({"read", "a.jpg", "--conf", "0.25"});
  ASSERT_TRUE(r.ns);
  EXPECT_EQ(r.ns->number("confidence"), 0.25);

  // Words that begin with "-" but are values: after "--" (also inside the
  // run of inputs, where a later "--" is an input itself), and words with a
  // blank that name no option.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> input;
    std::string region;
  } cases[] = {
      {{"read", "a.jpg", "--", "-b.jpg"}, {"a.jpg", "-b.jpg"}, "univ"},
      {{"read", "--", "a.jpg", "--", "b"}, {"a.jpg", "--", "b"}, "univ"},
      {{"read", "-my photo.jpg"}, {"-my photo.jpg"}, "univ"},
      {{"read", "a.jpg", "--region", "-x y"}, {"a.jpg"}, "-x y"},
      {{"read", "a.jpg", "--region", "-1"}, {"a.jpg"}, "-1"},
  };
  // The "-1" case shows that a word that looks like a negative number is also taken as the value
  // of --region. ASSERT prints the parser's error output, so a failed parse shows why.
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ns) << v.err;
    EXPECT_EQ(v.ns->list("input"), c.input);
    EXPECT_EQ(v.ns->str("region"), c.region);
  }
}

TEST_F(ArgumentsTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> in;
    std::string message;
  } cases[] = {
      {{"read"}, "zantrel-anpr read: error: the following arguments are required: input"},
      {{"read", "a.jpg", "--backend", "dml"},
       "zantrel-anpr read: error: argument --backend: invalid choice: 'dml' (choose from 'cpu', 'cuda', 'directml')"},
      {{"read", "a.jpg", "--confidence", "high"}, "zantrel-anpr read: error: argument --confidence: invalid float value: 'high'"},
      {{"read", "a.jpg", "--json"}, "zantrel-anpr read: error: argument --json: expected one argument"},
      {{"read", "a.jpg", "--nope"}, "zantrel-anpr: error: unrecognized arguments: --nope"},
      {{"photos"}, "zantrel-anpr: error: argument command: invalid choice: 'photos'"},
      {{"test-api", "x.jpg"}, "zantrel-anpr: error: argument command: invalid choice: 'test-api'"},
      // Help and version take no value, also when one is attached.
      {{"read", "a.jpg", "--help=x"}, "zantrel-anpr read: error: argument -h/--help: ignored explicit argument 'x'"},
      {{"read", "-hx"}, "zantrel-anpr read: error: argument -h/--help: ignored explicit argument 'x'"},
      {{"--version=1"}, "zantrel-anpr: error: argument --version: ignored explicit argument '1'"},
  };
  // Every usage error must give no namespace, status 2 and nothing on standard output. The message
  // may appear anywhere in standard error, but standard error must begin with the usage line;
  // rfind(..., 0) == 0 is a prefix test.
  for (const auto& c : cases) {
    auto p = parse(c.in);
    EXPECT_FALSE(p.ns) << c.message;
    EXPECT_EQ(p.status, 2) << c.message;
    EXPECT_TRUE(p.out.empty()) << c.message;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
    EXPECT_EQ(p.err.rfind("usage: zantrel-anpr", 0), 0u) << p.err;
  }
}

TEST_F(ArgumentsTest, HelpVersionAndNoCommand) {
  // No arguments at all and a bare -h both print the top-level help with status 0 and an empty
  // standard error.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.err.empty());
    EXPECT_NE(p.out.find("Zantrel ANPR CLI - License Plate Detection and Recognition"), std::string::npos);
    EXPECT_NE(p.out.find("    model-info          Show available models, regions, and backends"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Available commands"), std::string::npos);
  }
  auto v = parse({"--version"});
  EXPECT_EQ(v.status, 0);
  // The version output is exactly version_text() plus one newline.
  EXPECT_EQ(v.out, version_text() + "\n");
  EXPECT_EQ(version_text().rfind("Zantrel ANPR CLI v", 0), 0u);

  auto h = parse({"read", "--help"});
  EXPECT_EQ(h.status, 0);
  // Read's help lists the choices in braces and puts the description on the next line, indented to
  // the help column, because the option is too long for its own line.
  EXPECT_NE(h.out.find("  --detector-version {v14,v16}\n                        Detector version (default: v16)"),
            std::string::npos) << h.out;
  EXPECT_NE(h.out.find("input [input ...]"), std::string::npos);
}

// Unlike "photos", a file named server never makes the word an input.
TEST_F(ArgumentsTest, ServerSubCommands) {
  // A file named server never turns the word into an input.
  zantrel::testkit::write_file(dir_ / "server", "");
  auto bare = parse({"server"});
  ASSERT_TRUE(bare.ns);
  EXPECT_EQ(bare.ns->str("command"), "server");
  EXPECT_TRUE(bare.ns->has("server_command"));
  EXPECT_TRUE(bare.ns->is_none("server_command"));
  // Only "command" and "server_command" (none) exist, so no sub-command's options leak into the
  // bare form.
  EXPECT_EQ(bare.ns->values().size(), 2u) << "no attribute of any server sub-command";

  // Destinations and values: one row per command line.
  using V = Value;
  struct Case {
    std::vector<std::string> args;
    // V{} is none, and integers are stored as long long. The second row shows --workers filling
    // the same "threads" destination as --threads. Stop's --port and --pid land in target_port and
    // target_pid.
    std::map<std::string, V> values;  // the whole namespace but command
  } cases[] = {
      {{"server", "start", "-d", "--threads", "8"},
       {{"server_command", V{std::string("start")}}, {"host", V{}}, {"port", V{}}, {"daemon", V{true}},
        {"threads", V{8LL}}, {"config", V{}}}},
      {{"server", "start", "--daemon", "--workers", "8", "--host", "0.0.0.0", "--port", "9000", "--config", "c.yaml"},
       {{"server_command", V{std::string("start")}}, {"host", V{std::string("0.0.0.0")}}, {"port", V{9000LL}},
        {"daemon", V{true}}, {"threads", V{8LL}}, {"config", V{std::string("c.yaml")}}}},
      {{"server", "stop", "--port", "8001"},
       {{"server_command", V{std::string("stop")}}, {"force", V{false}}, {"target_port", V{8001LL}},
        {"target_pid", V{}}, {"stop_all", V{false}}}},
      {{"server", "stop", "-f", "--pid", "42", "--all"},
       {{"server_command", V{std::string("stop")}}, {"force", V{true}}, {"target_port", V{}},
        {"target_pid", V{42LL}}, {"stop_all", V{true}}}},
      {{"server", "restart", "--threads", "2"},
       {{"server_command", V{std::string("restart")}}, {"host", V{}}, {"port", V{}}, {"threads", V{2LL}}}},
      {{"server", "upgrade", "--pip-args", "--pre -q"},
       {{"server_command", V{std::string("upgrade")}}, {"host", V{}}, {"port", V{}},
        {"pip_args", V{std::string("--pre -q")}}}},
      {{"server", "logs"}, {{"server_command", V{std::string("logs")}}, {"lines", V{50LL}}, {"follow", V{false}}}},
      {{"server", "logs", "-n", "200", "-f"},
       {{"server_command", V{std::string("logs")}}, {"lines", V{200LL}}, {"follow", V{true}}}},
      {{"server", "logs", "-n", "-3"}, {{"server_command", V{std::string("logs")}}, {"lines", V{-3LL}}, {"follow", V{false}}}},
      {{"server", "detect", "a.jpg", "*.png", "--mmc", "--region", "kr", "--port", "8001"},
       {{"server_command", V{std::string("detect")}},
        {"images", V{std::vector<std::string>{"a.jpg", "*.png"}}},
        {"mmc", V{true}},
        {"region", V{std::string("kr")}},
        {"host", V{}},
        {"port", V{8001LL}}}},
      {{"server", "region"}, {{"server_command", V{std::string("region")}}, {"name", V{}}, {"host", V{}}, {"port", V{}}}},
      {{"server", "region", "korea", "--host", "h"},
       {{"server_command", V{std::string("region")}}, {"name", V{std::string("korea")}}, {"host", V{std::string("h")}},
        {"port", V{}}}},
      {{"server", "status"}, {{"server_command", V{std::string("status")}}}},
      {{"server", "health", "--port", "1"}, {{"server_command", V{std::string("health")}}, {"host", V{}}, {"port", V{1LL}}}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.ns) << ::testing::PrintToString(c.args) << p.err;
    auto values = p.ns->values();
    // "command" is always "server" here, so it is erased to keep each expected map to the
    // sub-command's own values.
    values.erase("command");
    EXPECT_EQ(values, c.values) << ::testing::PrintToString(c.args);
  }

  // These are a detect with no images, an unknown sub-command, a port that is not an integer, and
  // an unknown option. Each must exit with 2, with the usage text somewhere in standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"server", "detect"}, {"server", "bogus"}, {"server", "stop", "--port", "x"}, {"server", "start", "--bogus"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(p.err.find("usage: zantrel-anpr"), std::string::npos) << p.err;
  }

  // The family's help ends with the help text from its second line on, one
  // empty line after the options.
  auto h = parse({"server", "-h"});
  EXPECT_EQ(h.status, 0);
  // The first line of SERVER_HELP is dropped, since the family's help only appends what follows
  // it.
  const std::string_view rest = SERVER_HELP.substr(SERVER_HELP.find('\n') + 1);  // lines 2 to 41
  // The output must end with the -h option line, then the rest of the help text, then a newline.
  EXPECT_TRUE(h.out.ends_with("  -h, --help            show this help message and exit\n" + std::string(rest) + "\n"))
      << h.out;
  auto top = parse({"-h"});
  EXPECT_NE(top.out.find("    server              Manage ANPR REST API server\n"), std::string::npos) << top.out;
}

// The expectations show that an integer is taken as a percent: 97 gives 0.97, 1 gives 0.01, and 0
// gives 0.0. A float of at most 1 is kept (0.5, 1.0), and 87.6 is divided without rounding, giving
// 0.8759999999999999. dump_compact prints whole floats with ".0".
TEST(ConsoleRecords, ConfidencesBecomeFractions) {
  struct Case {
    zantrel::Json in;
    const char* out;
  } cases[] = {{97, "0.97"}, {100, "1.0"}, {1, "0.01"}, {0, "0.0"}, {87.6, "0.8759999999999999"}, {0.5, "0.5"}, {1.0, "1.0"}};
  for (const auto& c : cases) EXPECT_EQ(zantrel::dump_compact(normalise_confidence(c.in)), c.out) << c.in;
}

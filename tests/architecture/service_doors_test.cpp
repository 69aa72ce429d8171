// Route handlers and MCP tools reach the services only through their
// functions: no file of src/server/endpoints or src/server/mcp takes a lock
// it does not declare itself (a service's locks are private to it), and none
// reads the process environment (the services read it once, at start).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names declared as mutexes in `text`.
std::set<std::string> mutexes_declared(const std::string& text) {
  static const std::regex declared(R"(std::(?:recursive_|shared_|timed_)?mutex\s+(\w+))");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), declared), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// What `text` (one file; `own` the text of it and its pair, a.cpp with a.h)
// does that only a service may: "line N: ..." for each lock taken on a
// mutex it does not declare, and each read of the environment.
std::vector<std::string> faults_of(const std::string& text, const std::string& own) {
  static const std::regex lock(R"(\b(?:lock_guard|unique_lock|scoped_lock|shared_lock)\b[^;(]*\(([^)]*)\))");
  static const std::regex environment(R"(\b(?:secure_)?getenv\s*\(|\benviron\b)");
  static const std::regex last_name(R"((\w+)\s*$)");
  const std::set<std::string> mine = mutexes_declared(own);
  std::vector<std::string> faults;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    const std::string code = line.substr(0, line.find("//"));
    for (std::sregex_iterator it(code.begin(), code.end(), lock), end; it != end; ++it) {
      const std::string argument = (*it)[1];
      std::smatch name;
      if (!std::regex_search(argument, name, last_name) || !mine.count(name[1]))
        faults.push_back("line " + std::to_string(n) + ": a lock on " + argument);
    }
    if (std::regex_search(code, environment)) faults.push_back("line " + std::to_string(n) + ": the environment read");
  }
  return faults;
}

TEST(ServiceDoors, TheCheckFindsLocksOfOthersAndEnvironmentReads) {
  struct Case {
    const char* text;
    std::size_t faults;
  } cases[] = {
      {"std::mutex mutex_;\nvoid f() { std::lock_guard lock(mutex_); }", 0},
      {"struct S { std::mutex wake_mutex; };\nvoid f(S* s) { std::unique_lock lock(s->wake_mutex); }", 0},
      {"void f(Administration& admin) { std::lock_guard lock(admin.lock_); }", 1},
      {"void f(ModelSlots& m) { std::unique_lock<std::mutex> lock(m.region_lock_); }", 1},
      {"std::mutex a;\nvoid f(X& x) { std::scoped_lock both(a, x.other); }", 1},
      {"const char* v = std::getenv(\"HOME\");", 1},
      {"// std::getenv is read once by the services\nint x;", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(faults_of(c.text, c.text).size(), c.faults);
  }
}

TEST(ServiceDoors, EndpointsAndMcpTakeNoServiceLockAndReadNoEnvironment) {
  const fs::path src = fs::path(ZANTREL_SOURCE_DIR) / "src";
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const char* area : {"server/endpoints", "server/mcp"}) {
    for (const auto& entry : fs::recursive_directory_iterator(src / area)) {
      const fs::path& path = entry.path();
      if (path.extension() != ".cpp" && path.extension() != ".h") continue;
      ++files;
      std::string own = read_file(path);
      for (const char* pair : {".h", ".cpp"}) {
        fs::path other = path;
        other.replace_extension(pair);
        if (other != path && fs::exists(other)) own += read_file(other);
      }
      for (const std::string& fault : faults_of(read_file(path), own))
        faults.push_back(fs::relative(path, src).string() + " " + fault);
    }
  }
  EXPECT_GT(files, 10u);
  std::string listed;
  for (const auto& f : faults) listed += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << "only a service takes its locks and reads the environment:" << listed;
}

}  // namespace

// Route handlers and MCP tools reach the services only through their
// functions: no file of src/server/endpoints or src/server/mcp takes a lock
// it does not declare itself (a service's locks are private to it), none
// reads the process environment (the services read it once, at start), and
// none reaches the detection store (the records' functions read and change
// it: no store() call, no name of the store's namespace). The hooks a
// service opens to tests (a friend "...TestHook") are defined by tests
// alone: under src/ they are only declared.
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

// "line N: ..." for each use of the store in `text`: a call of store() or a
// name of its namespace (store::).
std::vector<std::string> store_uses(const std::string& text) {
  static const std::regex use(R"((?:[.>]\s*store\s*\(\s*\))|(?:\bstore::))");
  std::vector<std::string> uses;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    const std::string code = line.substr(0, line.find("//"));
    if (std::regex_search(code, use)) uses.push_back("line " + std::to_string(n) + ": " + code);
  }
  return uses;
}

// "line N: ..." for each line of `text` that names a test hook other than
// to declare it ("class XTestHook;", "friend class XTestHook;").
std::vector<std::string> test_hooks_defined(const std::string& text) {
  static const std::regex named(R"(\w*TestHook\b)");
  static const std::regex declared(R"(^\s*(?:friend\s+)?(?:class|struct)\s+\w*TestHook\s*;\s*$)");
  std::vector<std::string> uses;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    const std::string code = line.substr(0, line.find("//"));
    if (std::regex_search(code, named) && !std::regex_match(code, declared))
      uses.push_back("line " + std::to_string(n) + ": " + code);
  }
  return uses;
}

TEST(ServiceDoors, TheChecksFindStoreUsesAndTestHooksDefined) {
  struct Case {
    const char* text;
    std::size_t store_uses, hooks;
  } cases[] = {
      {"auto db = records.store();", 1, 0},
      {"if (auto db = services->records.store ()) {}", 1, 0},
      {"store::SearchFilters filters;", 1, 0},
      {"const HistoryFilters filters{.limit = 5};", 0, 0},
      {"services.records.set_store(db);\nbool open = records.store_open();", 0, 0},
      {"// records.store() is not for routes\nint x;", 0, 0},
      {"class ModelSlotsTestHook;\n  friend class ModelSlotsTestHook;", 0, 0},
      {"class ModelSlotsTestHook { public: static void f(); };", 0, 1},
      {"ModelSlotsTestHook::hold_region_lock(models);", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(store_uses(c.text).size(), c.store_uses);
    EXPECT_EQ(test_hooks_defined(c.text).size(), c.hooks);
  }
}

TEST(ServiceDoors, EndpointsAndMcpReachNoStoreAndSourcesDefineNoTestHook) {
  const fs::path src = fs::path(ZANTREL_SOURCE_DIR) / "src";
  std::vector<std::string> faults;
  std::size_t endpoint_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    const std::string relative = fs::relative(path, src).string();
    const std::string text = read_file(path);
    if (relative.rfind("server/endpoints/", 0) == 0 || relative.rfind("server/mcp/", 0) == 0) {
      ++endpoint_files;
      for (const std::string& use : store_uses(text)) faults.push_back(relative + " " + use);
    }
    for (const std::string& use : test_hooks_defined(text)) faults.push_back(relative + " " + use);
  }
  EXPECT_GT(endpoint_files, 10u);
  std::string listed;
  for (const auto& f : faults) listed += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << "routes and tools reach the store through the records only; test hooks are "
                                 "defined by tests:"
                              << listed;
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

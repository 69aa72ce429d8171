// Route handlers and MCP tools reach the services only through their
// functions: no file of src/server/endpoints or src/server/mcp takes a lock
// it does not declare itself (a service's locks are private to it), none
// reads the process environment (the services read it once, at start), and
// none reaches the detection store (the records' functions read and change
// it: no store() call, no name of the store's namespace). The records are
// the store's only owner: no file of src/ but the records' own
// (server/core/records.*) and the store's (server/store) names the store
// class, and only records.cpp includes its header. The records' rules are
// theirs alone: an endpoint file takes no lock of its own, and no endpoint
// or MCP file holds a paging limit or decodes a stored JSON column (only
// request bodies are parsed there). No product source opens a door to
// tests: no name of a test hook ("...TestHook", "...Inspector", a
// "for_tests" namespace, "..._for_test"), and no friend that no product
// source defines (one a test would define to reach the internals).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// The lines of `text` without their comments; with `literals` false, also
// with the contents of their string literals taken out (a description may
// name a number or a class).
std::vector<std::string> code_lines(const std::string& text, bool literals = false) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string code;
    char quote = 0;  // inside a text ('"') or character ('\'') literal
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      const bool kept = !quote || quote == '\'' || literals || c == quote;
      if (quote) {
        if (c == '\\' && i + 1 < line.size()) {
          if (kept) code.append(line, i, 2);
          ++i;
          continue;
        }
        if (c == quote) quote = 0;
        if (kept) code += c;
        continue;
      }
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
      if (c == '"' || c == '\'') quote = c;
      code += c;
    }
    lines.push_back(code);
  }
  return lines;
}

// "line N: ..." for each line of `text` whose code matches `pattern` (its
// string literals kept when `literals`).
std::vector<std::string> lines_matching(const std::string& text, const std::regex& pattern, bool literals = false) {
  std::vector<std::string> found;
  const std::vector<std::string> lines = code_lines(text, literals);
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (std::regex_search(lines[n], pattern)) found.push_back("line " + std::to_string(n + 1) + ": " + lines[n]);
  return found;
}

// Each line that names a test hook.
std::vector<std::string> test_hooks_named(const std::string& text) {
  static const std::regex named(R"(\w*(?:TestHook|Inspector)\b|\bfor_tests?\b|\w+_for_tests?\b)");
  return lines_matching(text, named);
}

// The classes a friend declaration of `text` names ("friend struct
// a::B;" gives B), and the classes `text` defines.
std::set<std::string> friend_classes(const std::string& text) {
  static const std::regex friend_class(R"(\bfriend\s+(?:struct|class)\s+(?:[\w:]*::)?(\w+)\s*;)");
  std::set<std::string> names;
  for (const std::string& line : code_lines(text))
    for (std::sregex_iterator it(line.begin(), line.end(), friend_class), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}
std::set<std::string> classes_defined(const std::string& text) {
  static const std::regex defined(R"(\b(?:struct|class)\s+(?:[\w:]*::)?(\w+)\s*(?:final\s*)?(?:\{|:(?!:)))");
  std::set<std::string> names;
  for (const std::string& line : code_lines(text))
    for (std::sregex_iterator it(line.begin(), line.end(), defined), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// Each line that names the store class.
std::vector<std::string> store_class_named(const std::string& text) {
  static const std::regex named(R"(\bANPRDatabase\b)");
  return lines_matching(text, named);
}

// Each line that declares a mutex or takes a lock.
std::vector<std::string> locks_held(const std::string& text) {
  static const std::regex lock(R"(std::(?:recursive_|shared_|timed_)?mutex\b|\b(?:lock_guard|unique_lock|scoped_lock|shared_lock)\b)");
  return lines_matching(text, lock);
}

// Each line that bounds a limit (a number beyond 0 and 1 beside a limit,
// or a clamp of one), and each that decodes JSON other than a request's
// body.
std::vector<std::string> records_rules(const std::string& text) {
  static const std::regex limit(R"(\blimit\b)", std::regex::icase);
  static const std::regex bound(R"(\b(?:[2-9]|[1-9]\d+)\b|clamp\w*\s*[(<])");
  static const std::regex decode(R"(parse_json\s*\((?![^)]*body))");
  std::vector<std::string> found;
  const std::vector<std::string> with_literals = code_lines(text, true), bare = code_lines(text);
  for (std::size_t n = 0; n < bare.size(); ++n)
    if (std::regex_search(with_literals[n], limit) && std::regex_search(bare[n], bound))
      found.push_back("line " + std::to_string(n + 1) + ": " + with_literals[n]);
  for (std::string& f : lines_matching(text, decode)) found.push_back(std::move(f));
  return found;
}

TEST(ServiceDoors, TheChecksFindWhatOnlyTheRecordsAndTestsMayDo) {
  struct Case {
    const char* text;
    std::size_t store_uses, hooks, store_class, locks, rules;
  } cases[] = {
      {"auto db = records.store();", 1, 0, 0, 0, 0},
      {"if (auto db = services->records.store ()) {}", 1, 0, 0, 0, 0},
      {"store::SearchFilters filters;", 1, 0, 0, 0, 0},
      {"const HistoryFilters filters{.limit = 5};", 0, 0, 0, 0, 1},
      {"bool open = records.store_open();", 0, 0, 0, 0, 0},
      {"// records.store() is not for routes\nint x;", 0, 0, 0, 0, 0},
      {"class ModelSlotsTestHook;\n  friend class ModelSlotsTestHook;", 0, 2, 0, 0, 0},
      {"ModelSlotsTestHook::hold_region_lock(models);", 0, 1, 0, 0, 0},
      {"  friend struct PlateDetectorInspector;", 0, 1, 0, 0, 0},
      {"namespace for_tests {\nvoid set_os_arch(std::pair<std::string, std::string> value);\n}", 0, 1, 0, 0, 0},
      {"  void hold_region_lock_for_test();", 0, 1, 0, 0, 0},
      {"// tests hold the lock for_tests\nint x;", 0, 0, 0, 0, 0},
      {"std::shared_ptr<const zantrel::store::ANPRDatabase> db;", 1, 0, 1, 0, 0},
      {"// the records' ANPRDatabase\nconst char* t = \"ANPRDatabase\";", 0, 0, 0, 0, 0},
      {"std::mutex mutex_;", 0, 0, 0, 1, 0},
      {"std::lock_guard lock(m);", 0, 0, 0, 1, 0},
      {"rows = records.alerts(std::clamp(r.integer(\"limit\"), 1, 500));", 0, 0, 0, 0, 1},
      {"const int64_t limit = r.integer(\"limit\").value_or(100);", 0, 0, 0, 0, 1},
      {"if (limit > kMaxHistoryRows) limit = kMaxHistoryRows;", 0, 0, 0, 0, 0},
      {"query(\"limit\", ParamType::integer, RecordLimits::history.fallback)", 0, 0, 0, 0, 0},
      {"property(\"integer\", \"Maximum number of results (default 20)\", 20)", 0, 0, 0, 0, 0},
      {"limit = it->get<bool>() ? 1 : 0;", 0, 0, 0, 0, 0},
      {"const Json rows = parse_json(value.get<std::string>());", 0, 0, 0, 0, 1},
      {"body = request.parse_json_body(text);\nconst Json data = parse_json(r.body());", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(store_uses(c.text).size(), c.store_uses);
    EXPECT_EQ(test_hooks_named(c.text).size(), c.hooks);
    EXPECT_EQ(store_class_named(c.text).size(), c.store_class);
    EXPECT_EQ(locks_held(c.text).size(), c.locks);
    EXPECT_EQ(records_rules(c.text).size(), c.rules);
  }
}

TEST(ServiceDoors, OnlyTheRecordsReachTheStoreAndHoldTheirRules) {
  const fs::path src = fs::path(ZANTREL_SOURCE_DIR) / "src";
  std::vector<std::string> faults;
  std::size_t endpoint_files = 0, records_files = 0;
  const auto fault = [&](const std::string& file, const std::vector<std::string>& found, const char* what) {
    for (const std::string& f : found) faults.push_back(file + " " + what + ": " + f);
  };
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    const std::string relative = fs::relative(path, src).string();
    const std::string text = read_file(path);
    const bool endpoint = relative.rfind("server/endpoints/", 0) == 0;
    const bool mcp = relative.rfind("server/mcp/", 0) == 0;
    const bool records = relative == "server/core/records.h" || relative == "server/core/records.cpp";
    records_files += records;
    if (endpoint || mcp) {
      ++endpoint_files;
      fault(relative, store_uses(text), "reaches the store");
      fault(relative, records_rules(text), "holds a records rule");
    }
    if (endpoint) fault(relative, locks_held(text), "holds a lock");
    if (relative.rfind("server/store/", 0) != 0) {
      if (!records) fault(relative, store_class_named(text), "names the store");
      // The records' own files alone include the store's headers: the
      // store itself in records.cpp only, its values (store_values.h) in
      // records.h and the history rows too. No other header sees the store.
      static const std::regex store_class_header(R"(#\s*include\s*"server/store/anpr_database\.h")");
      static const std::regex store_header(R"(#\s*include\s*"server/store/)");
      const bool records_source = relative == "server/core/records.cpp";
      const bool records_part = records || relative.rfind("server/core/history_rows.", 0) == 0;
      if (!records_source) fault(relative, lines_matching(text, store_class_header, true), "includes the store's class");
      if (!records_part) fault(relative, lines_matching(text, store_header, true), "includes the store");
    }
    fault(relative, test_hooks_named(text), "opens a door to tests");
  }
  EXPECT_GT(endpoint_files, 10u);
  EXPECT_EQ(records_files, 2u);
  std::string listed;
  for (const auto& f : faults) listed += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << "the records alone reach the store and hold its rules; no source opens a door to "
                                 "tests:"
                              << listed;
}

TEST(ServiceDoors, FriendsAreClassesTheProductDefines) {
  const std::string text = R"(class DecodeBuffers {
  friend cv::Mat decode_bgr(const void* data, std::size_t size, DecodeBuffers& buffers);
  friend class ServerStatus;
  friend struct detection::legacy::EngineInspector;
  struct Memory;
};
struct za_anpr_mmc_local::ChildSlot {
};
class ServerStatus final : public View {};
// friend struct Ghost;
)";
  EXPECT_EQ(friend_classes(text), (std::set<std::string>{"ServerStatus", "EngineInspector"}));
  EXPECT_EQ(classes_defined(text), (std::set<std::string>{"DecodeBuffers", "ChildSlot", "ServerStatus"}));
}

TEST(ServiceDoors, NoProductSourceBefriendsAClassItDoesNotDefine) {
  const fs::path src = fs::path(ZANTREL_SOURCE_DIR) / "src";
  std::map<std::string, std::vector<std::string>> friends;  // class -> files naming it a friend
  std::set<std::string> defined;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    const std::string text = read_file(path);
    for (const std::string& name : friend_classes(text)) friends[name].push_back(fs::relative(path, src).string());
    for (const std::string& name : classes_defined(text)) defined.insert(name);
  }
  EXPECT_FALSE(friends.empty());
  std::string listed;
  for (const auto& [name, files] : friends)
    if (!defined.contains(name))
      for (const std::string& file : files) listed += "\n  " + file + ": friend " + name;
  EXPECT_TRUE(listed.empty()) << "friends no product source defines (a door a test would open):" << listed;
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

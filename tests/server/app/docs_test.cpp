// The application's route table against the 39 routes it must hold, and its
// API description: validated by swagger-parser and rendered offline by both
// documentation pages in headless Chromium.
//
// The route families are filled in one by one; a family that is not there
// yet has no routes at all. These tests check every route that is present
// (family complete, method, path, tag, handler name, matching order) and
// demand exactly 39 operations once every family is present.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "app_test_support.h"
#include "common/process.h"
#include "server/http/openapi.h"

namespace zantrel::server::test {
namespace {

// One expected route: number is its place in the table and must rise in registration order, and
// family groups routes that must be present all together or not at all.
struct Row {
  int number;
  const char* method;
  const char* path;
  const char* tag;  // "" : untagged
  const char* name;
  const char* family;  // the register_* function that adds it
};

// The expected routes in the order the application must register them; since find_row matches on
// method and path alone, each method and path pair appears once, and counting rows per family here
// (for example 14 for "records", rows 18 to 31) gives the totals Present compares against.
const std::vector<Row> kRouteTable = {
    {1, "GET", "/", "", "dashboard", "dashboard"},
    {2, "GET", "/api/images/{filename}", "Images", "serve_image", "dashboard"},
    {3, "GET", "/api/health", "Health", "health", "health"},
    {4, "GET", "/api/regions", "Info", "regions", "region"},
    {5, "GET", "/api/region", "Info", "get_region", "region"},
    {6, "PUT", "/api/region", "Info", "set_region", "region"},
    {7, "PUT", "/api/models", "Info", "change_models", "region"},
    {8, "POST", "/api/anpr", "Detection", "anpr_file", "recognition"},
    {9, "POST", "/api/anpr/base64", "Detection", "anpr_base64", "recognition"},
    {10, "POST", "/api/anpr/binary", "Detection", "anpr_binary", "recognition"},
    {11, "POST", "/api/anpr/url", "Detection", "anpr_url", "recognition"},
    {12, "POST", "/api/anpr/batch", "Detection", "anpr_batch", "recognition"},
    {13, "POST", "/api/anpr/mmc", "Detection + MMC", "anpr_mmc_file", "recognition"},
    {14, "POST", "/api/anpr/mmc/base64", "Detection + MMC", "anpr_mmc_base64", "recognition"},
    {15, "POST", "/api/anpr/mmc/binary", "Detection + MMC", "anpr_mmc_binary", "recognition"},
    {16, "POST", "/api/anpr/mmc/url", "Detection + MMC", "anpr_mmc_url", "recognition"},
    {17, "POST", "/api/anpr/mmc/batch", "Detection + MMC", "anpr_mmc_batch", "recognition"},
    {18, "GET", "/api/stats", "Stats", "stats", "records"},
    {19, "GET", "/api/stats/chart", "Stats", "stats_chart", "records"},
    {20, "GET", "/api/history", "Stats", "history", "records"},
    {21, "GET", "/api/history/search", "Stats", "history_search", "records"},
    {22, "GET", "/api/history/export/{fmt}", "Stats", "history_export", "records"},
    {23, "GET", "/api/history/{detection_id}", "Stats", "history_detail", "records"},
    {24, "DELETE", "/api/history/{detection_id}", "Stats", "history_delete", "records"},
    {25, "POST", "/api/history/batch-delete", "Stats", "history_batch_delete", "records"},
    {26, "GET", "/api/watchlist", "Watchlist", "watchlist_list", "records"},
    {27, "POST", "/api/watchlist", "Watchlist", "watchlist_add", "records"},
    {28, "DELETE", "/api/watchlist/{watchlist_id}", "Watchlist", "watchlist_remove", "records"},
    {29, "GET", "/api/alerts", "Watchlist", "alerts_list", "records"},
    {30, "GET", "/api/alerts/count", "Watchlist", "alerts_count", "records"},
    {31, "POST", "/api/alerts/read", "Watchlist", "alerts_mark_read", "records"},
    {32, "GET", "/api/mmc/status", "MMC", "mmc_status", "mmc"},
    {33, "PUT", "/api/mmc/backend", "MMC", "set_mmc_backend", "mmc"},
    {34, "GET", "/api/logs", "System", "logs", "system"},
    {35, "GET", "/api/events", "System", "sse_events", "system"},
    {36, "GET", "/api/threads", "System", "get_threads", "system"},
    {37, "PUT", "/api/threads", "System", "set_threads", "system"},
    {38, "GET", "/api/health/check", "Health", "health_check", "health_check"},
    {39, "GET", "/api/config", "System", "get_config", "config"},
};

// A linear search that compares each row's C strings with the given strings by content; nullptr
// for a route the table lacks, which present() reports as a failure and the tag check simply
// skips.
const Row* find_row(const std::string& method, const std::string& path) {
  for (const Row& row : kRouteTable)
    if (row.method == method && row.path == path) return &row;
  return nullptr;
}

// What the table holds of the expected routes, and which families are in.
struct Present {
  // Pushed in the order the application registered its routes, each pointing into kRouteTable, so
  // the sort check can compare that order with the rows' numbers.
  std::vector<const Row*> rows;  // in the table's order
  // A family the application has not registered gets no key at all rather than a zero count.
  std::map<std::string, int> per_family;
  // True only when every family has its full count, e.g. region at 4 and recognition at 10; a
  // partial family or an absent one makes the maps differ.
  bool all_families() const {
    std::map<std::string, int> expected;
    for (const Row& row : kRouteTable) ++expected[row.family];
    return per_family == expected;
  }
  // Names each family with no route present, once each, in the table's order, e.g. " mmc system".
  std::string missing_families() const {
    std::string out;
    for (const Row& row : kRouteTable)
      if (!per_family.count(row.family) && out.find(row.family) == std::string::npos) out += std::string(" ") + row.family;
    return out;
  }
};

// Builds a fresh Application from the test config before each test; most tests read its route
// table or OpenAPI document directly, and only the rendering test serves them.
class Docs : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_ = create_app(config());
  }

  // Walks every registered entry and skips those without a route; a route missing from the table
  // is a non-fatal failure and is left out of the counts, so the remaining checks still run.
  Present present() const {
    Present p;
    for (const auto& entry : app_->routes().entries()) {
      if (!entry.route) continue;
      const Row* row = find_row(entry.route->method, entry.route->path);
      if (!row) {
        ADD_FAILURE() << "a route the table does not have: " << entry.route->method << " " << entry.route->path;
        continue;
      }
      p.rows.push_back(row);
      ++p.per_family[row->family];
    }
    return p;
  }

  // A server of the route table alone (no start-up needed for the documents).
  std::unique_ptr<web::Server> docs_server() const {
    // Port 0 lets the system choose a free port, which the rendering test reads back through
    // port().
    auto server = std::make_unique<web::Server>(app_->routes(), app_->server_options("127.0.0.1", 0));
    server->start();
    return server;
  }

  static process::RunResult node(const std::vector<std::string>& args) {
    // The first argument after the script picks the check ("validate" or "render"), followed by
    // the server's base URL.
    std::vector<std::string> argv = {"node", ZANTREL_DOCS_CHECK_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    // Run in a new session and stopped after 120 s, so a hung check fails the test instead of
    // blocking it.
    return process::run(argv, {.new_session = true, .timeout = process::Seconds(120)});
  }

  std::unique_ptr<Application> app_;
};

TEST_F(Docs, RouteTableHoldsWholeFamiliesInTableOrder) {
  const Present p = present();
  ASSERT_FALSE(p.rows.empty());
  // The rows' numbers must rise in registration order: registering /api/history/{detection_id}
  // (23) before /api/history/search (21) fails here.
  EXPECT_TRUE(std::is_sorted(p.rows.begin(), p.rows.end(),
                             [](const Row* a, const Row* b) { return a->number < b->number; }))
      << "routes out of the table's order";
  std::map<std::string, int> expected;
  for (const Row& row : kRouteTable) ++expected[row.family];
  // Only families with at least one route are checked here, so a family that is wholly absent
  // passes and is named in the note below instead.
  for (const auto& [family, count] : p.per_family) EXPECT_EQ(count, expected[family]) << family << " is incomplete";
  // Each route's tag and handler name.
  for (const auto& entry : app_->routes().entries()) {
    if (!entry.route) continue;
    const Row* row = find_row(entry.route->method, entry.route->path);
    if (!row) continue;
    SCOPED_TRACE(row->path);
    EXPECT_EQ(entry.route->name, row->name);
    // An empty tag in the table means the route must carry no tags at all; otherwise it must carry
    // exactly that one tag.
    EXPECT_EQ(entry.route->tags, *row->tag ? std::vector<std::string>{row->tag} : std::vector<std::string>{});
  }
  // The count of 39 is demanded only once every family is in; until then the test passes and a
  // note on stdout lists what is missing.
  if (p.all_families()) {
    EXPECT_EQ(p.rows.size(), 39u);
  } else {
    std::cout << "[ NOTE ] families not registered yet:" << p.missing_families() << "; " << p.rows.size()
              << " of 39 routes present\n";
  }
}

TEST_F(Docs, DocumentHasTheApplicationsInfoAndEveryPresentOperation) {
  const Present p = present();
  const Json doc = web::openapi_document(app_->routes(), app_->info());
  EXPECT_EQ(doc["info"], (Json{{"title", "Zantrel ANPR Server"},
                               {"description",
                                "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard "
                                "interfaces."},
                               {"version", _pkg_version}}));
  int operations = 0;
  std::vector<std::string> tags_in_order;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      ++operations;
      // The document keys methods in lower case, so they are upper-cased before find_row can match
      // the table's "GET" or "POST".
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      const Row* row = find_row(upper, path);
      ASSERT_NE(row, nullptr) << upper << " " << path;
      EXPECT_EQ(op["summary"].is_string(), true);
      // An operation has a tags entry exactly when its row's tag is non-empty; the dashboard
      // route, untagged in the table, must have none.
      EXPECT_EQ(op.contains("tags"), *row->tag != '\0') << path;
      if (op.contains("tags")) {
        // Only the first tag counts, and each tag is recorded where it first appears as the
        // document's paths are iterated, so the expected list is the order tags first appear in.
        const std::string tag = op["tags"][0];
        if (std::find(tags_in_order.begin(), tags_in_order.end(), tag) == tags_in_order.end())
          tags_in_order.push_back(tag);
      }
    }
  }
  // Every operation in the document must stand for a present route; a route left out of the
  // document or described twice changes this count.
  EXPECT_EQ(operations, static_cast<int>(p.rows.size()));
  if (p.all_families()) {
    EXPECT_EQ(operations, 39);
    EXPECT_EQ(tags_in_order, (std::vector<std::string>{"Images", "Health", "Info", "Detection", "Detection + MMC",
                                                        "Stats", "Watchlist", "MMC", "System"}));
  }
}

TEST_F(Docs, OperationsThatReadAJsonBodyDescribeIt) {
  struct Case {
    const char* method;
    const char* path;
    std::map<std::string, std::string> members;  // name -> type
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"put", "/api/region", {{"region", "string"}}, {"region"}},
      {"post", "/api/anpr/url", {{"url", "string"}, {"region", "string or null"}}, {"url"}},
      {"post", "/api/anpr/mmc/url", {{"url", "string"}, {"region", "string or null"}}, {"url"}},
      {"put", "/api/models", {{"detector_model", "string"}, {"ocr_model", "string"}}, {}},
      {"post", "/api/history/batch-delete", {{"ids", "array of integer"}}, {"ids"}},
      {"put", "/api/mmc/backend", {{"backend", "string"}}, {"backend"}},
  };
  const Json doc = web::openapi_document(app_->routes(), app_->info());
  // Turns a member's schema into text, e.g. an anyOf of string and null gives "string or null" and
  // an array of integers gives "array of integer"; only the first two anyOf branches are read.
  auto type_of = [](const Json& s) -> std::string {
    if (s.contains("anyOf")) return s["anyOf"][0]["type"].get<std::string>() + " or " + s["anyOf"][1]["type"].get<std::string>();
    if (s["type"] == "array") return "array of " + s["items"]["type"].get<std::string>();
    return s["type"];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Json& body = doc["paths"][c.path][c.method]["requestBody"];
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["required"], true);
    const std::string ref = body["content"]["application/json"]["schema"]["$ref"];
    // The schema name is the last segment of the $ref, so "#/components/schemas/RegionChange"
    // would give "RegionChange".
    const Json& schema = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
    EXPECT_EQ(schema["type"], "object");
    std::map<std::string, std::string> members;
    for (const auto& [name, member] : schema["properties"].items()) members[name] = type_of(member);
    EXPECT_EQ(members, c.members);
    // A schema without "required" is read as an empty array, which is what the /api/models case
    // expects.
    EXPECT_EQ(schema.value("required", Json::array()), Json(c.required));
  }
  EXPECT_EQ(doc["components"]["schemas"]["MmcBackendChange"]["properties"]["backend"]["enum"],
            Json::array({"cloud", "local"}));
}

TEST_F(Docs, ClientSectionOfTheGuideListsTheAnswersOfTheDescription) {
  // The table of docs/server.md: "| `METHOD /path` | 400, 413, 503 |".
  std::map<std::string, std::string> guide;
  std::ifstream in(ZANTREL_SERVER_GUIDE);
  // A line such as "| `POST /api/anpr` | 400, 413, 503 |" yields key "POST /api/anpr" and value
  // "400, 413, 503"; every other line of the guide is ignored.
  const std::regex row(R"(^\| `([A-Z]+ /[^`]*)` \| ([0-9, ]+) \|$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) guide[m[1]] = m[2];
  }
  // An unreadable guide file also leaves the map empty, so it fails here too.
  ASSERT_FALSE(guide.empty()) << "no table of answers in docs/server.md";

  const Json doc = web::openapi_document(app_->routes(), app_->info());
  std::map<std::string, std::string> described;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      std::string statuses;
      for (const auto& [status, answer] : op["responses"].items()) {
        // 200 and 422 are never listed in the guide, so they are skipped; the other statuses are
        // joined in the document's order, and the guide must list them the same way.
        if (status == "200" || status == "422") continue;
        EXPECT_FALSE(answer.value("description", "").empty()) << method << " " << path << " " << status;
        statuses += (statuses.empty() ? "" : ", ") + status;
      }
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      // An operation with no answers besides 200 and 422 is left out, so the guide must have no
      // row for it either.
      if (!statuses.empty()) described[upper + " " + path] = statuses;
    }
  }
  EXPECT_EQ(guide, described);

  // What a client must tell apart: a refusal at the server's bounds says
  // when to come again (a store busy with another program among them); a
  // lasting state or a missing entry does not.
  const Json& paths = doc["paths"];
  struct Case {
    const char* path;
    const char* method;
    const char* status;
    bool retry_after;
  };
  for (const Case& c : {Case{"/api/anpr", "post", "503", true}, Case{"/api/anpr/batch", "post", "503", true},
                        Case{"/api/events", "get", "503", true},
                        Case{"/api/watchlist/{watchlist_id}", "delete", "503", true},
                        Case{"/api/watchlist/{watchlist_id}", "delete", "404", false},
                        Case{"/api/history/{detection_id}", "get", "404", false},
                        Case{"/api/watchlist", "post", "409", false}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.status);
    // value() with a null default leaves a missing status as null, so the object check fails
    // instead of adding an entry.
    const Json answer = paths[c.path][c.method]["responses"].value(c.status, Json());
    ASSERT_TRUE(answer.is_object());
    // A 503 must name Retry-After in its headers, while 404 and 409 must not.
    EXPECT_EQ(answer.contains("headers") && answer["headers"].contains("Retry-After"), c.retry_after);
  }
}

TEST_F(Docs, DescriptionValidatesAndPagesRenderOffline) {
  auto server = docs_server();
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // The count comes from the routes present, so this test holds while some families are still
  // unregistered.
  const int operations = static_cast<int>(present().rows.size());

  auto validated = node({"validate", base});
  ASSERT_TRUE(validated.status.success()) << validated.out << validated.err;
  // The validate run prints JSON whose operation count must match the routes served.
  EXPECT_EQ(parse_json(validated.out)["operations"], operations);

  // The expected count is passed so the render run can compare it against what each page shows.
  auto rendered = node({"render", base, std::to_string(operations)});
  ASSERT_TRUE(rendered.status.success()) << rendered.out << rendered.err;
  const Json result = parse_json(rendered.out);
  EXPECT_EQ(result["swagger"]["title"], "Zantrel ANPR Server - Swagger UI");
  EXPECT_EQ(result["swagger"]["operations"], operations);
  EXPECT_EQ(result["redoc"]["operations"], operations);
  // Both lists reported by the render run must be empty for the pages to pass.
  EXPECT_EQ(result["refused"], Json::array());
  EXPECT_EQ(result["errors"], Json::array());
}

}  // namespace
}  // namespace zantrel::server::test

// The API description built from the route table, the documentation pages
// and their embedded assets; the description validated by swagger-parser
// and both pages rendered offline in headless Chromium (Node scripts).
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/process.h"
#include "http_test_kit.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;

namespace {

// The title holds < and > so the docs pages show whether it is HTML-escaped, and System has an
// empty description, which the document leaves out (tags[2] below).
ServerOptions docs_options() {
  ServerOptions o = engine_options();
  o.api = ApiInfo{.title = "Test <API>", .description = "Routes of the layer's tests.", .version = "1.2.3",
                  .tags = {{"Items", "Things with ids"}, {"Upload", "Bodies"}, {"System", ""}}};
  return o;
}

// Counts the entries under each path item, so /api/items/{item_id} with get and delete counts two;
// the Node scripts' counts are compared with this.
int operation_count(const Json& doc) {
  int n = 0;
  for (const auto& [path, item] : doc["paths"].items()) n += static_cast<int>(item.size());
  return n;
}

// Runs the docs check script with node in a new session with the given arguments after the script
// path, and allows it 120 seconds.
process::RunResult node(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", ZANTREL_DOCS_CHECK_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv, {.new_session = true, .timeout = process::Seconds(120)});
}

TEST(OpenApi, DocumentFromTheRouteTable) {
  // Builds the document directly, without a server, from the test table plus one schema and a
  // route that refers to it by $ref.
  RouteTable routes = test_routes();
  routes.add_schema("Thing", Json{{"type", "object"}, {"title", "Thing"}});
  routes.add({.method = "GET", .path = "/api/thing", .name = "get_thing", .tags = {"Items"},
              .summary = "One thing", .response_schema = Json{{"$ref", "#/components/schemas/Thing"}},
              .handler = [](const Request&) { return Response::json(Json::object()); }});
  const Json doc = openapi_document(routes, docs_options().api);

  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"], (Json{{"title", "Test <API>"}, {"description", "Routes of the layer's tests."}, {"version", "1.2.3"}}));
  EXPECT_EQ(doc["tags"][0], (Json{{"name", "Items"}, {"description", "Things with ids"}}));
  EXPECT_EQ(doc["tags"][2], (Json{{"name", "System"}}));

  const Json& list = doc["paths"]["/api/items"]["get"];
  EXPECT_EQ(list["tags"], Json::array({"Items"}));
  // The summary comes from the route name: list_items becomes List Items.
  EXPECT_EQ(list["summary"], "List Items");
  EXPECT_EQ(list["description"], "Lists items.");
  // As the expectations show, the id joins name, path with / { } turned to underscores, and
  // method: list_items, /api/items and get give list_items_api_items_get, and {item_id} becomes
  // __item_id__ below.
  EXPECT_EQ(list["operationId"], "list_items_api_items_get");
  // A parameter with a default is not required; its description appears both on the parameter and
  // on the schema, whose title comes from the name.
  EXPECT_EQ(list["parameters"][0],
            (Json{{"name", "limit"}, {"in", "query"}, {"description", "How many"}, {"required", false},
                  {"schema", {{"type", "integer"}, {"title", "Limit"}, {"description", "How many"}, {"default", 100}}}}));
  // q has no default, so its schema allows a string or null.
  EXPECT_EQ(list["parameters"][1]["schema"],
            (Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}, {"title", "Q"}}));
  // A route with parameters gets a 422 answer pointing at HTTPValidationError.
  EXPECT_EQ(list["responses"]["422"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/HTTPValidationError");

  const Json& item = doc["paths"]["/api/items/{item_id}"];
  EXPECT_EQ(item["get"]["operationId"], "get_item_api_items__item_id__get");
  EXPECT_EQ(item["delete"]["operationId"], "delete_item_api_items__item_id__delete");
  EXPECT_EQ(item["get"]["parameters"][0],
            (Json{{"name", "item_id"}, {"in", "path"}, {"required", true},
                  {"schema", {{"type", "integer"}, {"title", "Item Id"}}}}));
  // Undeclared "{filename}" is a text path parameter.
  EXPECT_EQ(doc["paths"]["/api/files/{filename}"]["get"]["parameters"][0]["schema"]["type"], "string");

  // No parameters: no 422; HTML routes say so.
  EXPECT_FALSE(doc["paths"]["/api/fault"]["get"]["responses"].contains("422"));
  EXPECT_EQ(doc["paths"]["/"]["get"]["responses"]["200"]["content"],
            (Json{{"text/html", {{"schema", {{"type", "string"}}}}}}));
  EXPECT_EQ(doc["paths"]["/api/thing"]["get"]["summary"], "One thing");
  EXPECT_EQ(doc["paths"]["/api/thing"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Thing");

  // Request bodies: a multipart form and a JSON model.
  EXPECT_EQ(doc["paths"]["/api/upload"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"],
            "#/components/schemas/Body_upload_api_upload_post");
  const Json& schemas = doc["components"]["schemas"];
  // A form file is a binary string, titled from the field name; region is optional, so only image
  // is required.
  EXPECT_EQ(schemas["Body_upload_api_upload_post"]["properties"]["image"],
            (Json{{"type", "string"}, {"format", "binary"}, {"title", "Image"}}));
  EXPECT_EQ(schemas["Body_upload_api_upload_post"]["required"], Json::array({"image"}));
  EXPECT_EQ(schemas["Body_batch_api_batch_post"]["properties"]["images"]["type"], "array");
  EXPECT_EQ(schemas["Base64ImageRequest"]["required"], Json::array({"image"}));
  EXPECT_EQ(schemas["Base64ImageRequest"]["properties"]["limit"]["default"], 5);
  // Component schemas come out sorted by name.
  std::vector<std::string> names;
  for (const auto& [name, s] : schemas.items()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(schemas.contains("ValidationError"));

  // The mount and the documentation routes are not operations.
  EXPECT_FALSE(doc["paths"].contains("/mcp"));
  EXPECT_FALSE(doc["paths"].contains("/openapi.json"));
}

TEST(OpenApi, OtherAnswersFollowTheValidationAnswerByStatus) {
  RouteTable routes = test_routes();
  const Handler ok = [](const Request&) { return Response::json(Json::object()); };
  // The two 503 entries are given apart, with 400 and 404 between them, and must end up as one
  // answer placed after 404.
  routes.add({.method = "PUT", .path = "/api/limits", .name = "set_limits",
              .params = {required_query("count", ParamType::integer)},
              .other_answers = {{503, "Busy.", true}, {400, "Out of range."}, {503, "Not loaded."},
                                {404, "No such limit."}},
              .handler = ok});
  // This route has no parameters, so its answers hold 503 but no 422.
  routes.add({.method = "DELETE", .path = "/api/limits", .name = "clear_limits",
              .other_answers = {{503, "Not loaded."}}, .handler = ok});
  const Json doc = openapi_document(routes, docs_options().api);

  const Json& set = doc["paths"]["/api/limits"]["put"]["responses"];
  std::vector<std::string> statuses;
  for (const auto& [status, answer] : set.items()) statuses.push_back(status);
  // 200 and 422 as before, then the others in the order of their statuses.
  ASSERT_EQ(statuses, (std::vector<std::string>{"200", "422", "400", "404", "503"}));
  // No response_schema is given, so the 200 content carries an empty schema.
  EXPECT_EQ(set["200"], (Json{{"description", "Successful Response"},
                              {"content", {{"application/json", {{"schema", Json::object()}}}}}}));
  EXPECT_EQ(set["400"], (Json{{"description", "Out of range."}}));
  // The reasons of one status in one description, in the order given; a
  // reason with Retry-After gives the answer the header.
  EXPECT_EQ(set["503"]["description"], "Busy. Not loaded.");
  EXPECT_EQ(set["503"]["headers"]["Retry-After"]["schema"], (Json{{"type", "integer"}}));
  EXPECT_FALSE(set["404"].contains("headers"));
  const Json& clear = doc["paths"]["/api/limits"]["delete"]["responses"];
  // value yields null when 503 is absent, so the check fails instead of reading a missing key.
  EXPECT_EQ(clear.value("503", Json()), (Json{{"description", "Not loaded."}}));
  EXPECT_FALSE(clear.contains("422"));
  // Routes without other answers keep theirs.
  EXPECT_EQ(doc["paths"]["/api/fault"]["get"]["responses"].size(), 1u);
}

TEST(OpenApi, PagesAndAssetsAreServedLocally) {
  // One server serves the document, both pages and their assets; a second with docs off answers
  // 404 for /docs.
  auto server = start_server(test_routes(), docs_options());
  auto doc = request(*server, "GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("content-type"), "application/json");
  EXPECT_EQ(parse_json(doc.body)["info"]["version"], "1.2.3");

  auto docs = request(*server, "GET", "/docs");
  EXPECT_EQ(docs.header("content-type"), "text/html; charset=utf-8");
  // The title appears HTML-escaped: < and > become &lt; and &gt;.
  EXPECT_NE(docs.body.find("<title>Test &lt;API&gt; - Swagger UI</title>"), std::string::npos);
  auto redoc = request(*server, "GET", "/redoc");
  EXPECT_NE(redoc.body.find("<redoc spec-url=\"/openapi.json\">"), std::string::npos);
  for (const auto& page : {docs.body, redoc.body}) EXPECT_EQ(page.find("https://"), std::string::npos);

  struct Asset {
    const char* path;
    const char* type;
    const char* marker;
  };
  for (const Asset& a : {Asset{"/docs/assets/swagger-ui-bundle.js", "text/javascript; charset=utf-8", "SwaggerUIBundle"},
                         Asset{"/docs/assets/swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui"},
                         Asset{"/docs/assets/favicon.png", "image/png", "PNG"},
                         Asset{"/redoc/assets/redoc.standalone.js", "text/javascript; charset=utf-8", "Redoc"}}) {
    SCOPED_TRACE(a.path);
    auto r = request(*server, "GET", a.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), a.type);
    // Each asset must come from the server with its type, over 500 bytes and holding its marker
    // text.
    EXPECT_GT(r.body.size(), 500u);
    EXPECT_NE(r.body.find(a.marker), std::string::npos);
  }
  // /docs/ with a trailing slash is answered with a 307 redirect rather than the page.
  EXPECT_EQ(request(*server, "GET", "/docs/").status, 307);

  ServerOptions off = docs_options();
  off.docs = false;
  auto bare = start_server(test_routes(), off);
  EXPECT_EQ(request(*bare, "GET", "/docs").status, 404);
}

TEST(OpenApi, DocumentValidatesWithSwaggerParser) {
  auto server = start_server(test_routes(), docs_options());
  const int operations = operation_count(parse_json(request(*server, "GET", "/openapi.json").body));
  // The validator's count of operations must equal the one taken from the served document.
  auto run = node({"validate", url(*server, "")});
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  Json result = parse_json(run.out);
  EXPECT_EQ(result["operations"], operations);
}

TEST(OpenApi, PagesRenderOfflineInChromium) {
  auto server = start_server(test_routes(), docs_options());
  const int operations = operation_count(parse_json(request(*server, "GET", "/openapi.json").body));
  // The render script loads both pages from the local server; its result gives each page's
  // operation count, the Swagger UI title and tags, and a list of refused loads that must be
  // empty.
  std::vector<std::string> args = {"render", url(*server, ""), std::to_string(operations)};
  if (const char* shot = std::getenv("ZANTREL_DOCS_SCREENSHOT")) args.push_back(shot);  // to look at the page
  auto run = node(args);
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  Json result = parse_json(run.out);
  EXPECT_EQ(result["swagger"]["operations"], operations);
  EXPECT_EQ(result["swagger"]["title"], "Test <API> - Swagger UI");
  // The three declared tags in order, then default for the dashboard route, which has no tags.
  EXPECT_EQ(result["swagger"]["tags"], Json::array({"Items", "Upload", "System", "default"}));
  EXPECT_EQ(result["redoc"]["operations"], operations);
  EXPECT_EQ(result["refused"], Json::array());
}

}  // namespace

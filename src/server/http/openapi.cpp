/*
 * Builds an OpenAPI 3.1 document from a route table and serves it, with two documentation pages
 * and their embedded assets, as extra GET routes. openapi_document walks the table's entries and
 * calls operation for each listed route; operation writes request-body schemas into a components
 * map they share and raises a flag when the route has parameters or a body, and only then are the
 * validation-error schemas added. Table-level schemas are copied in after the route ones, so a
 * table schema of the same name replaces a route's. documentation_routes keeps a pointer to the
 * table, so the table must outlive the routes it returns.
 */
#include "server/http/openapi.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "common/ascii.h"
#include "server/http/doc_assets.h"

namespace zantrel::web {
namespace {

// "history_detail" -> "History Detail": "_" as a blank, every run of
// letters with its first letter upper-cased and the rest lower-cased.
std::string title_of(std::string_view name) {
  // Digits and other non-letters end a word, so "v2beta" becomes "V2Beta": 'v' is upper-cased, '2'
  // is kept and ends the word, 'b' starts a new one.
  std::string out;
  bool in_word = false;
  for (char c : name) {
    if (c == '_') c = ' ';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out.push_back(letter ? (in_word ? ascii_lower(c) : ascii_upper(c)) : c);
    in_word = letter;
  }
  return out;
}

// Every non-word character becomes "_", then the lower-cased method is appended: name "get_item",
// path "/items/{id}", GET gives "get_item_items__id__get". The id also names a route's form schema
// ("Body_" + id).
std::string operation_id(const Route& r) {
  std::string id = r.name + r.path;
  for (char& c : id) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) c = '_';
  }
  return id + "_" + ascii_lower(r.method);
}

const char* type_name(ParamType t) {
  switch (t) {
    case ParamType::string: return "string";
    case ParamType::integer: return "integer";
    case ParamType::number: return "number";
    case ParamType::boolean: return "boolean";
  }
  // Reached only for a value outside the four enumerators.
  return "string";
}

// A value's schema: required, or optional with a default, or optional
// without one (then null is allowed).
Json value_schema(ParamType type, bool required, const Json& default_value, const std::string& name,
                  const std::string& description) {
  // A plain type when the value is required or has a default; an optional value without a default
  // also admits null. An optional integer with default 10 gives
  // {"type":"integer","title":...,"default":10}.
  Json s = Json::object();
  if (required || !default_value.is_null()) {
    s["type"] = type_name(type);
  } else {
    s["anyOf"] = Json::array({Json{{"type", type_name(type)}}, Json{{"type", "null"}}});
  }
  s["title"] = title_of(name);
  if (!description.empty()) s["description"] = description;
  if (!required && !default_value.is_null()) s["default"] = default_value;
  return s;
}

// The shapes that the 422 answers reference: each error's location is a list of strings or
// integers.
Json validation_schemas() {
  Json loc_item = Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"}}})}};
  Json validation_error = {
      {"properties",
       {{"loc", {{"items", loc_item}, {"type", "array"}, {"title", "Location"}}},
        {"msg", {{"type", "string"}, {"title", "Message"}}},
        {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
      {"type", "object"},
      {"required", Json::array({"loc", "msg", "type"})},
      {"title", "ValidationError"}};
  Json http_validation_error = {
      {"properties",
       {{"detail",
         {{"items", {{"$ref", "#/components/schemas/ValidationError"}}}, {"type", "array"}, {"title", "Detail"}}}}},
      {"type", "object"},
      {"title", "HTTPValidationError"}};
  return Json{{"HTTPValidationError", http_validation_error}, {"ValidationError", validation_error}};
}

// The route's other answers after its 200 and 422, by status; the reasons
// of one status in one description, in the order given.
void add_other_answers(const std::vector<OtherAnswer>& answers, Json& responses) {
  // std::map keeps statuses ascending. Two 429 answers, "Too many." and "Slow down.", become one
  // "429" entry described as "Too many. Slow down.", with Retry-After if either asks for it.
  // Writing into responses by status means an other answer of 200 or 422 replaces the entry set
  // before.
  std::map<int, std::pair<std::string, bool>> by_status;
  for (const OtherAnswer& a : answers) {
    auto& [description, retry_after] = by_status[a.status];
    if (!description.empty()) description += " ";
    description += a.description;
    retry_after = retry_after || a.retry_after;
  }
  for (const auto& [status, entry] : by_status) {
    Json answer = Json{{"description", entry.first}};
    if (entry.second) {
      answer["headers"] = {{"Retry-After",
                            {{"description", "Seconds to wait before sending the request again"},
                             {"schema", {{"type", "integer"}}}}}};
    }
    responses[std::to_string(status)] = std::move(answer);
  }
}

Json operation(const Route& r, Json& schemas, bool& needs_validation) {
  Json op = Json::object();
  if (!r.tags.empty()) op["tags"] = r.tags;
  op["summary"] = r.summary.empty() ? title_of(r.name) : r.summary;
  if (!r.description.empty()) op["description"] = r.description;
  const std::string id = operation_id(r);
  op["operationId"] = id;

  Json params = Json::array();
  // Path parameters come first, then query ones, each group in declared order; form and file
  // parameters are left to the body below.
  for (ParamIn where : {ParamIn::path, ParamIn::query}) {
    for (const auto& p : r.params) {
      if (p.in != where) continue;
      Json param = Json::object();
      param["name"] = p.name;
      param["in"] = where == ParamIn::path ? "path" : "query";
      if (!p.description.empty()) param["description"] = p.description;
      param["required"] = p.required;
      param["schema"] = value_schema(p.type, p.required, p.default_value, p.name, p.description);
      params.push_back(std::move(param));
    }
  }
  if (!params.empty()) op["parameters"] = params;

  // Form and file parameters make one multipart body whose schema goes into components as "Body_"
  // + id; when there are any, r.body and r.request_schema are not described, since an operation
  // has one requestBody.
  Json form_props = Json::object();
  Json form_required = Json::array();
  for (const auto& p : r.params) {
    if (p.in == ParamIn::form) {
      form_props[p.name] = value_schema(p.type, p.required, p.default_value, p.name, p.description);
    } else if (p.in == ParamIn::file || p.in == ParamIn::files) {
      // One file is a binary string, several an array of them; when optional the whole is wrapped
      // in anyOf with null, and title and description go on that outer object.
      Json file = Json{{"type", "string"}, {"format", "binary"}};
      Json s = p.in == ParamIn::file ? file : Json{{"type", "array"}, {"items", file}};
      if (!p.required) s = Json{{"anyOf", Json::array({s, Json{{"type", "null"}}})}};
      s["title"] = title_of(p.name);
      if (!p.description.empty()) s["description"] = p.description;
      form_props[p.name] = std::move(s);
    } else {
      continue;
    }
    // The body itself is marked required only when some form field is.
    if (p.required) form_required.push_back(p.name);
  }
  if (!form_props.empty()) {
    const std::string name = "Body_" + id;
    Json s = Json{{"properties", form_props}, {"type", "object"}};
    if (!form_required.empty()) s["required"] = form_required;
    s["title"] = name;
    schemas[name] = std::move(s);
    Json body = {{"content", {{"multipart/form-data", {{"schema", {{"$ref", "#/components/schemas/" + name}}}}}}}};
    if (!form_required.empty()) body["required"] = true;
    op["requestBody"] = std::move(body);
  } else if (r.body) {
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& f : r.body->fields) {
      props[f.name] = value_schema(f.type, f.required, f.default_value, f.name, f.description);
      if (f.required) required.push_back(f.name);
    }
    Json s = Json{{"properties", props}, {"type", "object"}};
    if (!required.empty()) s["required"] = required;
    s["title"] = r.body->schema_name;
    if (!r.body->description.empty()) s["description"] = r.body->description;
    schemas[r.body->schema_name] = std::move(s);
    op["requestBody"] = {
        {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + r.body->schema_name}}}}}}},
        {"required", true}};
  } else if (!r.request_schema.is_null()) {
    op["requestBody"] = {{"content", {{"application/json", {{"schema", r.request_schema}}}}}, {"required", true}};
  }

  Json ok = Json{{"description", "Successful Response"}};
  // HTML answers are a plain string; JSON answers use the route's response schema, or an empty
  // schema, which admits any value, when none was given.
  if (r.answer == Answer::html) {
    ok["content"] = {{"text/html", {{"schema", {{"type", "string"}}}}}};
  } else {
    ok["content"] = {{"application/json", {{"schema", r.response_schema.is_null() ? Json::object() : r.response_schema}}}};
  }
  Json responses = Json{{"200", ok}};
  // This flag is shared across all routes so that the validation schemas are added once, and only
  // if some 422 refers to them.
  if (!r.params.empty() || r.body) {
    needs_validation = true;
    responses["422"] = {{"description", "Validation Error"},
                        {"content",
                         {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
  }
  add_other_answers(r.other_answers, responses);
  op["responses"] = std::move(responses);
  return op;
}

// Escapes the characters that could end a text or attribute, so that an API title cannot inject
// markup into the pages.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Called once, when documentation_routes runs; the handler returns the same captured text on every
// request.
std::string swagger_page(const ApiInfo& info) {
  return R"(<!DOCTYPE html>
<html>
<head>
<meta http-equiv="Content-Security-Policy" content="default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:">
<link type="text/css" rel="stylesheet" href="/docs/assets/swagger-ui.css">
<link rel="shortcut icon" href="/docs/assets/favicon.png">
<title>)" + html_escape(info.title) +
         R"( - Swagger UI</title>
</head>
<body>
<div id="swagger-ui">
</div>
<script src="/docs/assets/swagger-ui-bundle.js"></script>
<script>
const ui = SwaggerUIBundle({
    url: '/openapi.json',
    "dom_id": "#swagger-ui",
    "layout": "BaseLayout",
    "deepLinking": true,
    "showExtensions": true,
    "showCommonExtensions": true,
    "validatorUrl": null,
    presets: [
        SwaggerUIBundle.presets.apis
    ],
})
</script>
</body>
</html>
)";
}

std::string redoc_page(const ApiInfo& info) {
  return R"(<!DOCTYPE html>
<html>
<head>
<title>)" + html_escape(info.title) +
         R"( - ReDoc</title>
<meta charset="utf-8"/>
<meta http-equiv="Content-Security-Policy" content="default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="shortcut icon" href="/docs/assets/favicon.png">
<style>
  body {
    margin: 0;
    padding: 0;
  }
</style>
</head>
<body>
<noscript>
    ReDoc requires Javascript to function. Please enable it to browse the documentation.
</noscript>
<redoc spec-url="/openapi.json"></redoc>
<script src="/redoc/assets/redoc.standalone.js"> </script>
</body>
</html>
)";
}

// in_schema is false, so none of the documentation routes appears in the document they serve.
Route hidden_get(std::string path, std::string name, Handler handler) {
  return Route{.method = "GET", .path = std::move(path), .name = std::move(name), .in_schema = false,
               .handler = std::move(handler)};
}

// The bytes stay where they are embedded; clients may cache them for an hour.
Response asset(std::string_view bytes, std::string_view media_type) {
  // Embedded in the program: each answer sends it from there.
  Response r = Response::lasting(bytes, media_type);
  r.set_header("Cache-Control", "public, max-age=3600");
  return r;
}

}  // namespace

Json openapi_document(const RouteTable& routes, const ApiInfo& info) {
  Json doc = Json::object();
  // The version is fixed at 3.1.0, as the value_schema shapes rely on null as a type.
  doc["openapi"] = "3.1.0";
  Json meta = Json{{"title", info.title}};
  if (!info.description.empty()) meta["description"] = info.description;
  meta["version"] = info.version;
  doc["info"] = std::move(meta);

  Json paths = Json::object();
  Json schemas = Json::object();
  bool needs_validation = false;
  // Entries without a route, or with in_schema false, are skipped; two routes with the same path
  // and method leave only the later one.
  for (const auto& e : routes.entries()) {
    if (!e.route || !e.route->in_schema) continue;
    const Route& r = *e.route;
    paths[r.path][ascii_lower(r.method)] = operation(r, schemas, needs_validation);
  }
  for (const auto& [name, schema] : routes.schemas()) schemas[name] = schema;
  if (needs_validation) {
    const Json extra = validation_schemas();
    for (const auto& [name, schema] : extra.items()) schemas[name] = schema;
  }
  doc["paths"] = std::move(paths);
  if (!schemas.empty()) {
    // The names are sorted explicitly so the components come out in name order, whatever order the
    // Json object keeps.
    std::vector<std::string> names;
    for (auto it = schemas.begin(); it != schemas.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    Json sorted = Json::object();
    for (const auto& n : names) sorted[n] = schemas[n];
    doc["components"] = {{"schemas", std::move(sorted)}};
  }
  // Tags are listed in ApiInfo order; a tag is added only from info.tags, not from the routes' own
  // tags.
  if (!info.tags.empty()) {
    Json tags = Json::array();
    for (const auto& t : info.tags) {
      Json tag = Json{{"name", t.name}};
      if (!t.description.empty()) tag["description"] = t.description;
      tags.push_back(std::move(tag));
    }
    doc["tags"] = std::move(tags);
  }
  return doc;
}

std::vector<Route> documentation_routes(const RouteTable& routes, const ApiInfo& info) {
  // Shared by every copy of the handler through shared_ptr, so copies of the route still build the
  // document only once.
  struct Cache {
    std::once_flag once;
    Json document;
  };
  auto cache = std::make_shared<Cache>();
  // The table is held by address, not copied, so routes added to it before the first request still
  // appear.
  const RouteTable* table = &routes;
  std::vector<Route> out;
  out.push_back(hidden_get("/openapi.json", "openapi", [cache, table, info](const Request&) {
    // Concurrent first requests wait while one of them builds; after that the document is fixed,
    // and later changes to the table are not shown.
    std::call_once(cache->once, [&] { cache->document = openapi_document(*table, info); });
    return Response::json(cache->document);
  }));
  // Each page is built here, once, and captured by value in its handler.
  out.push_back(hidden_get("/docs", "swagger_ui_html",
                           [page = swagger_page(info)](const Request&) { return Response::html(page); }));
  out.push_back(hidden_get("/redoc", "redoc_html",
                           [page = redoc_page(info)](const Request&) { return Response::html(page); }));
  // The asset paths match those written into the pages' link and script tags; changing one needs
  // the other.
  out.push_back(hidden_get("/docs/assets/swagger-ui-bundle.js", "swagger_ui_bundle", [](const Request&) {
    return asset(assets::swagger_ui_bundle_js(), "text/javascript");
  }));
  out.push_back(hidden_get("/docs/assets/swagger-ui.css", "swagger_ui_css",
                           [](const Request&) { return asset(assets::swagger_ui_css(), "text/css"); }));
  out.push_back(hidden_get("/docs/assets/favicon.png", "favicon",
                           [](const Request&) { return asset(assets::favicon_png(), "image/png"); }));
  out.push_back(hidden_get("/redoc/assets/redoc.standalone.js", "redoc_bundle", [](const Request&) {
    return asset(assets::redoc_standalone_js(), "text/javascript");
  }));
  return out;
}

}  // namespace zantrel::web

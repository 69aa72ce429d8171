#pragma once
// The machine-readable API description (OpenAPI 3.1) built from the route
// table, and the two documentation pages that read it. The pages load their
// scripts from this server (swagger-ui-dist and redoc, embedded when the
// library is built), so they render without a network.
#include <string>
#include <vector>

#include "common/json.h"
#include "server/http/routes.h"

namespace zantrel::web {

struct TagInfo {
  std::string name;
  std::string description;
};

struct ApiInfo {
  std::string title = "API";
  std::string description;
  std::string version = "0.1.0";
  std::vector<TagInfo> tags;  // listed in this order, with descriptions
};

// The OpenAPI 3.1 document of the routes: every route with
// in_schema, its tags, summary, description, operation id
// ("{name}{path}_{method}" with non-word characters as "_"), parameters
// with types and defaults, request body, the 200 answer, for routes with
// parameters or a body the 422 answer, then the route's other answers
// (Route::other_answers) by status, each with its description and, where
// it carries one, the Retry-After header.
Json openapi_document(const RouteTable& routes, const ApiInfo& info);

// The routes the server puts ahead of the table when docs are on:
// GET /openapi.json, /docs, /redoc and their assets under /docs/assets/
// and /redoc/assets/, none of them in the document. `document` is built
// once, on first use.
std::vector<Route> documentation_routes(const RouteTable& routes, const ApiInfo& info);

}  // namespace zantrel::web

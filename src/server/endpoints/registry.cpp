/*
 * Builds the parts of the API description that several route families share, and registers every
 * family in one place. request_body_schema turns a body that a handler reads itself into a named
 * component schema and returns a reference to it. The answers functions give the non-200 answers
 * that routes list in other_answers; with_body appends the three that any body-reading route may
 * give. register_all_routes runs the families in the route table's matching order and hands each
 * one only the services it uses.
 */
#include "server/endpoints/registry.h"

namespace zantrel::server {

// Titles are filled in before the members move into the schema. The schema is then registered
// under `name`, and only a $ref to it is returned, so the document holds one copy and a route's
// request_schema stays small.
Json request_body_schema(web::RouteTable& routes, const std::string& name, Json properties,
                         const std::vector<std::string>& required, const std::string& description) {
  // Titles as the route layer gives its own schemas: "detector_model" -> "Detector Model".
  for (auto& [member, schema] : properties.items()) {
    std::string title;
    bool word_start = true;
    for (char c : member) {
      // Each underscore becomes a space and starts a new word, and only an ASCII lowercase letter
      // at a word start is raised: "ocr_model" gives "Ocr Model", "a__b" gives "A  B" and "x_2d"
      // gives "X 2d".
      title.push_back(c == '_' ? ' ' : word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      word_start = c == '_';
    }
    // A title the caller gave wins, and the computed one is dropped.
    if (!schema.contains("title")) schema["title"] = title;
  }
  Json schema = Json{{"properties", std::move(properties)}, {"type", "object"}};
  // An empty list leaves out "required" altogether, as ModelChange does, whose rule of one-of-two
  // goes in the description instead.
  if (!required.empty()) schema["required"] = required;
  schema["title"] = name;
  if (!description.empty()) schema["description"] = description;
  routes.add_schema(name, std::move(schema));
  return Json{{"$ref", "#/components/schemas/" + name}};
}

namespace answers {

// The route's own answers come first, then the three body answers in a fixed order, so each such
// list ends with the same 413 and the same two 503s.
std::vector<web::OtherAnswer> with_body(std::vector<web::OtherAnswer> own) {
  own.push_back({413, "Request body too large: over 100 MiB, or a JSON body whose parsed form would cost more than "
                      "server.json_cost_factor times its size. Nothing was done."});
  // The trailing true marks the answer that carries Retry-After; the next 503 leaves it out
  // because waiting cannot make such a body fit.
  own.push_back({503,
                 "Server busy: the request bodies in flight fill the server's budget. Nothing was read or stored; "
                 "send the request again after Retry-After seconds.",
                 true});
  own.push_back({503, "A body larger than one client may hold in flight (server.body_budget_per_client_percent of "
                      "server.body_budget_mb; no Retry-After: it is refused until those settings are raised). Nothing "
                      "was read or stored."});
  return own;
}

web::OtherAnswer not_a_json_object() { return {400, "The body is not a JSON object."}; }

web::OtherAnswer form_unparsable() { return {400, "The multipart form could not be parsed."}; }

web::OtherAnswer answers_waiting() {
  return {503,
          "Server busy: the answers waiting for their readers fill the server's budget. Nothing was read; send the "
          "request again after Retry-After seconds.",
          true};
}

web::OtherAnswer marks_beyond_share() {
  return {503,
          "The watchlist marks of the rows asked for would take more than one client may hold in flight "
          "(server.body_budget_per_client_percent of server.body_budget_mb; no Retry-After: it is refused until "
          "fewer rows are asked for or those settings are raised). Nothing was made."};
}

web::OtherAnswer store_busy(bool change) {
  return {503,
          change ? "The history store is busy: another program holds its file. The change stopped where it was (what it "
                   "had made stays made); send the request again after Retry-After seconds to finish it."
                 : "The history store is busy: another program holds its file. Nothing was read or stored; send the "
                   "request again after Retry-After seconds.",
          true};
}

// The caller picks the status, 404 or 503, and both share one text.
web::OtherAnswer no_store(int status) {
  return {status, "The history store is not open (\"Database not initialized\"); nothing was read or stored."};
}

}  // namespace answers

// Order matters because the route table matches in registration order. services.status() is asked
// once for each of the two families that read it, and the recognition routes take their URL fetch
// policy from the administration's environment at this point.
void register_all_routes(web::RouteTable& routes, Services& services) {
  register_dashboard_routes(routes, services.records);
  register_health_routes(routes, services.status());
  register_region_routes(routes, services.models, services.admin);
  register_recognition_routes(routes, services.recognition, services.admin.environment().url_fetch);
  register_records_routes(routes, services.records, services.counters);
  register_mmc_routes(routes, services.mmc, services.admin);
  register_system_routes(routes, services.log, services.recognition, services.config);
  register_health_check_routes(routes, services.status());
  register_config_routes(routes, services.config);
}

}  // namespace zantrel::server

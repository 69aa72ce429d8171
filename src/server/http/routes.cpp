/*
 * Builds the route table's entries: each route or mount is checked, its path is split into
 * segments, and the entry is stored in the order that matching will try it. Routes pass through
 * make_entry, which uppercases the method, rejects malformed paths and adds any undeclared
 * "{name}" segment as a string path parameter. Mounts are checked and split on their own.
 * add_schema keeps a list of schemas by name.
 */
#include "server/http/routes.h"

#include <algorithm>

#include "common/errors.h"

namespace zantrel::web {
namespace {

// Splitting starts after the leading '/', so the caller must ensure the path begins with one.
// Empty pieces are kept: "/a//b/" gives ["a", "", "b", ""] and "/" gives [""], so a trailing slash
// stays distinct from none.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The braces must enclose a name: "{}" is not a parameter, so make_entry throws on it as a stray
// brace.
bool is_param_segment(const std::string& s) {
  return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

}  // namespace

Param query(std::string name, ParamType type, Json default_value, std::string description) {
  return Param{.name = std::move(name), .in = ParamIn::query, .type = type, .required = false,
               .default_value = std::move(default_value), .description = std::move(description)};
}

Param required_query(std::string name, ParamType type, std::string description) {
  return Param{.name = std::move(name), .in = ParamIn::query, .type = type, .required = true,
               .default_value = nullptr, .description = std::move(description)};
}

Param path_param(std::string name, ParamType type, std::string description) {
  return Param{.name = std::move(name), .in = ParamIn::path, .type = type, .required = true,
               .default_value = nullptr, .description = std::move(description)};
}

Param form_field(std::string name, Json default_value, std::string description) {
  return Param{.name = std::move(name), .in = ParamIn::form, .type = ParamType::string,
               .required = false, .default_value = std::move(default_value),
               .description = std::move(description)};
}

Param form_file(std::string name, bool required, std::string description) {
  return Param{.name = std::move(name), .in = ParamIn::file, .type = ParamType::string,
               .required = required, .default_value = nullptr, .description = std::move(description)};
}

Param form_files(std::string name, bool required, std::string description) {
  return Param{.name = std::move(name), .in = ParamIn::files, .type = ParamType::string,
               .required = required, .default_value = nullptr, .description = std::move(description)};
}

RouteTable::Entry RouteTable::make_entry(Route route) {
  if (route.path.empty() || route.path.front() != '/') {
    throw ValueError("route path must begin with '/': " + route.path);
  }
  if (!route.handler) throw ValueError("route without handler: " + route.path);
  // Methods are stored uppercased, so "get" and "GET" declare the same method.
  for (char& c : route.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Entry e;
  e.segments = split_path(route.path);
  std::vector<std::string> names;
  // Any brace outside a whole "{name}" segment rejects the path, e.g. "/a/x{id}".
  for (const auto& s : e.segments) {
    if (is_param_segment(s)) {
      names.push_back(s.substr(1, s.size() - 2));
    } else if (s.find('{') != std::string::npos || s.find('}') != std::string::npos) {
      throw ValueError("a path parameter must be a whole segment: " + route.path);
    }
  }
  for (const auto& p : route.params) {
    // A declared path parameter must name a segment; segments with no declared parameter are
    // filled in below.
    if (p.in == ParamIn::path && std::find(names.begin(), names.end(), p.name) == names.end()) {
      throw ValueError("path parameter '" + p.name + "' is not in " + route.path);
    }
  }
  // Segments named in the path but not declared are text parameters.
  for (const auto& n : names) {
    bool declared = std::any_of(route.params.begin(), route.params.end(),
                                [&](const Param& p) { return p.in == ParamIn::path && p.name == n; });
    // Each insert goes to the front, so undeclared names come before declared params and in
    // reverse path order: "/a/{x}/{y}" gives y, then x.
    if (!declared) route.params.insert(route.params.begin(), path_param(n));
  }
  e.route = std::move(route);
  return e;
}

void RouteTable::add(Route route) { entries_.push_back(make_entry(std::move(route))); }

void RouteTable::mount(std::string prefix, Handler handler, std::function<std::size_t(const Request&)> work_cost) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // Trailing slashes were trimmed above, so "/mcp/" mounts as "/mcp", while "/" or "//" trims to
  // "/" and is refused.
  if (prefix.empty() || prefix.front() != '/' || prefix == "/") {
    throw ValueError("mount prefix must be a path below '/': " + prefix);
  }
  if (!handler) throw ValueError("mount without handler: " + prefix);
  Entry e;
  e.segments = split_path(prefix);
  // A mount entry has no route; its segments are the prefix's.
  e.mount = Mount{std::move(prefix), std::move(handler), std::move(work_cost)};
  entries_.push_back(std::move(e));
}

void RouteTable::add_schema(std::string name, Json schema) {
  // A repeated name replaces the schema in place and keeps its first position.
  for (auto& [n, s] : schemas_) {
    if (n == name) {
      s = std::move(schema);
      return;
    }
  }
  schemas_.emplace_back(std::move(name), std::move(schema));
}

void RouteTable::prepend(std::vector<Route> routes) {
  std::vector<Entry> front;
  // Every route is checked before any is inserted, so a throwing route leaves the table unchanged.
  // The given order is kept ahead of the existing entries.
  for (auto& r : routes) front.push_back(make_entry(std::move(r)));
  entries_.insert(entries_.begin(), std::make_move_iterator(front.begin()),
                  std::make_move_iterator(front.end()));
}

}  // namespace zantrel::web

/*
 * Turns a parsed request into a Response. handle shields the caller from every exception, and
 * pipeline applies the Host check and pretty-printing. with_cors answers preflights and adds CORS
 * headers, and route walks the route table in order, matching mounts by path prefix and routes by
 * segment pattern. call_route converts path, query, form, file and JSON body parameters into
 * routing().args and body_model, gathering every fault so one 422 lists them all, then runs the
 * handler. body_mode and work_cost consult the same table before the body is read.
 */
#include "server/http/dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/line_rate_limit.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "net/url_rules.h"
#include "server/http/multipart.h"
#include "server/http/pretty_json.h"

namespace zantrel::web {
namespace {

// A client's text on the standard error line of a failed handler is escaped
// and cut after this many characters.
constexpr std::size_t kShownPathChars = 200;

using Captures = std::vector<std::pair<std::string, std::string>>;

// Needs at least one character between the braces, so a segment of just "{}" is matched literally.
bool is_param_segment(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

// Matches a decoded path against a pattern split at "/"; a "{name}" segment
// takes one non-empty segment.
bool match_path(const std::vector<std::string>& pattern, std::string_view path, Captures* captures) {
  // Segments are compared one by one. For pattern ["items","{id}"], "/items/42" matches with
  // id=42. "/items/42/" fails because the last segment must end the path, and "/items" fails
  // because the path ends early.
  if (path.empty() || path.front() != '/') return false;
  size_t pos = 1;
  for (size_t i = 0; i < pattern.size(); ++i) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    const std::string& p = pattern[i];
    if (is_param_segment(p)) {
      if (seg.empty()) return false;
      if (captures) captures->emplace_back(p.substr(1, p.size() - 2), std::string(seg));
    } else if (seg != p) {
      return false;
    }
    const bool last = i + 1 == pattern.size();
    if (last) return end == path.size();
    if (end == path.size()) return false;
    pos = end + 1;
  }
  // Reached only with an empty pattern, which matches no path.
  return false;
}

// A prefix of "/static" takes "/static" and "/static/a.css" but not "/statics": the match must end
// at the path's end or at a slash.
bool match_prefix(const std::string& prefix, std::string_view path) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Percent-encodes a redirect target: letters, digits, "_.-~" and
// ":/%#?=@[]!$&'()*+,;" stay, so a target that is already encoded, with its
// query, passes unchanged.
std::string quote_url(std::string_view s) {
  static constexpr std::string_view kSafe = ":/%#?=@[]!$&'()*+,;_.-~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Any other byte becomes %XX from its two hex digits: a space becomes %20, and byte 0xC3
      // becomes %C3.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool origin_matches(std::string_view origin, std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ":*") {
    std::string_view base = pattern.substr(0, pattern.size() - 2);
    if (origin.size() < base.size() || !ascii_iequals(origin.substr(0, base.size()), base)) return false;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest.front() != ':') return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  // Otherwise the whole origin must match, ignoring ASCII case.
  return ascii_iequals(origin, pattern);
}

// "[::1]" stays bracketed, a bare IPv6 address gets brackets, names are
// lower-cased.
std::string host_key(std::string_view host) {
  std::string h = ascii_lower(host);
  // A colon outside brackets marks an IPv6 address here, so "::1" becomes "[::1]" and compares
  // equal to the bracketed allowed entry.
  if (!h.empty() && h.front() != '[' && h.find(':') != std::string::npos) h = "[" + h + "]";
  return h;
}

// The host name of a Host header, without the port.
std::string host_of_header(std::string_view header) {
  // "[::1]:8000" gives "[::1]" and "Localhost:8000" gives "localhost"; a bracket that never closes
  // keeps the whole header.
  if (!header.empty() && header.front() == '[') {
    auto close = header.find(']');
    return ascii_lower(header.substr(0, close == std::string_view::npos ? header.size() : close + 1));
  }
  return ascii_lower(header.substr(0, header.find(':')));
}

const char* const kFieldRequired = "Field required";

Json missing(Json loc, const Json& input = nullptr) {
  return validation_error("missing", std::move(loc), kFieldRequired, input);
}

std::optional<bool> bool_from_text(std::string_view text) {
  // Compared after lower-casing, so "TRUE" and "On" are accepted; any other text gives no value,
  // and the caller reports bool_parsing.
  const std::string t = ascii_lower(text);
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") return false;
  return std::nullopt;
}

// A JSON body value to a declared type. Lax, as clients expect: booleans
// count as 1/0, whole floats as integers, texts convert as query values. A
// string is moved, not copied (a body's large text field, such as a base64
// picture, is then held once).
bool convert_json(Json& v, ParamType type, const Json& loc, Json& out, Json& error) {
  switch (type) {
    case ParamType::string:
      if (v.is_string()) {
        // The parsed body's value is moved from here, which is why v cannot be const.
        out = std::move(v);
        return true;
      }
      error = validation_error("string_type", loc, "Input should be a valid string", v);
      return false;
    case ParamType::integer:
      if (v.is_number_integer() || v.is_boolean()) {
        out = v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v;
        return true;
      }
      if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          error = validation_error("finite_number", loc, "Input should be a finite number", v);
          return false;
        }
        // The bounds are ±2^63 with the upper one excluded, the range an int64_t holds. 3.0
        // becomes 3, while 3.5 or 1e19 gives int_from_float.
        if (d != std::floor(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
          error = validation_error("int_from_float", loc,
                                   "Input should be a valid integer, got a number with a fractional part",
                                   v);
          return false;
        }
        out = static_cast<int64_t>(d);
        return true;
      }
      if (v.is_string()) return Dispatcher::convert_text(v.get<std::string>(), type, loc, out, error);
      error = validation_error("int_type", loc, "Input should be a valid integer", v);
      return false;
    case ParamType::number:
      if (v.is_number() || v.is_boolean()) {
        out = v.is_boolean() ? Json(v.get<bool>() ? 1.0 : 0.0) : v;
        return true;
      }
      if (v.is_string()) return Dispatcher::convert_text(v.get<std::string>(), type, loc, out, error);
      error = validation_error("float_type", loc, "Input should be a valid number", v);
      return false;
    case ParamType::boolean:
      if (v.is_boolean()) {
        out = v;
        return true;
      }
      if (v.is_number()) {
        const double d = v.get<double>();
        // Only 0 and 1 convert; 2 or 0.5 gives bool_parsing.
        if (d == 0 || d == 1) {
          out = d == 1;
          return true;
        }
        error = validation_error("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
        return false;
      }
      if (v.is_string()) return Dispatcher::convert_text(v.get<std::string>(), type, loc, out, error);
      error = validation_error("bool_type", loc, "Input should be a valid boolean", v);
      return false;
  }
  return false;
}

// Code points of UTF-8 text (bytes that do not continue a sequence).
std::size_t code_points(std::string_view text) {
  // Counts every byte not of the form 10xxxxxx: "é" is two bytes and counts once, so max_length
  // limits characters, not bytes.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_json_content_type(std::string_view content_type) {
  // A missing Content-Type counts as JSON.
  if (content_type.empty()) return true;
  std::string t = ascii_lower(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  // Parameters after ';' and the surrounding blanks are gone by here, so "application/json;
  // charset=utf-8" and "application/problem+json" pass and "text/plain" does not; 12 is the length
  // of "application/".
  if (t.rfind("application/", 0) != 0) return false;
  std::string_view sub = std::string_view(t).substr(12);
  return sub == "json" || (sub.size() >= 5 && sub.substr(sub.size() - 5) == "+json");
}

// The parts of "Expecting value: line 1 column 1 (char 0)".
void split_json_error(const std::string& text, std::string& msg, int64_t& pos) {
  auto colon = text.find(": line ");
  msg = colon == std::string::npos ? text : text.substr(0, colon);
  pos = 0;
  auto c = text.rfind("(char ");
  // The number between "(char " and the final character is read, so the example gives message
  // "Expecting value" and position 0; text it cannot parse also gives 0.
  if (c != std::string::npos) pos = parse_int(text.substr(c + 6, text.size() - c - 7)).value_or(0);
}

void validate_body(const JsonBody& model, Request& req, Json& errors, Json& body_model) {
  // An empty body is reported as a missing body, with no attempt to parse it.
  if (req.body().empty()) {
    errors.push_back(missing(Json::array({"body"})));
    return;
  }
  Json value;
  if (is_json_content_type(req.header("Content-Type"))) {
    try {
      // The text is handed over: a base64 picture in it becomes its string
      // in the model without a second copy.
      value = req.parse_json_body_taking(req.take_body());
    } catch (const ValueError& e) {
      std::string msg;
      int64_t pos = 0;
      split_json_error(e.what(), msg, pos);
      errors.push_back(validation_error("json_invalid", Json::array({"body", pos}), "JSON decode error",
                                        Json::object(), Json{{"error", msg}}));
      return;
    }
  } else {
    // Any other content type leaves the body a string, which then fails the object check below as
    // model_attributes_type.
    value = req.take_body();  // held once, as the model's text
  }
  if (!value.is_object()) {
    errors.push_back(validation_error("model_attributes_type", Json::array({"body"}),
                                      "Input should be a valid dictionary or object to extract fields from",
                                      value));
    return;
  }
  // Computed before the loop moves values out, so the quoted body shown in each missing-field
  // fault is still whole.
  const bool any_missing = std::any_of(model.fields.begin(), model.fields.end(),
                                       [&](const BodyField& f) { return f.required && !value.contains(f.name); });
  // A missing field's fault shows the whole body (as quoted before any of
  // its values is moved out).
  const Json shown = any_missing ? quoted_input(value) : Json();
  Json out = Json::object();
  // Room for every field at once: a growing object copies its values.
  out.get_ref<Json::object_t&>().reserve(model.fields.size());
  for (const auto& f : model.fields) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.required) errors.push_back(missing(Json::array({"body", f.name}), shown));
      else out[f.name] = f.default_value;
      continue;
    }
    // An explicit null for an optional field is kept as null, not replaced by the default.
    if (it->is_null() && !f.required) {
      out[f.name] = nullptr;
      continue;
    }
    Json converted, error;
    // Moved out of the parsed body (a large text is held once).
    if (!convert_json(*it, f.type, Json::array({"body", f.name}), converted, error)) {
      errors.push_back(std::move(error));
    } else if (f.max_length && converted.is_string() &&
               code_points(converted.get_ref<const std::string&>()) > *f.max_length) {
      // The length is counted in code points of the converted string; a field with max_length 1
      // given "ab" reports "at most 1 character", in the singular.
      const std::string limit = std::to_string(*f.max_length);
      errors.push_back(validation_error("string_too_long", Json::array({"body", f.name}),
                                        "String should have at most " + limit +
                                            (*f.max_length == 1 ? " character" : " characters"),
                                        converted, Json{{"max_length", *f.max_length}}));
    } else {
      out[f.name] = std::move(converted);
    }
  }
  body_model = std::move(out);
}

Json detail_body(const Json& detail) { return Json{{"detail", detail}}; }

}  // namespace

// ---------------------------------------------------------------- options

std::vector<std::string> default_allowed_origins(std::string_view host, int port) {
  std::vector<std::string> out;
  const std::string h = host_key(host);
  if (h != "0.0.0.0" && h != "[::]" && !h.empty()) out.push_back("http://" + h + ":" + std::to_string(port));
  for (const char* scheme : {"http://", "https://"}) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) out.push_back(std::string(scheme) + name + ":*");
  }
  return out;
}

// ---------------------------------------------------------------- dispatcher

Dispatcher::Dispatcher(RouteTable routes, ServerOptions options)
    : table_(std::move(routes)), options_(std::move(options)) {
  // Prepended so the documentation routes are tried before the application's, since matching walks
  // the entries in order.
  if (options_.docs) table_.prepend(documentation_routes(table_, options_.api));
  set_bound(options_.port);
  // The Host check is on only when it is enabled and the bound host is loopback. The allowed names
  // are the loopback names, the bound host and the extra hosts, each normalised by host_key.
  host_check_ = options_.host_check.enabled && net::is_loopback_host(options_.host);
  allowed_hosts_ = {"localhost", "127.0.0.1", "[::1]", host_key(options_.host)};
  for (const auto& h : options_.host_check.extra_hosts) allowed_hosts_.push_back(host_key(h));
}

void Dispatcher::set_bound(int port) {
  // Called again with a new port, the default origins follow it. An explicit allow_origins list is
  // used as given, and a "*" in either list allows every origin.
  origins_ = options_.cors.allow_origins ? *options_.cors.allow_origins
                                         : default_allowed_origins(options_.host, port);
  any_origin_ = std::find(origins_.begin(), origins_.end(), "*") != origins_.end();
}

BodyMode Dispatcher::body_mode(std::string_view method, std::string_view path) const {
  // The first matching entry decides. A mount whose prefix matches gets the raw body; a route of
  // the same method gets a parsed form only when it takes form or file parameters; an unmatched
  // path gets raw.
  for (const auto& e : table_.entries()) {
    if (e.mount) {
      if (match_prefix(e.mount->prefix, path)) return BodyMode::raw;
      continue;
    }
    if (e.route->method != method || !match_path(e.segments, path, nullptr)) continue;
    for (const auto& p : e.route->params) {
      if (p.in == ParamIn::form || p.in == ParamIn::file || p.in == ParamIn::files) return BodyMode::form;
    }
    return BodyMode::raw;
  }
  return BodyMode::raw;
}

std::size_t Dispatcher::work_cost(Request& request) const {
  const RequestMessage& m = request.message();
  // A body already rejected costs nothing here.
  if (m.body_too_large || m.body_invalid || m.beyond_share) return 0;
  const std::string& path = request.path();
  for (const auto& e : table_.entries()) {
    if (e.mount) {
      if (match_prefix(e.mount->prefix, path)) return e.mount->work_cost ? e.mount->work_cost(request) : 0;
      continue;
    }
    if (e.route->method != request.method() || !match_path(e.segments, path, nullptr)) continue;
    const Route& route = *e.route;
    // A route's own estimate counts as at least 1, so a reply of 0 still marks the request costly.
    // Without an estimate, costly or answer_cost routes cost 1 and the rest 0.
    if (route.work_cost) return std::max<std::size_t>(1, route.work_cost(request));
    return route.costly || route.answer_cost ? std::size_t{1} : std::size_t{0};
  }
  return 0;
}

namespace {

// The standard error line of a handler's failure. Never throws: when even
// the line cannot be made (out of memory), a fixed one is written.
void report_handler_failure(LineRateLimit& limit, const Request& request, const char* what) noexcept {
  try {
    const LineRateLimit::Turn turn = limit.admit();
    // A line counting what the limiter held back goes out first, even when this turn is itself
    // suppressed.
    if (turn.suppressed_before) {
      const std::string more =
          "Exception in request handler: " + LineRateLimit::more_like_this(turn.suppressed_before) + "\n";
      std::fwrite(more.data(), 1, more.size(), stderr);
    }
    if (!turn.write) return;
    // The path (decoded) and the error's text may hold a client's bytes.
    std::string line = "Exception in request handler: " + request.method() + " " +
                       escape_controls(request.path(), kShownPathChars);
    if (what) line += ": " + escape_controls(what, kShownPathChars);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Any throw while building the line, such as bad_alloc, falls back to this fixed text.
    static constexpr char kFixed[] = "Exception in request handler (and no memory to describe it)\n";
    std::fwrite(kFixed, 1, sizeof kFixed - 1, stderr);
  }
}

}  // namespace

Response Dispatcher::handle(Request& request) const noexcept {
  try {
    return pipeline(request);
  } catch (const FetchFirst&) {
    // The handler asked for an address first (Request::fetched): its run
    // after the fetch answers.
    return Response{};
  } catch (const std::exception& e) {
    report_handler_failure(handler_failures_, request, e.what());
  } catch (...) {
    report_handler_failure(handler_failures_, request, nullptr);
  }
  // Every failure other than FetchFirst becomes a plain-text 500 once reported. If even that
  // cannot be built, an empty response with status 500 is returned, keeping handle noexcept.
  try {
    return Response::text("Internal Server Error", 500);
  } catch (...) {
    Response r;  // out of memory: an empty 500
    r.status = 500;
    return r;
  }
}

Response Dispatcher::pipeline(Request& request) const {
  Response res;
  // A request without a Host header is not checked; a disallowed one gets 421 without reaching
  // CORS or routing.
  if (host_check_ && request.has_header("Host") && !host_allowed(request.header("Host"))) {
    res = Response::json(detail_body("Invalid Host header"), 421);
  } else {
    res = with_cors(request);
  }
  // Pretty-printing runs on every answer, the 421 included.
  PrettyJSONMiddleware::dispatch(request, res);
  return res;
}

bool Dispatcher::host_allowed(std::string_view host_header) const {
  // The port is dropped and the name lower-cased, then compared exactly: "LOCALHOST:9000" is
  // allowed, "localhost.example" is not.
  const std::string name = host_of_header(host_header);
  return std::find(allowed_hosts_.begin(), allowed_hosts_.end(), name) != allowed_hosts_.end();
}

bool Dispatcher::origin_allowed(std::string_view origin, const Request& request) const {
  if (any_origin_) return true;
  if (options_.cors.allow_same_origin && request.has_header("Host") &&
      ascii_iequals(origin, "http://" + request.header("Host"))) {
    return true;
  }
  return std::any_of(origins_.begin(), origins_.end(),
                     [&](const std::string& p) { return origin_matches(origin, p); });
}

Response Dispatcher::with_cors(Request& request) const {
  const auto& cors = options_.cors;
  if (!cors.enabled || !request.has_header("Origin")) return route(request);
  const std::string origin = request.header("Origin");
  const bool allowed = origin_allowed(origin, request);
  // The verdict is kept in the request's routing state.
  request.routing().origin_allowed = allowed;
  const std::string& method = request.method();

  if (method == "OPTIONS" && request.has_header("Access-Control-Request-Method")) {
    // Preflight, answered here for any path.
    Response res;
    // An unknown origin and an unlisted method are both named: failing both gives 400 "Disallowed
    // CORS origin, method".
    std::vector<std::string> failures;
    if (!allowed) failures.push_back("origin");
    const std::string wanted = request.header("Access-Control-Request-Method");
    if (std::find(cors.allow_methods.begin(), cors.allow_methods.end(), wanted) == cors.allow_methods.end()) {
      failures.push_back("method");
    }
    // When "*" is allowed, the answer does not vary by origin, so no Vary is set; otherwise Vary:
    // Origin is set even when the origin is refused.
    if (any_origin_) {
      res.set_header("Access-Control-Allow-Origin", "*");
    } else {
      res.set_header("Vary", "Origin");
      if (allowed) res.set_header("Access-Control-Allow-Origin", origin);
    }
    if (allowed) {
      res.set_header("Access-Control-Allow-Methods", join(cors.allow_methods, ", "));
      res.set_header("Access-Control-Max-Age", std::to_string(cors.max_age));
      if (request.has_header("Access-Control-Request-Headers")) {
        res.set_header("Access-Control-Allow-Headers", request.header("Access-Control-Request-Headers"));
      }
    }
    Response body = failures.empty() ? Response::text("OK", 200)
                                     : Response::text("Disallowed CORS " + join(failures, ", "), 400);
    // The OK or 400 response takes over the headers gathered on res.
    body.headers = std::move(res.headers);
    return body;
  }

  if (!allowed) {
    // A refused origin still reaches GET, HEAD and OPTIONS routes, without CORS headers; any other
    // method is stopped with 403 before its handler runs.
    if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
      return Response::json(detail_body("Origin not allowed"), 403);
    }
    return route(request);
  }

  Response res = route(request);
  // "*" is sent only when every origin is allowed and the request has no Cookie header. Otherwise
  // the origin is echoed and appended to any Vary the route set.
  if (any_origin_ && !request.has_header("Cookie")) {
    res.set_header("Access-Control-Allow-Origin", "*");
  } else {
    res.set_header("Access-Control-Allow-Origin", origin);
    const std::string vary = res.header("Vary");
    res.set_header("Vary", vary.empty() ? "Origin" : vary + ", Origin");
  }
  if (!cors.expose_headers.empty()) {
    res.set_header("Access-Control-Expose-Headers", join(cors.expose_headers, ", "));
  }
  return res;
}

Response Dispatcher::route(Request& request) const {
  request.routing().json_cost_factor = options_.json_cost_factor;
  try {
    // Body faults found while reading come before any matching: 413 naming max_body_bytes, or 400.
    if (request.message().body_too_large) {
      throw HttpError(413, "Request body too large (limit " + std::to_string(options_.max_body_bytes) + " bytes)");
    }
    if (request.message().body_invalid) throw HttpError(400, "Invalid request body");
    const std::string& path = request.path();
    std::vector<std::string> allow;
    bool partial = false;
    for (const auto& e : table_.entries()) {
      if (e.mount) {
        if (match_prefix(e.mount->prefix, path)) {
          // The mount sees the path after its prefix: "/static/a.css" under "/static" gives
          // "/a.css", and "/static" gives "".
          request.routing().sub_path = path.substr(e.mount->prefix.size());
          return e.mount->handler(request);
        }
        continue;
      }
      Captures captures;
      if (!match_path(e.segments, path, &captures)) continue;
      if (e.route->method == request.method()) {
        // A body larger than its client may hold was not read (a mount
        // meets it as it takes the body).
        if (request.message().beyond_share) throw beyond_share_fault(*request.message().beyond_share);
        return call_route(*e.route, request, captures);
      }
      // A path match with another method is remembered for the 405's Allow header, each method
      // once. The walk goes on, since a later entry may have the right method.
      partial = true;
      if (std::find(allow.begin(), allow.end(), e.route->method) == allow.end()) allow.push_back(e.route->method);
    }
    if (partial) throw HttpError(405, nullptr, {{"Allow", join(allow, ", ")}});

    if (path != "/") {
      std::string other = path;
      if (!other.empty() && other.back() == '/') {
        while (!other.empty() && other.back() == '/') other.pop_back();
      } else {
        other += '/';
      }
      for (const auto& e : table_.entries()) {
        const bool hit = e.mount ? match_prefix(e.mount->prefix, other) : match_path(e.segments, other, nullptr);
        if (!hit) continue;
        std::string url = request.has_header("Host") ? "http://" + request.header("Host") + other : other;
        if (!request.query_string().empty()) url += "?" + std::string(request.query_string());
        return Response::redirect(quote_url(url));
      }
    }
    throw HttpError(404);
  } catch (const HttpError& e) {
    // An HttpError becomes {"detail": ...} with its status and headers, such as the Allow of a
    // 405.
    Response res = Response::json(detail_body(e.detail()), e.status());
    for (const auto& [k, v] : e.headers()) res.set_header(k, v);
    return res;
  } catch (const RequestValidationError& e) {
    return Response::json(detail_body(e.errors()), 422);
  }
}

bool Dispatcher::convert_text(std::string_view text, ParamType type, const Json& loc, Json& value,
                              Json& error) {
  switch (type) {
    case ParamType::string:
      value = std::string(text);
      return true;
    case ParamType::integer:
      // parse_int and parse_float decide which text is accepted; on failure the original text goes
      // into the error.
      if (auto v = parse_int(text)) {
        value = *v;
        return true;
      }
      error = validation_error("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                               std::string(text));
      return false;
    case ParamType::number:
      if (auto v = parse_float(text)) {
        value = *v;
        return true;
      }
      error = validation_error("float_parsing", loc, "Input should be a valid number, unable to parse string as a number",
                               std::string(text));
      return false;
    case ParamType::boolean:
      if (auto v = bool_from_text(text)) {
        value = *v;
        return true;
      }
      error = validation_error("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input",
                               std::string(text));
      return false;
  }
  return false;
}

Response Dispatcher::call_route(const Route& route, Request& request, const Captures& captures) const {
  Json errors = Json::array();
  // Cleared first, so arguments from an earlier call on the same request are not kept.
  request.routing().args.clear();
  auto set_arg = [&](const std::string& name, Json v) { request.routing().args.emplace_back(name, std::move(v)); };

  // Path, query, form and file parameters are converted in separate passes that collect faults in
  // errors instead of stopping, so one 422 reports every bad input.
  for (const auto& p : route.params) {
    if (p.in != ParamIn::path) continue;
    const auto it = std::find_if(captures.begin(), captures.end(), [&](const auto& c) { return c.first == p.name; });
    Json value, error;
    if (convert_text(it->second, p.type, Json::array({"path", p.name}), value, error)) set_arg(p.name, value);
    else errors.push_back(std::move(error));
  }
  for (const auto& p : route.params) {
    if (p.in != ParamIn::query) continue;
    std::optional<std::string> raw = request.query(p.name);
    // An absent optional query parameter takes its default without conversion.
    if (!raw) {
      if (p.required) errors.push_back(missing(Json::array({"query", p.name})));
      else set_arg(p.name, p.default_value);
      continue;
    }
    Json value, error;
    if (convert_text(*raw, p.type, Json::array({"query", p.name}), value, error)) set_arg(p.name, value);
    else errors.push_back(std::move(error));
  }

  bool takes_form = false;
  for (const auto& p : route.params) {
    takes_form = takes_form || p.in == ParamIn::form || p.in == ParamIn::file || p.in == ParamIn::files;
  }
  // A form that failed to parse is a 400 only for routes that read form or file parameters.
  if (takes_form && request.message().form_error) throw HttpError(400, "There was an error parsing the body");
  for (const auto& p : route.params) {
    const Json loc = Json::array({"body", p.name});
    if (p.in == ParamIn::form) {
      // When a name repeats, the last part wins; an empty text part counts as absent.
      const FormPart* last = nullptr;
      for (const auto& part : request.form()) {
        if (part.name == p.name) last = &part;
      }
      if (!last || (!last->is_file() && last->content.empty())) {
        if (p.required) errors.push_back(missing(loc));
        else set_arg(p.name, p.default_value);
        continue;
      }
      // A file sent where text is expected reports its file name as the input.
      if (last->is_file()) {
        errors.push_back(validation_error("string_type", loc, "Input should be a valid string", *last->filename));
        continue;
      }
      Json value, error;
      if (convert_text(last->content, p.type, loc, value, error)) set_arg(p.name, value);
      else errors.push_back(std::move(error));
    } else if (p.in == ParamIn::file || p.in == ParamIn::files) {
      // A list of files takes a multipart part of its name without a file
      // name too (clients send unnamed data so): it becomes a file named "".
      const bool multipart = multipart_boundary(request.header("content-type")).has_value();
      std::vector<const FormPart*> parts;
      for (auto& part : request.message().form) {
        if (part.name != p.name) continue;
        if (p.in == ParamIn::files && multipart && !part.is_file()) part.filename.emplace();
        parts.push_back(&part);
      }
      // A single-file parameter keeps only the last part of its name.
      if (p.in == ParamIn::file && parts.size() > 1) parts.erase(parts.begin(), parts.end() - 1);
      if (parts.empty()) {
        if (p.required) errors.push_back(missing(loc));
        else set_arg(p.name, nullptr);
        continue;
      }
      bool ok = true;
      Json names = Json::array();
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i]->is_file()) {
          names.push_back(*parts[i]->filename);
          continue;
        }
        Json at = loc;
        // For a list, the fault's location ends with the part's index, as in ["body","docs",1].
        if (p.in == ParamIn::files) at.push_back(static_cast<int64_t>(i));
        errors.push_back(validation_error("value_error", at, "Value error, Expected UploadFile, received: <class 'str'>",
                                          parts[i]->content, Json{{"error", Json::object()}}));
        ok = false;
      }
      // A single file's argument is its file name; a list's is the array of names.
      if (ok) set_arg(p.name, p.in == ParamIn::file ? names.front() : names);
    }
  }
  // The body is validated last, its faults joining those above.
  if (route.body) {
    Json model;
    validate_body(*route.body, request, errors, model);
    request.routing().body_model = std::move(model);
    // The model holds what the handler reads; the text has gone (what a
    // JSON text held besides was given back as it went).
    std::string().swap(request.message().body);
  }
  // Any fault stops here, before the handler; route turns this into a 422 listing them all.
  if (!errors.empty()) throw RequestValidationError(std::move(errors));
  // Room for making the answer, before it is made (Route::answer_cost).
  if (route.answer_cost) request.answer_budget()->reserve_or_refuse(route.answer_cost(request));
  return route.handler(request);
}

}  // namespace zantrel::web

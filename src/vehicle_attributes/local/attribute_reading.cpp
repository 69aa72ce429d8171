// The reading side of the on-device client: one picture per plate, one chat
// request per picture, and the model's free text turned into mmc_ entries.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "common/base64.h"
#include "common/errors.h"
#include "common/stopwatch.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "net/http_client.h"
#include "vehicle_attributes/local/mmc_local.h"

namespace zantrel {
namespace mmc_local {

const std::string_view kPrompt =
    "Look at the vehicle in this picture whose licence plate is nearest the centre. "
    "Answer with one JSON object and nothing else, with exactly these keys: "
    "\"make\", \"make_conf\", \"model\", \"model_conf\", \"color\", \"color_conf\", "
    "\"type\", \"type_conf\", \"plate\", \"plate_conf\", \"plate_nation\", \"plate_nation_conf\", "
    "\"vehicle_side\", \"vehicle_side_conf\". "
    "make, model and color are short texts (for example \"Toyota\", \"Corolla\", \"white\"); "
    "type is one of car, suv, van, pickup, truck, bus, motorcycle; "
    "plate is the characters on the licence plate without spaces, or an empty text when they cannot be read; "
    "plate_nation is the two-letter ISO country code of the plate; "
    "vehicle_side is front or rear. "
    "Write \"unknown\" for an attribute you cannot tell. "
    "Each key ending in _conf holds your confidence in that attribute as a number from 0 to 1.";

namespace {

// A crop edge as a pixel index: truncated toward zero, refused when it is
// not finite or does not fit an int (it would be undefined to convert).
int pixel_index(double v, const char* name) {
  if (!std::isfinite(v)) throw ValueError(std::string("crop ") + name + " is not a finite number");
  const double t = std::trunc(v);
  if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max()))
    throw ValueError(std::string("crop ") + name + " is beyond the integer range");
  return static_cast<int>(t);
}

// One side scaled by s: truncated, at least 1.
int scaled_side(int side, double s) {
  const double v = std::trunc(static_cast<double>(side) * s);
  if (!(v >= 1.0)) return 1;
  if (v > static_cast<double>(std::numeric_limits<int>::max())) throw ValueError("picture size beyond the integer range");
  return static_cast<int>(v);
}

// The query's box, or none for the whole picture.
std::optional<std::array<double, 4>> query_box(const Json& query) {
  if (!query.is_object()) throw TypeError("a plate query must be a mapping");
  const auto it = query.find("ltrb");
  if (it == query.end() || it->is_null() || (it->is_array() && it->empty())) return std::nullopt;
  if (!it->is_array()) throw TypeError("ltrb must be a list of four numbers");
  if (it->size() < 4) throw IndexError("list index out of range");
  std::array<double, 4> box{};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& v = (*it)[i];
    if (!v.is_number()) throw TypeError("ltrb values must be numbers");
    box[i] = v.get<double>();
  }
  return box;
}

// An attribute value as text: texts unchanged, integers in decimal, true and
// false as "True" and "False", null as "None", other numbers in their
// shortest form, lists and mappings as compact JSON.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_compact(v);
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return unicode_strip(text);
}

// A confidence as a number: numbers (true as 1, false as 0) and decimal
// texts; none for anything else.
std::optional<double> confidence(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float(v.get<std::string>());
  return std::nullopt;
}

// The JSON value at key, or a KeyError / TypeError naming what is missing.
const Json& member(const Json& object, const char* key, const char* what) {
  if (!object.is_object()) throw TypeError(std::string(what) + " is not a JSON object");
  const auto it = object.find(key);
  if (it == object.end()) throw missing_key(key);
  return *it;
}

// choices[0].message.content of a chat reply.
const Json& reply_content(const Json& reply) {
  const Json& choices = member(reply, "choices", "the reply");
  if (!choices.is_array()) throw TypeError("choices is not a list");
  if (choices.empty()) throw IndexError("list index out of range");
  const Json& message = member(choices[0], "message", "choices[0]");
  return member(message, "content", "choices[0].message");
}

}  // namespace

imaging::Picture _expand_crop(const imaging::Picture& picture, const std::array<double, 4>& ltrb, int64_t expand10,
                              int target_long) {
  const double W = picture.width(), H = picture.height();
  const double x1 = ltrb[0] * W, y1 = ltrb[1] * H, x2 = ltrb[2] * W, y2 = ltrb[3] * H;
  const double e = static_cast<double>(expand10) / 10.0;
  const double bw = std::max(x2 - x1, 1.0), bh = std::max(y2 - y1, 1.0);
  const int left = pixel_index(std::max(x1 - e * bw, 0.0), "left");
  const int top = pixel_index(std::max(y1 - e * bh, 0.0), "top");
  const int right = pixel_index(std::min(x2 + e * bw, W), "right");
  const int bottom = pixel_index(std::min(y2 + e * bh, H), "bottom");

  // An inverted rectangle (a box outside the picture, or one whose right
  // edge lies left of its left edge) is the crop's own error.
  if (right < left || bottom < top) return imaging::crop(picture, left, top, right, bottom);
  const int width = right - left, height = bottom - top;
  if (width == 0 || height == 0) return picture;
  const double s = static_cast<double>(target_long) / std::max(width, height);
  if (s == 1.0) return imaging::crop(picture, left, top, right, bottom);
  const int out_width = scaled_side(width, s), out_height = scaled_side(height, s);
  if (picture.mode() == imaging::Mode::RGBA)  // resized premultiplied: through the picture form
    return imaging::resize(imaging::crop(picture, left, top, right, bottom), out_width, out_height,
                           imaging::Filter::Lanczos);
  // The rectangle lies inside the picture: resize straight from its pixels,
  // without copying the crop first.
  const cv::Mat view = picture.mat()(cv::Rect(left, top, width, height));
  return imaging::Picture(imaging::resize(view, out_width, out_height, imaging::Filter::Lanczos), picture.mode());
}

Json _extract_json(const Json& text) {
  if (text.is_null()) throw ValueError("empty");
  if (!text.is_string()) throw TypeError("expected a text or nothing");
  const std::string& t = text.get_ref<const std::string&>();
  if (t.empty()) throw ValueError("empty");
  const std::size_t a = t.find('{');
  const std::size_t b = t.rfind('}');
  if (a == std::string::npos || b == std::string::npos || !(a < b)) throw ValueError("no json");
  return parse_json(std::string_view(t).substr(a, b - a + 1));
}

Json _to_mmc(const Json& d) {
  if (!d.is_object()) throw TypeError("the model's answer is not a JSON object");
  Json out = Json::object();
  for (const std::string_view field : _FIELDS) {
    const std::string name(field);
    const auto value = d.find(name);
    std::string text = value == d.end() ? (name == "plate" ? "" : "unknown") : value_text(*value);
    out["mmc_" + name] = one_line(std::move(text));

    const auto conf = d.find(name + "_conf");
    double c = 0.0;
    if (conf != d.end()) c = confidence(*conf).value_or(0.0);
    out["mmc_" + name + "_conf"] = round_half_even(c, 2);
  }
  return out;
}

}  // namespace mmc_local

std::string za_anpr_mmc_local::_request_body(const imaging::Picture& picture) const {
  imaging::Picture rgb = picture.mode() == imaging::Mode::RGB ? picture : imaging::convert(picture, imaging::Mode::RGB);
  const double s = static_cast<double>(_target_long) / std::max(rgb.width(), rgb.height());
  if (s < 1.0)
    rgb = imaging::resize(rgb, mmc_local::scaled_side(rgb.width(), s), mmc_local::scaled_side(rgb.height(), s),
                          imaging::Filter::Bicubic);
  const std::string jpeg = imaging::encode_jpeg(rgb, _jpeg_q);

  // The body in the compact JSON form, written straight: Base64 text needs
  // no escaping, so only the prompt goes through the JSON writer.
  static constexpr std::string_view head =
      R"({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,)";
  static constexpr std::string_view middle = R"("}}, {"type": "text", "text": )";
  static constexpr std::string_view tail = R"(}]}], "temperature": 0, "max_tokens": )";
  const std::string prompt = dump_compact(Json(_prompt));
  const std::string max_tokens = std::to_string(_max_tok);
  std::string body;
  body.reserve(head.size() + (jpeg.size() + 2) / 3 * 4 + middle.size() + prompt.size() + tail.size() + 24);
  body += head;
  body += base64_encode(jpeg);
  body += middle;
  body += prompt;
  body += tail;
  body += max_tokens;
  body += '}';
  return body;
}

std::pair<Json, double> za_anpr_mmc_local::_generate(const imaging::Picture& picture) const {
  http::Request request;
  request.method = "POST";
  request.url = server_url + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = _request_body(picture);
  request.connect_timeout = std::chrono::seconds(180);
  request.read_timeout = std::chrono::seconds(180);

  const Stopwatch watch;
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::Error& e) {
    if (e.failure() == http::Failure::Connect) throw RuntimeError(std::string("llama-server not reachable: ") + e.what());
    throw RuntimeError(std::string("llama-server request failed: ") + e.what());
  }
  if (response.status < 200 || response.status > 299)
    throw RuntimeError("llama-server answered HTTP " + std::to_string(response.status));
  const Json reply = parse_json(response.body);
  const double seconds = watch.seconds();
  return {mmc_local::reply_content(reply), seconds};
}

Json za_anpr_mmc_local::enrich(const cv::Mat& image, const Json& queries) {
  const Stopwatch watch;
  const imaging::Picture picture = imaging::from_bgr(image);
  if (!queries.is_array()) throw TypeError("the plate queries must be a list");

  Json results = Json::array();
  double model_sec = 0.0;
  for (const Json& query : queries) {
    const auto box = mmc_local::query_box(query);
    const imaging::Picture sent =
        box ? mmc_local::_expand_crop(picture, *box, _expand10, _target_long) : picture;
    auto [content, seconds] = _generate(sent);
    model_sec += seconds;
    Json record;
    try {
      record = mmc_local::_to_mmc(mmc_local::_extract_json(content));
    } catch (const std::exception&) {
      record = mmc_local::_to_mmc(Json::object());
    }
    results.push_back(std::move(record));
  }

  Json answer = Json::object();
  answer["results"] = std::move(results);
  answer["mmc_model_sec"] = round_half_even(model_sec, 3);
  answer["mmc_request_sec"] = round_half_even(watch.seconds(), 3);
  answer["mmc_backend"] = "local";
  return answer;
}

}  // namespace zantrel

/*
 * Sends one image and its plate list to the cloud vehicle-attribute service and returns the
 * service's JSON answer. Each enrich overload checks the plate list, then turns its image into
 * bounded JPEG bytes through _to_jpeg_bytes, prepare and _jpeg_encode. timed_post then posts those
 * bytes with _post_mmc_anpr and adds the client-side duration. A failed conversion yields empty
 * bytes, which timed_post refuses as an invalid image; a failed exchange becomes a RuntimeError
 * that carries the service's own message when it gives one. status queries a usage address derived
 * from the same service address and reports failures in its result instead of throwing.
 */
#include "vehicle_attributes/cloud/mmc_cloud.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "common/clock.h"
#include "common/errors.h"
#include "net/http_client.h"
#include "common/stopwatch.h"
#include "common/text_format.h"
#include "common/unicode.h"

namespace zantrel {
namespace {

// Encoded input up to this size is sent as it is, without decoding or re-encoding; larger input is
// decoded and prepared.
constexpr std::size_t kMaxRawBytes = 5242880;
constexpr int kMaxSide = 640;
constexpr int kStartQuality = 70;
constexpr int kMinQuality = 35;
// prepare aims for JPEGs of at most this many bytes, trying qualities between kMinQuality and
// kStartQuality.
constexpr std::size_t kMaxJpegBytes = 204800;

const char* kRefusedText = "Access denied - the service refused this account";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// A JSON value as text: texts as they are, anything else in compact JSON.
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_compact(v); }

// The text with every ill-formed UTF-8 sequence (each maximal part of one)
// replaced by U+FFFD.
std::string utf8_replace(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // The loop advances by the length utf8_decode reports, for valid and ill-formed sequences
    // alike.
    const Utf8Char c = utf8_decode(in, i);
    if (c.valid)
      out.append(in, i, c.length);
    else
      out += "\xEF\xBF\xBD";
    i += c.length;
  }
  return out;
}

// The `message` of an error answer, or "" when there is none. The body is
// read as UTF-8 with ill-formed bytes replaced.
std::string error_message(const std::string& raw) {
  const std::string body = utf8_replace(raw);
  if (body.empty()) return "";
  try {
    const Json j = parse_json(body);
    // A body that is not a mapping, lacks message or holds null there yields "", and so does
    // invalid JSON through the catch. The caller then falls back to its status-based text.
    if (!j.is_object() || !j.contains("message") || j["message"].is_null()) return "";
    return value_text(j["message"]);
  } catch (const std::exception&) {
    return "";
  }
}


// The plate list: absent or empty is refused as such, another kind than a
// list as a wrong argument.
void check_queries(const Json& anpr_results) {
  // The emptiness test comes first, so an empty list is a ValueError while a mapping or a text is
  // a TypeError.
  if (anpr_results.is_null() || (anpr_results.is_array() && anpr_results.empty()))
    throw ValueError("Empty ANPR results");
  if (!anpr_results.is_array()) throw TypeError("anpr_results must be a list");
}

Json parse_answer(const std::string& body) {
  const Json j = parse_json(body);
  if (!j.is_object()) throw ValueError("answer is not a JSON object");
  return j;
}

}  // namespace

za_anpr_mmc::za_anpr_mmc(const std::optional<std::string>& user_name, const std::optional<std::string>& signature,
                         const std::optional<std::string>& mmc_secret)
    : _clock(wall_seconds) {
  // Both credentials are checked before any field is set. The address is read afterwards, and an
  // unset or empty ZANTREL_MMC_URL still throws.
  if (!user_name || user_name->empty() || !signature || signature->empty()) throw ValueError("Invalid credentials");
  _user = *user_name;
  _sig = *signature;
  _mmc_secret = mmc_secret;
  _url = env_or("ZANTREL_MMC_URL", "");
  _hdr = env_or("ZANTREL_MMC_SECRET_HEADER", "X-MMC-Secret");
  if (_url.empty()) throw RuntimeError("MMC endpoint unavailable");
}

std::string za_anpr_mmc::usage_url(const std::string& service_url) {
  const auto at = service_url.find("/v1/");
  // The first "/v1/" and everything after it is replaced: "base/v1/mmc/anpr" gives
  // "base/v1/mmc/usage". An address without "/v1/" keeps its whole text and gets "/v1/mmc/usage"
  // appended.
  return (at == std::string::npos ? service_url : service_url.substr(0, at)) + "/v1/mmc/usage";
}

Json za_anpr_mmc::timed_post(const std::string& jpeg, const Json& anpr_results, int timeout) {
  // Empty bytes are how the conversions report failure; an empty encoded input arrives the same
  // way.
  if (jpeg.empty()) throw ValueError("Invalid image");
  const Stopwatch watch;
  Json answer = _post_mmc_anpr(jpeg, anpr_results, timeout);
  // The stopwatch starts after conversion, so _client_sec covers only the request and its parsing.
  // It is rounded half-to-even to milliseconds, so 0.12345 s becomes 0.123.
  answer["_client_sec"] = round_half_even(watch.seconds(), 3);
  return answer;
}

Json za_anpr_mmc::enrich(const cv::Mat& image, const Json& anpr_results, int timeout) {
  check_queries(anpr_results);
  return timed_post(_to_jpeg_bytes(image), anpr_results, timeout);
}

Json za_anpr_mmc::enrich(const imaging::Picture& image, const Json& anpr_results, int timeout) {
  check_queries(anpr_results);
  return timed_post(_to_jpeg_bytes(image), anpr_results, timeout);
}

Json za_anpr_mmc::enrich_encoded(const std::string& image_bytes, const Json& anpr_results, int timeout) {
  check_queries(anpr_results);
  return timed_post(_to_jpeg_bytes(image_bytes), anpr_results, timeout);
}

// Builds three parts in a fixed order: user (user_id and signature as compact JSON), the image as
// i.jpg, and anpr_results wrapped as {"results": ...}. Each part ends with CRLF, and the closing
// delimiter is the boundary followed by two dashes.
std::string za_anpr_mmc::_multipart_body(const std::string& boundary, const std::string& img_bytes,
                                         const Json& anpr_results) const {
  Json account = Json::object();
  account["user_id"] = _user;
  account["signature"] = _sig;
  Json query = Json::object();
  query["results"] = anpr_results;
  const std::string crlf = "\r\n";
  std::string body;
  body.reserve(img_bytes.size() + 1024);
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"user\"" + crlf;
  body += "Content-Type: application/json" + crlf + crlf;
  body += dump_compact(account) + crlf;
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"" + crlf;
  body += "Content-Type: image/jpeg" + crlf + crlf;
  body += img_bytes;
  body += crlf;
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"anpr_results\"" + crlf;
  body += "Content-Type: application/json" + crlf + crlf;
  body += dump_compact(query) + crlf;
  body += "--" + boundary + "--" + crlf;
  return body;
}

Json za_anpr_mmc::_post_mmc_anpr(const std::string& img_bytes, const Json& anpr_results, int timeout) const {
  // The boundary is the clock in whole milliseconds: a _clock of 1700.0009 gives "----B1700000".
  // Replacing _clock therefore makes the body reproducible.
  const std::string boundary =
      "----B" + std::to_string(static_cast<long long>(std::floor(_clock() * 1000.0)));
  http::Request req;
  req.method = "POST";
  req.url = _url;
  req.body = _multipart_body(boundary, img_bytes, anpr_results);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // The secret header is added only when a secret is held and both the secret and the header name
  // are non-empty.
  if (_mmc_secret && !_mmc_secret->empty() && !_hdr.empty()) req.headers.emplace_back(_hdr, *_mmc_secret);
  req.connect_timeout = std::chrono::seconds(timeout);
  req.read_timeout = std::chrono::seconds(timeout);
  // Never follow a redirect: the secret header would travel to the new target.
  req.follow_redirects = false;

  http::Response res;
  try {
    res = http::send(req);
  } catch (const http::Error& e) {
    // Connection failures and other transport failures get different prefixes, so callers can tell
    // an unreachable service from a broken exchange.
    if (e.failure() == http::Failure::Connect) throw RuntimeError(std::string("Connection failed: ") + e.what());
    throw RuntimeError(std::string("Request failed: ") + e.what());
  }
  if (res.status < 200 || res.status > 299) {
    // A message from the service wins over the status texts. Otherwise the status decides: a 429
    // without a message becomes "Daily quota exceeded", and a 500 becomes "MMC server error
    // (500)".
    const std::string message = error_message(res.body);
    if (!message.empty()) throw RuntimeError(message);
    if (res.status == 429) throw RuntimeError("Daily quota exceeded");
    if (res.status == 403) throw RuntimeError(kRefusedText);
    if (res.status == 401) throw RuntimeError("Unauthorized - check MMC secret");
    throw RuntimeError("MMC server error (" + std::to_string(res.status) + ")");
  }
  Json answer;
  try {
    // A body that is not JSON, or is not a mapping, is reported as a request failure.
    answer = parse_answer(res.body);
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("Request failed: ") + e.what());
  }
  // An error without results is fatal. An error beside results keeps the answer, and a truthy one
  // is also copied to mmc_error.
  if (answer.contains("error") && !answer.contains("results"))
    throw RuntimeError("Request failed: MMC cloud error: " + value_text(answer["error"]));
  if (answer.contains("error") && truthy(answer["error"])) {
    Json error = answer["error"];  // a copy: the new member may move the ones the answer holds
    answer["mmc_error"] = std::move(error);
  }
  return answer;
}

Json za_anpr_mmc::status(int timeout) const {
  Json out = Json::object();
  try {
    http::Request req;
    // The credentials travel form-encoded in the query string of the usage address, with the same
    // timeout for each phase.
    req.url = usage_url(_url) + "?" + http::form_encode({{"user_id", _user}, {"signature", _sig}});
    req.connect_timeout = std::chrono::seconds(timeout);
    req.read_timeout = std::chrono::seconds(timeout);
    const http::Response res = http::send(req);
    if (res.status < 200 || res.status > 299) {
      const std::string message = error_message(res.body);
      if (!message.empty())
        out["error"] = message;
      else if (res.status == 403)
        out["error"] = kRefusedText;
      else
        out["error"] = "Usage check failed (" + std::to_string(res.status) + ")";
      return out;
    }
    const Json answer = parse_answer(res.body);
    // A figure the answer lacks is reported as 0.
    for (const char* key : {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"})
      out[key] = answer.contains(key) ? answer[key] : Json(0);
    return out;
  } catch (const std::exception& e) {
    // The address carries the signature: it never appears in the text.
    Json failed = Json::object();
    failed["error"] = e.what();
    return failed;
  }
}

std::string za_anpr_mmc::_jpeg_encode(const imaging::Picture& picture, int quality) const {
  return imaging::encode_jpeg(picture, quality);
}

std::string za_anpr_mmc::prepare(imaging::Picture picture) const {
  // The JPEG is always encoded from an RGB picture, whatever mode arrives.
  if (picture.mode() != imaging::Mode::RGB) picture = imaging::convert(picture, imaging::Mode::RGB);
  auto scaled = [](int side, double ratio) { return std::max(1, static_cast<int>(std::trunc(side * ratio))); };
  const int longest = std::max(picture.width(), picture.height());
  // Only pictures whose longer side exceeds 640 pixels shrink. For example, 1920×1080 gives a
  // ratio of 1/3 and becomes 640×360; the side lengths are truncated.
  if (longest > kMaxSide) {
    const double ratio = 640.0 / longest;
    // A very elongated picture keeps at least one pixel on its short side.
    picture = imaging::resize(picture, scaled(picture.width(), ratio), scaled(picture.height(), ratio),
                              imaging::Filter::Lanczos);
  }
  // The first attempt at kStartQuality is kept when it already fits.
  std::string first = _jpeg_encode(picture, kStartQuality);
  if (first.size() <= kMaxJpegBytes) return first;

  // A binary search finds the highest quality in [kMinQuality, kStartQuality] whose JPEG fits.
  // best starts as the kMinQuality encoding, so when nothing fits it stays over the limit and the
  // picture is shrunk below.
  int lo = kMinQuality, hi = kStartQuality;
  std::string best = _jpeg_encode(picture, kMinQuality);
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    std::string attempt = _jpeg_encode(picture, mid);
    if (attempt.size() <= kMaxJpegBytes) {
      best = std::move(attempt);
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (best.size() <= kMaxJpegBytes) return best;

  // JPEG size grows roughly with pixel area, so the sides shrink by the square root of the size
  // ratio, with a further 0.9 as margin. For example, 409600 bytes gives sqrt(0.5)×0.9 ≈ 0.636,
  // and 640×360 becomes 407×229.
  const double ratio = std::sqrt(static_cast<double>(kMaxJpegBytes) / static_cast<double>(best.size())) * 0.9;
  const imaging::Picture smaller = imaging::resize(picture, scaled(picture.width(), ratio),
                                                   scaled(picture.height(), ratio), imaging::Filter::Lanczos);
  std::string last = _jpeg_encode(smaller, kStartQuality);
  // The quality-kMinQuality encoding is returned even when it still exceeds kMaxJpegBytes.
  if (last.size() > kMaxJpegBytes) last = _jpeg_encode(smaller, kMinQuality);
  return last;
}

std::string za_anpr_mmc::_to_jpeg_bytes(const std::string& encoded) const {
  // Only the size is compared: input of at most kMaxRawBytes is returned byte for byte.
  if (encoded.size() <= kMaxRawBytes) return encoded;
  try {
    return prepare(imaging::decode(encoded));
  } catch (const std::exception&) {
    // A failure to decode or prepare yields empty bytes, which timed_post turns into ValueError
    // "Invalid image".
    return {};
  }
}

std::string za_anpr_mmc::_to_jpeg_bytes(const imaging::Picture& picture) const {
  try {
    return prepare(picture);
  } catch (const std::exception&) {
    return {};
  }
}

std::string za_anpr_mmc::_to_jpeg_bytes(const cv::Mat& array) const {
  try {
    // Only 8-bit images are accepted; an empty image or another depth yields empty bytes.
    if (array.empty() || array.depth() != CV_8U) return {};
    // A non-contiguous matrix, such as a region view, is copied into contiguous memory before it
    // is wrapped as a Picture.
    cv::Mat pixels = array.isContinuous() ? array : array.clone();
    switch (array.channels()) {
      case 3:
        // Three channels are taken as BGR and reordered, four are wrapped as RGBA as they stand,
        // and one as greyscale. Any other channel count yields empty bytes.
        return prepare(imaging::from_bgr(pixels));
      case 4:
        return prepare(imaging::Picture(pixels, imaging::Mode::RGBA));
      case 1:
        return prepare(imaging::Picture(pixels, imaging::Mode::L));
      default:
        return {};
    }
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zantrel

#include "pipeline/pipeline.h"
#include "pipeline/pipeline_detail.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/stopwatch.h"
#include "common/text_format.h"

namespace zantrel {
namespace pipeline_detail {
namespace {

// Truncation toward zero, as an integer.
int64_t trunc_int(double v) { return static_cast<int64_t>(std::trunc(v)); }

struct Box {
  int64_t x1, y1, x2, y2;
  Json ltrb() const { return Json::array({x1, y1, x2, y2}); }
};

// The crop of a detection as a view into the image. Bounds are clamped to
// the image (a box reaching past the left or top edge keeps the part that
// lies inside, rather than wrapping round to the far side).
cv::Mat crop_view(const cv::Mat& image, const Box& b) {
  const int64_t w = image.cols, h = image.rows;
  const int64_t x1 = std::clamp<int64_t>(b.x1, 0, w), x2 = std::clamp<int64_t>(b.x2, 0, w);
  const int64_t y1 = std::clamp<int64_t>(b.y1, 0, h), y2 = std::clamp<int64_t>(b.y2, 0, h);
  if (x1 >= x2 || y1 >= y2) return {};
  return image(cv::Range(static_cast<int>(y1), static_cast<int>(y2)),
               cv::Range(static_cast<int>(x1), static_cast<int>(x2)));
}

// A crop handed to a one-picture recogniser: its bytes as they are, as an
// RGB picture (a three-channel crop, viewed in place: recognisers only read
// it); other channel counts are converted.
imaging::Picture wrap_picture(const cv::Mat& pixels) {
  if (pixels.channels() == 3) return imaging::Picture(pixels, imaging::Mode::RGB);
  if (pixels.channels() == 4) return imaging::convert(imaging::Picture(pixels.clone(), imaging::Mode::RGBA), imaging::Mode::RGB);
  if (pixels.channels() == 1) return imaging::convert(imaging::Picture(pixels.clone(), imaging::Mode::L), imaging::Mode::RGB);
  throw ValueError("Unsupported image array with " + std::to_string(pixels.channels()) + " channels");
}

Json plate_record(const std::string& text, const Json& conf, const Json& ltrb, int64_t ltrb_conf) {
  Json r = Json::object();
  r["ocr"] = text;
  r["ocr_conf"] = conf;
  r["ltrb"] = ltrb;
  r["ltrb_conf"] = ltrb_conf;
  return r;
}

Json result_record(Json results, double det_sec, double ocr_sec) {
  Json out = Json::object();
  out["results"] = std::move(results);
  out["ltrb_proc_sec"] = round_half_even(det_sec, 2);
  out["ocr_proc_sec"] = round_half_even(ocr_sec, 2);
  return out;
}

// Expected kinds of the keys a client answer may carry. A value of another
// kind is not copied, so the records keep the shapes their readers rely on.
bool acceptable_plate_value(const std::string& key, const Json& v) {
  if (key == "ocr") return v.is_string();
  if (key == "ocr_conf" || key == "ltrb_conf") return v.is_number();
  if (key == "ltrb")
    return v.is_array() && v.size() == 4 &&
           std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_number(); });
  if (key.rfind("mmc_", 0) == 0) {
    if (key.size() > 5 && key.compare(key.size() - 5, 5, "_conf") == 0) return v.is_number() || v.is_null();
    return v.is_string() || v.is_null();
  }
  return true;
}

bool acceptable_answer_value(const std::string& key, const Json& v) {
  if (key == "mmc_request_id" || key == "mmc_error") return v.is_string() || v.is_null();
  return v.is_number() || v.is_null();
}

}  // namespace

bool is_v14_ocr(const OcrModel& recogniser) {
  return ascii_lower(recogniser.type_name()).find("v14") != std::string::npos;
}

std::string describe_error(const std::exception& e) {
  if (const auto* z = dynamic_cast<const Error*>(&e))
    return std::string(z->kind()) == "RuntimeError" ? std::string(z->what()) : error_text(*z);
  std::string kind = "Exception";
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) {
    kind = "TypeError";
  } else if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) {
    kind = "KeyError";
  } else if (dynamic_cast<const std::out_of_range*>(&e)) {
    kind = "IndexError";
  } else if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e)) {
    kind = "ValueError";
  }
  return kind + ": " + e.what();
}

void enrich_mmc(VehicleAttributeClient& client, const cv::Mat& image, Json& results, Json& output) {
  // The answer-level keys are gathered apart and reach `output` only once the
  // plate records are done with: `results` may be a member of `output`, and a
  // new member of an object may move the members it holds.
  Json figures = Json::object();
  try {
    const double height = image.rows, width = image.cols;
    if (image.dims < 2) throw ValueError("Image must have two dimensions");
    Json queries = Json::array();
    for (const auto& r : results) {
      if (!r.is_object() || !r.contains("ltrb")) throw missing_key("ltrb");
      const Json& ltrb = r["ltrb"];
      Json q = Json::object();
      q["ocr"] = r.contains("ocr") ? r["ocr"] : Json("");
      q["ltrb"] = Json::array({round_half_even(ltrb.at(0).get<double>() / width, 4),
                               round_half_even(ltrb.at(1).get<double>() / height, 4),
                               round_half_even(ltrb.at(2).get<double>() / width, 4),
                               round_half_even(ltrb.at(3).get<double>() / height, 4)});
      queries.push_back(std::move(q));
    }

    const Json answer = client.enrich(image, queries);
    if (!answer.is_object()) throw TypeError("vehicle-attribute answer is not a record");
    const Json empty = Json::array();
    const Json& entries = answer.contains("results") ? answer["results"] : empty;
    if (!entries.is_array()) throw TypeError("vehicle-attribute results are not a list");

    for (size_t i = 0; i < results.size() && i < entries.size(); ++i) {
      Json& r = results[i];
      const Json& e = entries[i];
      if (!e.is_object()) throw TypeError("vehicle-attribute result is not a record");
      for (const auto& [key, value] : e.items())
        if (acceptable_plate_value(key, value)) r[key] = value;
      const bool has_text = r.contains("ocr") && r["ocr"].is_string() && !r["ocr"].get<std::string>().empty();
      const Json* plate = e.contains("mmc_plate") ? &e["mmc_plate"] : nullptr;
      if (!has_text && plate && plate->is_string() && !plate->get<std::string>().empty()) {
        r["ocr"] = *plate;
        const Json* conf = e.contains("mmc_plate_conf") ? &e["mmc_plate_conf"] : nullptr;
        const double c = conf && conf->is_number() ? conf->get<double>() : 0.0;
        r["ocr_conf"] = round_half_even(c * 100.0, 1);
      }
    }

    for (const char* key : {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
                            "mmc_request_id"}) {
      if (answer.contains(key) && acceptable_answer_value(key, answer[key])) figures[key] = answer[key];
    }
    // An answer that reports its own failure (for example an error sent
    // together with partial results) must not pass for a success.
    // An error that is not a text (an object, a code, true) is reported in
    // its JSON text form, so readers of mmc_error always get a text.
    if (answer.contains("mmc_error")) {
      const Json& err = answer["mmc_error"];
      const bool present = err.is_string()    ? !err.get<std::string>().empty()
                           : err.is_boolean() ? err.get<bool>()
                           : err.is_number()  ? err.get<double>() != 0
                                              : !err.is_null() && !err.empty();
      if (present) figures["mmc_error"] = err.is_string() ? err : Json(dump_compact(err));
    }
  } catch (const std::exception& e) {
    figures["mmc_error"] = describe_error(e);
  }
  for (auto& [key, value] : figures.items()) output[key] = std::move(value);
}

Json run_pipeline(DetectorModel* detector, OcrModel* recogniser, const cv::Mat& image,
                  VehicleAttributeClient* mmc) {
  // An empty array is the caller's mistake (a failed read, a wrong crop):
  // said so, not answered as a picture without plates.
  if (image.empty())
    throw ValueError("Image is empty: " + std::to_string(image.cols) + " x " + std::to_string(image.rows) +
                     " pixels");
  Json plates = Json::array();
  double det_sec = 0.0, ocr_sec = 0.0;

  if (detector) {
    const Stopwatch watch;
    const std::vector<Detection> found = detector->detector(image);
    det_sec = watch.seconds();
    if (found.empty()) return result_record(Json::array(), det_sec, 0.0);

    auto box_of = [](const Detection& d) {
      return Box{trunc_int(d.box[0]), trunc_int(d.box[1]), trunc_int(d.box[2]), trunc_int(d.box[3])};
    };
    auto conf_of = [](const Detection& d) { return trunc_int(d.score * 100.0); };

    if (!recogniser) {
      for (const auto& d : found) {
        const Box b = box_of(d);
        if (crop_view(image, b).empty()) continue;
        plates.push_back(plate_record("", 0.0, b.ltrb(), conf_of(d)));
      }
    } else if (is_v14_ocr(*recogniser)) {
      std::vector<cv::Mat> crops;
      std::vector<std::pair<Box, int64_t>> kept;
      for (const auto& d : found) {
        const Box b = box_of(d);
        cv::Mat c = crop_view(image, b);
        if (c.empty()) continue;
        crops.push_back(std::move(c));
        kept.emplace_back(b, conf_of(d));
      }
      if (!crops.empty()) {
        const Stopwatch watch_ocr;
        const auto readings = recogniser->predict_batch(crops);
        ocr_sec = watch_ocr.seconds();
        if (readings.size() > kept.size()) throw std::out_of_range("list index out of range");
        for (size_t i = 0; i < readings.size(); ++i)
          plates.push_back(plate_record(readings[i].text, readings[i].confidence, kept[i].first.ltrb(), kept[i].second));
      }
    } else {
      for (const auto& d : found) {
        const Box b = box_of(d);
        const cv::Mat c = crop_view(image, b);
        if (c.empty()) continue;
        const imaging::Picture picture = wrap_picture(c);
        const Stopwatch watch_ocr;
        const PlateReading reading = recogniser->predict(picture);
        ocr_sec += watch_ocr.seconds();
        plates.push_back(plate_record(reading.text, reading.confidence, b.ltrb(), conf_of(d)));
      }
    }
  } else if (recogniser) {
    if (image.dims < 2) throw ValueError("Image must have at least two dimensions");
    const int64_t height = image.rows, width = image.cols;
    const Json whole = Json::array({0, 0, width, height});
    const Stopwatch watch;
    if (is_v14_ocr(*recogniser)) {
      const auto readings = recogniser->predict_batch({image});
      ocr_sec = watch.seconds();
      for (const auto& r : readings) plates.push_back(plate_record(r.text, r.confidence, whole, 100));
    } else {
      const imaging::Picture picture = wrap_picture(image);
      const PlateReading r = recogniser->predict(picture);
      ocr_sec = watch.seconds();
      plates.push_back(plate_record(r.text, r.confidence, whole, 100));
    }
  } else {
    return result_record(Json::array(), 0.0, 0.0);
  }

  Json output = result_record(std::move(plates), det_sec, ocr_sec);
  if (mmc && !output["results"].empty()) enrich_mmc(*mmc, image, output["results"], output);
  return output;
}

}  // namespace pipeline_detail

namespace {
void require_model(DetectorModel* detector, OcrModel* recogniser) {
  if (!detector && !recogniser) throw TypeError("First arg must be a detector or OCR model");
}
}  // namespace

Json zantrel_anpr_from_cv2(DetectorModel* detector, OcrModel* recogniser, const cv::Mat& image,
                           VehicleAttributeClient* mmc) {
  require_model(detector, recogniser);
  return pipeline_detail::run_pipeline(detector, recogniser, image, mmc);
}

Json zantrel_anpr_from_pil(DetectorModel* detector, OcrModel* recogniser, const imaging::Picture& picture,
                           VehicleAttributeClient* mmc) {
  require_model(detector, recogniser);
  const imaging::Picture rgb =
      picture.mode() == imaging::Mode::RGB ? picture : imaging::convert(picture, imaging::Mode::RGB);
  const cv::Mat bgr = imaging::to_bgr(rgb);
  return pipeline_detail::run_pipeline(detector, recogniser, bgr, mmc);
}

Json zantrel_anpr_from_image_file(DetectorModel* detector, OcrModel* recogniser, const std::string& path,
                                  VehicleAttributeClient* mmc) {
  require_model(detector, recogniser);
  cv::Mat bgr;
  try {
    bgr = imaging::load_bgr(path);
  } catch (const std::bad_alloc&) {
    throw ValueError("Failed to load image " + path + ": not enough memory to decode it");
  } catch (const std::exception& e) {
    // The picture layer's texts end with the path; it is said once, first.
    std::string cause = e.what();
    const std::string tail = ": " + path;
    if (cause.ends_with(tail)) cause.erase(cause.size() - tail.size());
    throw ValueError("Failed to load image " + path + ": " + cause);
  }
  return pipeline_detail::run_pipeline(detector, recogniser, bgr, mmc);
}

}  // namespace zantrel

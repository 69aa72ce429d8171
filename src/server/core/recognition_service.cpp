#include "server/core/recognition_service.h"

#include <algorithm>
#include <memory>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <string_view>

#include "common/ascii.h"
#include "common/kept_memory.h"
#include "common/stopwatch.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "imaging/picture.h"
#include "pipeline/pipeline.h"
#include "common/lent_thread.h"
#include "server/core/memory_return.h"
#include "server/core/model_loading.h"
#include "server/core/recognition_pool.h"
#include "server/core/server_context.h"

namespace zantrel::server {
namespace {

const Json& key_or(const Json& record, const char* key, const Json& fallback) {
  return record.is_object() && record.contains(key) ? record[key] : fallback;
}

double seconds_of(const Json& record, const char* key) {
  if (!record.is_object()) return 0.0;
  const auto v = record.find(key);
  return v != record.end() && v->is_number() ? v->get<double>() : 0.0;
}

// Step 12: the quota figures of an answer that carries both, the warnings
// near the limit, and the tag of the outcome line.
std::string note_quota_figures(ServerContext& ctx, const Json& result) {
  if (!result.contains("mmc_calls_today") || !result.contains("mmc_daily_limit")) return "";
  const Json calls = result["mmc_calls_today"];
  const Json limit = result["mmc_daily_limit"];
  ctx.state.mmc_quota.set_figures(calls, limit);
  const std::string tag = " [MMC: " + display(calls) + "/" + display(limit) + "]";
  if (!calls.is_number() || !limit.is_number()) return tag;
  Json remaining = 0;
  if (calls.is_number_integer() && limit.is_number_integer()) {
    const int64_t left = limit.get<int64_t>() - calls.get<int64_t>();
    if (left > 0) remaining = left;
  } else if (limit.get<double>() - calls.get<double>() > 0) {
    remaining = limit.get<double>() - calls.get<double>();
  }
  if (limit.get<double>() > 0) {
    const double usage = calls.get<double>() / limit.get<double>() * 100.0;
    const char* level = usage >= 95 ? "MMC quota critical: " : usage >= 90 ? "MMC quota warning: " : nullptr;
    if (level)
      add_log(ctx, std::string(level) + display(calls) + "/" + display(limit) + " (" + format_fixed(usage, 0) +
                  "%) -- " + display(remaining) + " remaining",
              "warning");
  }
  return tag;
}

}  // namespace

std::vector<std::string> ProcessImageResult::plates() const {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(display(key_or(r, "ocr", Json(""))));
  return out;
}

std::optional<std::string> ProcessImageResult::mmc_error() const {
  if (!mmc_meta.contains("mmc_error") || mmc_meta["mmc_error"].is_null()) return std::nullopt;
  return display(mmc_meta["mmc_error"]);
}

Json ProcessImageResult::to_json() const {
  Json j = Json::object();
  j["detection_id"] = detection_id ? Json(*detection_id) : Json(nullptr);
  j["results"] = results;
  j["processing_sec"] = processing_sec;
  j["detector_sec"] = detector_sec;
  j["ocr_sec"] = ocr_sec;
  j["watchlist_hits"] = Json::array();
  for (const auto& hit : watchlist_hits) j["watchlist_hits"].push_back(hit.to_json());
  j["image_paths"] = image_paths.to_json();
  for (const auto& [key, value] : mmc_meta.items()) j[key] = value;
  return j;
}

namespace {
// The decoded picture a worker keeps memory for: 12 megapixels of BGR.
constexpr std::size_t kKeptDecodeBytes = std::size_t{12'000'000} * 3;

// Requests run on the recognition workers; each decodes into memory of its
// own that its next request reuses, given back when the worker releases what
// it keeps (common/kept_memory.h). Per thread, not in the server context: the
// memory belongs to the worker that reuses it.
thread_local std::unique_ptr<imaging::DecodeBuffers> t_decode_buffers;
void release_decode_buffers() { t_decode_buffers.reset(); }
const bool kDecodeBuffersReleasable = register_kept_memory(&release_decode_buffers);

// Memory grown past the kept size by an unusually large picture (the decode
// buffers, the detector's input, the resampler's rows) is given back when
// the request ends: on the way out of process_image, after the picture and
// everything made from it are gone. A decode that failed may have grown the
// buffers too, when the header claimed a large picture.
// `claimed_pixels`: what the header claims (0 for a picture refused from its
// header, for which nothing was taken).
class ReleaseLarge {
 public:
  explicit ReleaseLarge(int64_t claimed_pixels) : claimed_pixels_(claimed_pixels) {}
  ReleaseLarge(const ReleaseLarge&) = delete;
  ReleaseLarge& operator=(const ReleaseLarge&) = delete;
  ~ReleaseLarge() {
    const bool large = decoded_bytes_ ? *decoded_bytes_ > kKeptDecodeBytes
                                      : static_cast<std::size_t>(claimed_pixels_) * 3 > kKeptDecodeBytes;
    if (large) {
      release_kept_memory();
      return_thread_heap();
    }
  }
  void decoded(const cv::Mat& image) { decoded_bytes_ = image.total() * image.elemSize(); }

 private:
  int64_t claimed_pixels_;
  std::optional<std::size_t> decoded_bytes_;
};

}  // namespace

FailureText describe_failure(const std::exception& e) {
  // A library's own text, on one line.
  auto own_text = [&e] {
    std::string_view text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return escape_controls(text);
  };
  const auto* cv_error = dynamic_cast<const cv::Exception*>(&e);
  if (dynamic_cast<const std::bad_alloc*>(&e) || (cv_error && cv_error->code == cv::Error::StsNoMem))
    return {kNotEnoughMemoryText, std::string(kNotEnoughMemoryText) + " (" + own_text() + ")", true};
  if (cv_error) return {kImageNotProcessedText, std::string(kImageNotProcessedText) + " (" + own_text() + ")", true};
  return {e.what(), client_text(e.what()), false};
}

ProcessImageResult process_image(ServerContext& ctx, std::string_view image_bytes, std::string_view client_ip,
                                 const std::optional<std::string>& region, bool use_mmc) {
  return store_recognition(ctx, recognise_picture(ctx, image_bytes, client_ip, region, use_mmc));
}

std::unique_ptr<PictureRecognised> recognise_picture(ServerContext& ctx, std::string_view image_bytes,
                                                     std::string_view client_ip,
                                                     const std::optional<std::string>& region, bool use_mmc,
                                                     std::optional<int64_t> claimed_pixels) {
  // 1. The models of this request, taken once.
  const RequestSnapshot models = ctx.state.snapshot();
  if (!models.models_loaded()) throw ModelsNotLoaded();

  // 2. The recogniser pinned to the requested region.
  const auto reader = _get_ocr_for_region(ctx, models.ocr, region);

  // 3. One decode: the BGR array serves the pipeline and the image files.
  // Declared before the picture, so that its end comes after the picture's.
  ReleaseLarge release_large(claimed_pixels ? *claimed_pixels : RecognitionAdmission::pixels_of(image_bytes));
  if (!t_decode_buffers) t_decode_buffers = std::make_unique<imaging::DecodeBuffers>();
  const cv::Mat image = imaging::decode_bgr(image_bytes.data(), image_bytes.size(), *t_decode_buffers);
  release_large.decoded(image);

  // 4. The vehicle-attribute client, or why there is none.
  std::string skip;
  VehicleAttributeClient* client = nullptr;
  if (use_mmc) {
    if (ctx.state.mmc_quota.exhausted())
      skip = kMmcQuotaSkipText;
    else if (!models.mmc)
      skip = kMmcNoClientSkipText;
    else
      client = models.mmc.get();
  }

  // 5. The pipeline.
  const Stopwatch watch;
  Json result = zantrel_anpr_from_cv2(models.detector.get(), reader.get(), image, client);
  const double processing = round_half_even(watch.seconds(), 3);

  // 6. A vehicle-attribute request that could not be served says why.
  if (!skip.empty()) result["mmc_error"] = skip;

  // 7. The plates.
  auto done = std::make_unique<PictureRecognised>();
  done->mmc_skipped = !skip.empty();
  ProcessImageResult& out = done->out;
  if (result.contains("results") && result["results"].is_array()) out.results = std::move(result["results"]);
  std::vector<std::string>& plates = done->plates;
  Json &confidences = done->confidences, &boxes = done->boxes, &scores = done->scores;
  for (const auto& r : out.results) {
    plates.push_back(display(key_or(r, "ocr", Json(""))));
    confidences.push_back(key_or(r, "ocr_conf", Json(0)));
    boxes.push_back(key_or(r, "ltrb", Json::array()));
    scores.push_back(key_or(r, "ltrb_conf", Json(0)));
  }
  out.processing_sec = processing;
  out.detector_sec = round_half_even(seconds_of(result, "ltrb_proc_sec"), 3);
  out.ocr_sec = round_half_even(seconds_of(result, "ocr_proc_sec"), 3);

  // 8. The image files, under temporary names (with a store only).
  done->db = models.db;
  if (done->db) done->files.emplace(ctx, image, boxes, image_bytes);
  done->result = std::move(result);
  done->client = std::string(client_ip);
  return done;
}

ProcessImageResult store_recognition(ServerContext& ctx, std::unique_ptr<PictureRecognised> picture) {
  ProcessImageResult& out = picture->out;
  Json& result = picture->result;
  const std::vector<std::string>& plates = picture->plates;
  const Json &confidences = picture->confidences, &boxes = picture->boxes, &scores = picture->scores;
  const std::string_view client_ip = picture->client;
  const auto& db = picture->db;

  // 9-10. The detection row and its image files' names. The files were
  // written first, under temporary names, and are given the row's names
  // inside the row's own transaction: the row and its names commit together
  // (one commit per request), a row never names files that are not there,
  // and the row's names hold its own files only (what a detection that took
  // the same id and never committed left there is cleared first).
  if (db) {
    store::NewDetection detection;
    detection.plates = plates;
    detection.confidences = confidences;
    detection.bboxes = boxes;
    detection.processing_time = out.processing_sec;
    detection.detector_time = out.detector_sec;
    detection.ocr_time = out.ocr_sec;
    detection.success = !plates.empty();
    detection.detection_confidences = scores;
    DetectionImageFiles& files = *picture->files;
    out.detection_id = db->add_detection(detection, [&](int64_t id) -> std::optional<store::ImageNames> {
      out.image_paths = files.place(id);
      if (out.image_paths.empty()) return std::nullopt;
      return store::ImageNames{out.image_paths.full.value_or(""), out.image_paths.thumbnail.value_or("")};
    });
  }

  // 11. One more image recognised (the "requests_served" figure).
  ++ctx.state.request_count;

  // 12-13. The daily quota.
  const std::string quota_tag = note_quota_figures(ctx, result);
  // A request that was not sent to the client for want of quota (or of a
  // client) was decided before it ran; only the client's own answer can
  // tell the quota is spent.
  const std::string mmc_error = result.contains("mmc_error") ? display(result["mmc_error"]) : "";
  if (!mmc_error.empty() && !picture->mmc_skipped) {
    const std::string lower = ascii_lower(mmc_error);
    if (lower.find("quota") != std::string::npos || lower.find("limit") != std::string::npos) {
      ctx.state.mmc_quota.mark_exhausted();
      add_log(ctx, "MMC quota exhausted: " + mmc_error + ". /api/anpr/mmc calls will return errors until quota resets.",
              "warning");
    }
  }

  // 14. The outcome line.
  const std::string requester(client_ip);
  const std::string took = format_fixed(out.processing_sec, 2) + "s)";
  if (!plates.empty()) {
    add_log(ctx, requester + " - Detected: " + join(plates, ", ") + " (" + took + quota_tag, "success");
  } else {
    add_log(ctx, requester + " - No plates (" + took + quota_tag, "warning");
  }

  // 15. The watchlist.
  if (!plates.empty() && db) {
    // Matched against the watchlist held in memory; each match's texts are
    // moved into its hit, not copied again.
    for (auto& match : db->check_watchlist(plates)) {
      const auto first = static_cast<std::size_t>(std::find(plates.begin(), plates.end(), match.detected_plate) -
                                                   plates.begin());
      const Json confidence = first < confidences.size() ? confidences[first] : Json(0);
      WatchlistHit hit;
      hit.alert_id = db->add_alert(match.detected_plate, match.label, out.detection_id.value_or(0),
                                   confidence.is_number() ? confidence.get<double>() : 0.0);
      hit.plate = std::move(match.detected_plate);
      hit.watchlist_plate = std::move(match.watchlist_plate);
      hit.label = std::move(match.label);
      hit.confidence = confidence;
      add_log(ctx, "WATCHLIST ALERT: '" + hit.plate + "' matches '" + client_text(hit.watchlist_plate) + "' [" +
                  client_text(hit.label) + "]",
              "warning");
      _fire_watchlist_alert(ctx, hit, out.detection_id);
      out.watchlist_hits.push_back(std::move(hit));
    }
  }

  // 16. The vehicle-attribute data.
  for (const char* key : kMmcMetaKeys)
    if (result.contains(key)) out.mmc_meta[key] = result[key];
  if (!out.mmc_meta.empty() && out.detection_id && db) {
    Json per_plate = Json::array();
    for (const auto& r : out.results) {
      Json keys = Json::object();
      if (r.is_object())
        for (const auto& [key, value] : r.items())
          if (key.rfind("mmc_", 0) == 0) keys[key] = value;
      per_plate.push_back(std::move(keys));
    }
    db->update_mmc_data(*out.detection_id, Json{{"meta", out.mmc_meta}, {"per_plate", std::move(per_plate)}});
  }

  return std::move(out);
}

// ---------------------------------------------------------------- submitting

struct RecognitionTicket::State {
  std::promise<std::unique_ptr<PictureRecognised>> promise;
  std::future<std::unique_ptr<PictureRecognised>> future = promise.get_future();
  std::shared_ptr<RecognitionAdmission::Ticket> place;
};

RecognitionTicket& RecognitionTicket::operator=(RecognitionTicket&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

RecognitionTicket::~RecognitionTicket() { end(); }

void RecognitionTicket::end() noexcept {
  if (!state_) return;
  if (state_->future.valid()) {
    if (state_->place) state_->place->withdraw();
    wait();
  }
  state_.reset();
}

bool RecognitionTicket::ready() const {
  return state_ && (!state_->future.valid() ||
                    state_->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
}

void RecognitionTicket::wait() const {
  if (!state_ || !state_->future.valid() || ready()) return;
  const ThreadLent lent;  // the request thread waits: another may take its place
  state_->future.wait();
}

std::unique_ptr<PictureRecognised> RecognitionTicket::take() {
  if (!state_ || !state_->future.valid()) throw RuntimeError("the recognition was taken already");
  wait();
  return state_->future.get();
}

RecognitionTicket submit_recognition(ServerContext& ctx, const RecognitionCaller& caller, std::string_view image_bytes,
                                     const std::optional<std::string>& region, bool use_mmc,
                                     std::optional<int64_t> pixels) {
  if (caller.gone && caller.gone()) throw JobWithdrawn();
  const int64_t claimed = pixels ? *pixels : RecognitionAdmission::pixels_of(image_bytes);
  RecognitionTicket ticket;
  auto state = std::make_shared<RecognitionTicket::State>();
  RecognitionAdmission::Job job;
  job.run = [state, &ctx, image_bytes, name = caller.name, region, use_mmc, claimed] {
    try {
      state->promise.set_value(recognise_picture(ctx, image_bytes, name, region, use_mmc, claimed));
    } catch (...) {
      state->promise.set_exception(std::current_exception());
    }
  };
  job.drop = [state](std::exception_ptr why) { state->promise.set_exception(std::move(why)); };
  state->place = ctx.admission.enqueue(caller.client, claimed, std::move(job));
  ticket.state_ = std::move(state);
  if (caller.on_gone) caller.on_gone([place = ticket.state_->place] { place->withdraw(); });
  if (caller.give_way) caller.give_way([place = ticket.state_->place] { return place->give_way(); });
  return ticket;
}

}  // namespace zantrel::server

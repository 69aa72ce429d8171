#include "server/core/recognition_service.h"

#include <algorithm>
#include <memory>
#include <chrono>
#include <deque>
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
#include "common/process_heap.h"
#include "server/core/model_slots.h"
#include "server/core/recognition_pool.h"
#include "settings/writes.h"

namespace zantrel::server {
namespace {

const Json& key_or(const Json& record, const char* key, const Json& fallback) {
  return record.is_object() && record.contains(key) ? record[key] : fallback;
}

// The plates' [left, top, right, bottom] boxes, in plate order.
Json plate_boxes(const Json& results) {
  Json boxes = Json::array();
  for (const auto& r : results) boxes.push_back(key_or(r, "ltrb", Json::array()));
  return boxes;
}

double seconds_of(const Json& record, const char* key) {
  if (!record.is_object()) return 0.0;
  const auto v = record.find(key);
  return v != record.end() && v->is_number() ? v->get<double>() : 0.0;
}

// The quota figures of an answer that carries both, the warnings near the
// limit, and the tag of the outcome line.
std::string note_quota_figures(VehicleAttributes& mmc, ServerLog& log, const Json& result) {
  if (!result.contains("mmc_calls_today") || !result.contains("mmc_daily_limit")) return "";
  const Json calls = result["mmc_calls_today"];
  const Json limit = result["mmc_daily_limit"];
  mmc.set_quota_figures(calls, limit);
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
      add_log(log, std::string(level) + display(calls) + "/" + display(limit) + " (" + format_fixed(usage, 0) +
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
// it keeps (common/kept_memory.h). Per thread, not in a service: the
// memory belongs to the worker that reuses it.
thread_local std::unique_ptr<imaging::DecodeBuffers> t_decode_buffers;
void release_decode_buffers() { t_decode_buffers.reset(); }
const bool kDecodeBuffersReleasable = register_kept_memory(&release_decode_buffers);

// Memory grown past the kept size by an unusually large picture (the decode
// buffers, the detector's input, the resampler's rows) is given back when
// the work on the picture ends: on the way out of recognise_picture, after the picture and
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
      heap::return_thread_heap();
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

RecognitionFailure recognition_failure(const std::exception& e) {
  using Kind = RecognitionFailure::Kind;
  const auto* busy = dynamic_cast<const RecognitionBusy*>(&e);
  if (store_busy(e)) return RecognitionFailure{Kind::store_busy, {kStoreBusyText, e.what(), false}, false};
  const Kind kind = dynamic_cast<const ModelsNotLoaded*>(&e)          ? Kind::models_missing
                    : dynamic_cast<const JobWithdrawn*>(&e)           ? Kind::client_gone
                    : busy                                            ? Kind::busy
                    : dynamic_cast<const PictureOverPixelBudget*>(&e) ? Kind::too_large
                                                                      : Kind::failed;
  return RecognitionFailure{kind, describe_failure(e), busy && busy->gave_way()};
}

namespace {

// A picture recognised and not stored, the store busy with another
// program: the operator is told (a backup or a shell holding the file for
// long loses every picture of that while).
void log_store_busy(ServerLog& log, const RecognitionFailure& failure) {
  if (failure.kind != RecognitionFailure::Kind::store_busy) return;
  add_client_log(log, "History store busy: ",
                 "History store busy: a picture's result was not stored (" + failure.text.log +
                     "); another program holds the store's file",
                 "warning");
}

}  // namespace

RecognitionFailure account_failure(Recognition& recognition, const std::exception& e, std::string_view log_prefix) {
  RecognitionFailure failure = recognition_failure(e);
  log_store_busy(recognition.log_, failure);
  if (failure.refused()) return failure;
  recognition.counters_.count_failed();
  // A client can send junk in a loop: its lines are limited in rate.
  add_client_log(recognition.log_, log_prefix, std::string(log_prefix) + failure.text.log, "error");
  return failure;
}

RecognitionFailure account_batch_failure(Recognition& recognition, const std::exception& e) {
  RecognitionFailure failure = recognition_failure(e);
  log_store_busy(recognition.log_, failure);
  using Kind = RecognitionFailure::Kind;
  if (failure.kind == Kind::failed || failure.kind == Kind::models_missing) recognition.counters_.count_failed();
  // A library's failure is told in general terms; its own text is logged.
  if (failure.kind == Kind::failed && failure.text.library)
    add_client_log(recognition.log_, "ANPR batch error: ", "ANPR batch error: " + failure.text.log, "error");
  return failure;
}

// ---------------------------------------------------------------- the service

Recognition::Recognition(settings::LiveSettings& config, ModelSlots& models, VehicleAttributes& mmc, Records& records,
                         RequestCounters& counters, ServerLog& log)
    : config_(config), models_(models), mmc_(mmc), records_(records), counters_(counters), log_(log) {
  // The recognition queues hand a picture to a worker of the pool of the
  // moment when one is free (PUT /api/threads replaces the pool).
  admission_.set_runner([this] { return executor_.workers(); },
                        [this](std::function<void()> job) { executor_.post(std::move(job)); });
}

Recognition::~Recognition() {
  if (auto pool = executor_.exchange(nullptr)) pool->shutdown(true);
}

void Recognition::start_workers(int workers, std::chrono::milliseconds idle_release) {
  executor_.set_idle_release(idle_release);
  executor_.store(std::make_shared<RecognitionPool>(workers, idle_release));
}

void Recognition::stop_workers(bool wait) {
  if (auto pool = executor_.load()) pool->shutdown(wait);
}

bool Recognition::workers_stopped() const {
  const auto pool = executor_.load();
  return pool && pool->closed();
}

std::size_t Recognition::pictures_at_workers() const {
  const auto pool = executor_.load();
  return pool ? pool->queued() : 0;
}

int Recognition::resize_workers(int64_t count) {
  std::lock_guard lock(resize_lock_);
  // The settings hold the count; the pool is told it once.
  const int previous = config_.settings()->server.threads.get();
  config_.update([&](settings::ServerConfig& tree) { settings::set_thread_count(tree, count); });
  // The new pool takes jobs at once; the old one finishes what it holds.
  executor_.resize(static_cast<int>(count));
  admission_.pump();  // more workers take waiting pictures at once
  add_log(log_, "Thread pool resized: " + std::to_string(previous) + " -> " + std::to_string(count), "info");
  return previous;
}

int64_t Recognition::batch_pixel_budget() const {
  return int64_t{config_.settings()->server.batch_megapixels.get()} * 1'000'000;
}

// ---------------------------------------------------------------- on a worker

std::unique_ptr<PictureRecognised> recognise_picture(Recognition& recognition, std::string_view image_bytes,
                                                     std::string_view client_ip,
                                                     const std::optional<std::string>& region, bool use_mmc,
                                                     std::optional<int64_t> claimed_pixels) {
  // The models of this request, taken once.
  const LoadedModels models = recognition.models_.take();
  if (!models.loaded()) throw ModelsNotLoaded();
  std::shared_ptr<VehicleAttributeClient> mmc_client = use_mmc ? recognition.mmc_.client() : nullptr;
  // Its files are written for a store only (none opens after start-up).
  const bool stored = recognition.records_.store_open();

  // The recogniser pinned to the requested region.
  const auto reader = recognition.models_.reader_for(models.ocr, region);

  // One decode: the BGR array serves the pipeline and the image files.
  // Declared before the picture, so that its end comes after the picture's.
  ReleaseLarge release_large(claimed_pixels ? *claimed_pixels : RecognitionAdmission::pixels_of(image_bytes));
  if (!t_decode_buffers) t_decode_buffers = std::make_unique<imaging::DecodeBuffers>();
  const cv::Mat image = imaging::decode_bgr(image_bytes.data(), image_bytes.size(), *t_decode_buffers);
  release_large.decoded(image);

  // The vehicle-attribute client, or why there is none.
  std::string skip;
  VehicleAttributeClient* client = nullptr;
  if (use_mmc) {
    if (recognition.mmc_.quota_exhausted())
      skip = kMmcQuotaSkipText;
    else if (!mmc_client)
      skip = kMmcNoClientSkipText;
    else
      client = mmc_client.get();
  }

  // The pipeline.
  const Stopwatch watch;
  Json result = zantrel_anpr_from_cv2(models.detector.get(), reader.get(), image, client);
  const double processing = round_half_even(watch.seconds(), 3);

  // A vehicle-attribute request that could not be served says why.
  if (!skip.empty()) result["mmc_error"] = skip;

  auto done = std::make_unique<PictureRecognised>();
  done->mmc_skipped = !skip.empty();
  ProcessImageResult& out = done->out;
  if (result.contains("results") && result["results"].is_array()) {
    out.results = std::move(result["results"]);
    result.erase("results");
  }
  out.processing_sec = processing;
  out.detector_sec = round_half_even(seconds_of(result, "ltrb_proc_sec"), 3);
  out.ocr_sec = round_half_even(seconds_of(result, "ocr_proc_sec"), 3);

  // The image files, under temporary names (with a store only); none while
  // the disk of the results folder is below its free-space floor (the row
  // is then stored without them).
  if (stored) {
    Records& records = recognition.records_;
    done->files.emplace(recognition.log_,
                        records.room_for_pictures() ? records.results_dir() : std::nullopt, image,
                        plate_boxes(out.results), image_bytes);
  }
  done->result = std::move(result);
  done->client = std::string(client_ip);
  return done;
}

// ---------------------------------------------------------------- on the caller's thread

namespace {

// The picture as the records store it: its plates' texts, confidences,
// boxes and detector scores, its durations, and its vehicle-attribute data
// (the answer-level keys and each plate's "mmc_" keys; none when the answer
// holds none).
RecognisedPicture recognised_picture(const ProcessImageResult& out, const std::vector<std::string>& plates) {
  RecognisedPicture picture;
  picture.plates = plates;
  picture.boxes = plate_boxes(out.results);
  for (const auto& r : out.results) {
    picture.confidences.push_back(key_or(r, "ocr_conf", Json(0)));
    picture.detection_confidences.push_back(key_or(r, "ltrb_conf", Json(0)));
  }
  picture.processing_sec = out.processing_sec;
  picture.detector_sec = out.detector_sec;
  picture.ocr_sec = out.ocr_sec;
  if (!out.mmc_meta.empty()) {
    Json per_plate = Json::array();
    for (const auto& r : out.results) {
      Json keys = Json::object();
      if (r.is_object())
        for (const auto& [key, value] : r.items())
          if (key.rfind("mmc_", 0) == 0) keys[key] = value;
      per_plate.push_back(std::move(keys));
    }
    picture.mmc_data = Json{{"meta", out.mmc_meta}, {"per_plate", std::move(per_plate)}};
  }
  return picture;
}

// The daily quota as the client's answer left it, and the tag of the
// outcome line. A request that was not sent to the client for want of
// quota (or of a client) was decided before it ran; only the client's own
// answer can tell the quota is spent.
std::string note_quota(VehicleAttributes& mmc, ServerLog& log, const PictureRecognised& picture) {
  const Json& result = picture.result;
  const std::string tag = note_quota_figures(mmc, log, result);
  const std::string mmc_error = result.contains("mmc_error") ? display(result["mmc_error"]) : "";
  if (!mmc_error.empty() && !picture.mmc_skipped) {
    const std::string lower = ascii_lower(mmc_error);
    if (lower.find("quota") != std::string::npos || lower.find("limit") != std::string::npos) {
      mmc.mark_quota_exhausted();
      add_log(log,
              "MMC quota exhausted: " + mmc_error + ". /api/anpr/mmc calls will return errors until quota resets.",
              "warning");
    }
  }
  return tag;
}

void log_outcome(ServerLog& log, std::string_view requester, const ProcessImageResult& out,
                 const std::vector<std::string>& plates, const std::string& quota_tag) {
  const std::string took = format_fixed(out.processing_sec, 2) + "s)";
  if (!plates.empty())
    add_log(log, std::string(requester) + " - Detected: " + join(plates, ", ") + " (" + took + quota_tag, "success");
  else
    add_log(log, std::string(requester) + " - No plates (" + took + quota_tag, "warning");
}

// The watchlist matches of one detection logged one by one, at most; the
// rest are told in one line with their count. A picture's plates may match
// every entry of the watchlist, each (storage.max_watchlist entries): its
// lines are bounded all the same, so the log grows with the detections it
// records, not with the watchlist. Every match still has its alert event
// and its alert.
constexpr std::size_t kAlertLinesPerDetection = 3;

void raise_alerts(ServerLog& log, const ProcessImageResult& out) {
  const std::vector<WatchlistHit>& hits = out.watchlist_hits;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const WatchlistHit& hit = hits[i];
    if (i < kAlertLinesPerDetection) {
      add_log(log, "WATCHLIST ALERT: '" + hit.plate + "' matches '" + client_text(hit.watchlist_plate) + "' [" +
                       client_text(hit.label) + "]",
              "warning");
    } else if (i == kAlertLinesPerDetection) {
      const std::string of = out.detection_id ? "detection #" + std::to_string(*out.detection_id) : "the detection";
      add_log(log,
              "WATCHLIST ALERT: " + std::to_string(hits.size() - i) + " more matches of " + of +
                  " not logged one by one (" + std::to_string(hits.size()) + " alerts in all)",
              "warning");
    }
    _fire_watchlist_alert(log, hit, out.detection_id);
  }
}

}  // namespace

ProcessImageResult store_recognition(Recognition& recognition, std::unique_ptr<PictureRecognised> picture) {
  ProcessImageResult& out = picture->out;
  for (const char* key : kMmcMetaKeys)
    if (picture->result.contains(key)) out.mmc_meta[key] = picture->result[key];
  const std::vector<std::string> plates = out.plates();

  // The one write of a picture (with a store only): the row, its files'
  // names, its vehicle-attribute data and its alerts commit together.
  std::vector<WatchlistHit> hits;
  if (picture->files) {
    StoredPicture stored = recognition.records_.store_picture(recognised_picture(out, plates), *picture->files);
    out.detection_id = stored.id;
    out.image_paths = std::move(stored.image_paths);
    hits = std::move(stored.hits);
  }
  recognition.counters_.count_recognised();  // the "requests_served" figure
  const std::string quota_tag = note_quota(recognition.mmc_, recognition.log_, *picture);
  log_outcome(recognition.log_, picture->client, out, plates, quota_tag);
  out.watchlist_hits = std::move(hits);
  raise_alerts(recognition.log_, out);
  return std::move(out);
}

// ---------------------------------------------------------------- submitting

struct RecognitionTicket::State {
  // Kept until the picture's place in the queues is free: then the promise
  // is kept (the admission's `ended`, or `drop`).
  std::unique_ptr<PictureRecognised> recognised;
  std::exception_ptr failure;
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

RecognitionTicket submit_recognition(Recognition& recognition, const Caller& caller, std::string_view image_bytes,
                                     const std::optional<std::string>& region, bool use_mmc,
                                     std::optional<int64_t> pixels, RecognitionAdmission::Origin origin) {
  if (caller.gone && caller.gone()) throw JobWithdrawn();
  const int64_t claimed = pixels ? *pixels : RecognitionAdmission::pixels_of(image_bytes);
  RecognitionTicket ticket;
  auto state = std::make_shared<RecognitionTicket::State>();
  RecognitionAdmission::Job job;
  job.run = [state, &recognition, image_bytes, name = caller.name, region, use_mmc, claimed] {
    try {
      state->recognised = recognise_picture(recognition, image_bytes, name, region, use_mmc, claimed);
    } catch (...) {
      state->failure = std::current_exception();
    }
  };
  job.ended = [state] {
    if (state->failure)
      state->promise.set_exception(std::move(state->failure));
    else
      state->promise.set_value(std::move(state->recognised));
  };
  job.drop = [state](std::exception_ptr why) { state->promise.set_exception(std::move(why)); };
  state->place = recognition.admission_.enqueue(caller.client, claimed, std::move(job), origin);
  ticket.state_ = std::move(state);
  if (caller.on_gone) caller.on_gone([place = ticket.state_->place] { place->withdraw(); });
  if (caller.give_way) caller.give_way([place = ticket.state_->place] { return place->give_way(); });
  return ticket;
}

// ---------------------------------------------------------------- batches

BatchTickets::BatchTickets(Recognition& recognition, const Caller& caller, const std::vector<BatchPicture>& pictures,
                           const std::optional<std::string>& region, bool use_mmc,
                           RecognitionAdmission::Clock::time_point began)
    : recognition_(&recognition),
      caller_(caller),
      pictures_(&pictures),
      region_(region),
      use_mmc_(use_mmc),
      began_(began),
      tickets_(pictures.size()),
      refused_(pictures.size()) {}

bool BatchTickets::hand_over(std::size_t i) {
  const BatchPicture& picture = (*pictures_)[i];
  try {
    for (;;) {
      try {
        // Refused before any picture of the batch found a place, the batch
        // is refused as a whole.
        tickets_[i] = submit_recognition(*recognition_, caller_, picture.bytes, region_, use_mmc_, picture.pixels,
                                         {.began = began_, .refusal_answered = !any_handed_});
        break;
      } catch (const RecognitionBusy& e) {
        if (held_.empty()) {
          // Nothing of the batch is held: refused for what others hold.
          if (!any_handed_ && e.bound() == RecognitionBusy::Bound::places) {
            busy_ = e.what();
            return false;
          }
          throw;
        }
        // The batch's own oldest picture ends (its place and pixels free)
        // before this one is tried again.
        tickets_[held_.front()].wait();
        held_.pop_front();
      }
    }
    any_handed_ = true;
    held_.push_back(i);
  } catch (...) {
    refused_[i] = std::current_exception();
  }
  return true;
}

std::unique_ptr<PictureRecognised> BatchTickets::take(std::size_t i) {
  for (;;) {
    if (refused_[i]) std::rethrow_exception(refused_[i]);
    std::erase(held_, i);
    try {
      return tickets_[i].take();
    } catch (const RecognitionBusy& e) {
      // Its place went to another client's picture: handed over again,
      // after the batch's own pictures that keep it out.
      if (!e.place_taken()) throw;
      hand_over(i);
    }
  }
}

BatchTickets submit_batch(Recognition& recognition, const Caller& caller, const std::vector<BatchPicture>& pictures,
                          const std::optional<std::string>& region, bool use_mmc) {
  BatchTickets batch(recognition, caller, pictures, region, use_mmc, recognition.admission_.now());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i].refused) {
      batch.refused_[i] = pictures[i].refused;
      continue;
    }
    if (!batch.hand_over(i)) return batch;
  }
  return batch;
}

}  // namespace zantrel::server

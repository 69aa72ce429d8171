#pragma once
// The server's recognition service: the recognition queues, the workers,
// and one encoded picture through the whole server road.
//
//   Recognition recognition(config, models, mmc, records, counters, log);
//   recognition.start_workers(4, std::chrono::seconds(10));
//   RecognitionTicket ticket = submit_recognition(recognition, caller, bytes, region, use_mmc);
//   ProcessImageResult r = store_recognition(recognition, ticket.take());
//
// In order: refuse while the detector or the recogniser is missing
// (ModelsNotLoaded); take the recogniser pinned to the requested region;
// decode the image once; run the pipeline with the vehicle-attribute client
// when asked (or record why not); write the image files (these on a
// recognition worker, recognise_picture); then store the detection with its
// files' names, its vehicle-attribute data and its watchlist alerts (one
// transaction, see below); count the request; keep the daily-quota figures;
// log the outcome; log and send an alert per watchlist match (these on the
// caller's thread, store_recognition).
//
// The service keeps no per-request state of its own: what a picture changes
// lives in the services it was given and the store. Any thread may run it,
// many at once (the REST routes and the MCP tools both submit to it). It
// takes the models once (ModelSlots::take), so a model reload or back-end
// switch during a call never disturbs that call, and it holds no lock while
// recognising.
//
// Failures are not caught: a refused or undecodable image (ValueError from
// the picture layer, also for a picture above imaging::kMaxImagePixels,
// refused from its header before any pixel memory is taken), a failing
// model, a store failure reach the caller; a store failure stores nothing
// of the picture. A caller that answers a request hands the failure to
// account_failure (or account_batch_failure), which counts and logs it as
// the routes do; the MCP tools log theirs themselves. A failing vehicle-attribute client never fails it (the
// result's mmc_error says why). Failures to write image files are logged
// and skipped (detection_images.h); while the disk of the results folder is
// below its free-space floor (Records::room_for_pictures, checked once per
// picture before its files are encoded) none are written, and the row is
// stored without image names, as after a failed write.
//
// The image files are written before the row, under temporary names, and
// renamed to the row's names inside the row's transaction, which also
// stores those names, the vehicle-attribute data and the alerts: a picture
// costs one commit of the store (shared with the requests that commit at
// the same time), a stored row never names a file that is missing, and
// files of a detection that never committed (a store failure, the process
// killed) never pass for those of the detection that next takes its id
// (detection_images.h).
#include <cstdint>
#include <deque>
#include <exception>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
#include "common/errors.h"
#include "common/json.h"
#include "server/core/detection_images.h"
#include "server/core/vehicle_attributes.h"
#include "server/core/model_slots.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_pool.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/core/server_log.h"
#include "settings/live_settings.h"

namespace zantrel::server {

class Recognition;
class RecognitionTicket;
struct PictureRecognised;
struct ProcessImageResult;
struct BatchPicture;
struct RecognitionFailure;
class BatchTickets;

// The service: the queues and workers it owns, and the services a picture
// reads and changes, which must outlive it. Pictures reach it through
// submit_recognition and submit_batch, and their results are stored by
// store_recognition (below).
class Recognition {
 public:
  Recognition(settings::LiveSettings& config, ModelSlots& models, VehicleAttributes& mmc, Records& records,
              RequestCounters& counters, ServerLog& log);
  // Shuts the recognition pool down, letting its jobs end.
  ~Recognition();
  Recognition(const Recognition&) = delete;
  Recognition& operator=(const Recognition&) = delete;

  // The queues' bounds (serving_limits.h), for what comes from now on; and
  // a read-only look at the queues.
  void set_limits(const AdmissionLimits& limits) { admission_.set_limits(limits); }
  const RecognitionAdmission& queues() const { return admission_; }

  // The workers: a pool of `workers` threads that let go of their memory
  // after `idle_release` without work (start-up), its size, and its end
  // (shut-down; `wait`: until its jobs have ended).
  void start_workers(int workers, std::chrono::milliseconds idle_release);
  int workers() const { return executor_.workers(); }
  void stop_workers(bool wait);
  // Whether the workers were started and then stopped; pictures handed to
  // the workers and not yet begun.
  bool workers_stopped() const;
  std::size_t pictures_at_workers() const;
  // PUT /api/threads: the settings' server.threads becomes `count`
  // (ValueError outside 1..32, nothing changed) and the pool is replaced by
  // one of that size, which takes waiting pictures at once; the old one
  // finishes what it holds. Logs "Thread pool resized: A -> B". Returns
  // the count it replaced (resizes run one at a time).
  int resize_workers(int64_t count);
  // The pixels one batch request may have, all its pictures together
  // (server.batch_megapixels of the settings of the moment, in pixels).
  int64_t batch_pixel_budget() const;

 private:
  friend std::unique_ptr<PictureRecognised> recognise_picture(Recognition&, std::string_view, std::string_view,
                                                              const std::optional<std::string>&, bool,
                                                              std::optional<int64_t>);
  friend ProcessImageResult store_recognition(Recognition&, std::unique_ptr<PictureRecognised>);
  friend RecognitionTicket submit_recognition(Recognition&, const Caller&, std::string_view,
                                              const std::optional<std::string>&, bool, std::optional<int64_t>,
                                              RecognitionAdmission::Origin);
  friend BatchTickets submit_batch(Recognition&, const Caller&, const std::vector<BatchPicture>&,
                                   const std::optional<std::string>&, bool);
  friend RecognitionFailure account_failure(Recognition&, const std::exception&, std::string_view);
  friend RecognitionFailure account_batch_failure(Recognition&, const std::exception&);

  settings::LiveSettings& config_;  // server.threads (resize_workers), server.batch_megapixels
  ModelSlots& models_;         // the detector and recogniser a picture is read with
  VehicleAttributes& mmc_;     // the vehicle-attribute client and its quota
  Records& records_;           // the store and the results folder a picture goes to
  RequestCounters& counters_;  // "requests_served" and "errors"
  ServerLog& log_;             // outcome, failure and alert lines, live alerts

  // The recognition queues (each client's own, served in turn), shared by
  // the REST routes and the MCP tools; they run pictures on `executor_`
  // (their own lock).
  RecognitionAdmission admission_;
  // The recognition pool; empty until start_workers.
  ExecutorSlot executor_;
  // Guards a resize whole: the settings' count and the pool replaced
  // together, one resize at a time (so the count a resize answers as
  // replaced is the one it replaced). Only resizes wait for it.
  std::mutex resize_lock_;
};

// The detector or the recogniser is not loaded. The HTTP layer answers it
// with status 503 and what() as its detail.
class ModelsNotLoaded : public RuntimeError {
 public:
  ModelsNotLoaded() : RuntimeError("Models not loaded") {}
};

// Texts the service puts in mmc_error when a request asks for vehicle
// attributes it cannot have.
inline constexpr const char* kMmcQuotaSkipText =
    "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.";
inline constexpr const char* kMmcNoClientSkipText =
    "MMC client not initialized (credentials issue). Results returned without MMC.";

// The answer-level vehicle-attribute keys, in their order.
inline constexpr const char* kMmcMetaKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                               "mmc_calls_today", "mmc_request_id",  "mmc_error"};

// What one recognised image gave.
struct ProcessImageResult {
  // The stored detection's id; none without a store.
  std::optional<int64_t> detection_id;
  // The pipeline's plate records, in plate order: {"ocr", "ocr_conf",
  // "ltrb", "ltrb_conf"} and, after vehicle-attribute enrichment, the
  // plate's "mmc_..." keys.
  Json results = Json::array();
  double processing_sec = 0;  // the pipeline call, wall clock, 3 decimals
  double detector_sec = 0;    // the detector's share, 3 decimals
  double ocr_sec = 0;         // the recogniser's share, 3 decimals
  std::vector<WatchlistHit> watchlist_hits;  // one per watchlist match, in match order
  SavedImagePaths image_paths;               // empty when nothing was saved
  // Those of kMmcMetaKeys the pipeline result held (values unchanged), in
  // that order; an empty object when none.
  Json mmc_meta = Json::object();

  // Plate texts, in plate order.
  std::vector<std::string> plates() const;
  // mmc_meta's "mmc_error" text, when there is one.
  std::optional<std::string> mmc_error() const;
  // {"detection_id", "results", "processing_sec", "detector_sec", "ocr_sec",
  //  "watchlist_hits", "image_paths", then the mmc_meta keys}.
  Json to_json() const;
};

// What a client is told of a failed recognition, and what the log keeps.
// A failure to get memory (std::bad_alloc, OpenCV's out-of-memory error)
// answers kNotEnoughMemoryText and any other OpenCV error
// kImageNotProcessedText: the library's own text ("OpenCV(4.6.0) ...
// Failed to allocate 507000000 bytes ...") is for the log only. Any other
// failure answers its own text, which the log keeps escaped and cut
// (client_text: it may quote the client, a region or an address).
inline constexpr const char* kNotEnoughMemoryText = "not enough memory to decode the image";
inline constexpr const char* kImageNotProcessedText = "the image could not be processed";
struct FailureText {
  std::string answer;
  std::string log;
  bool library = false;  // the answer stands for a library's failure
};
FailureText describe_failure(const std::exception& e);

// What a failed recognition was, decided once for every surface that
// answers it (a single-picture route, a batch's item, an MCP tool): a
// refusal (nothing was done or stored; the request may be sent again as it
// was once the server has room, its models, or for a picture over the
// pixel budget a larger budget) or a failure of the picture or of the
// request's input. `text` is
// describe_failure's: a refusal's own text, a failure's answer and log.
struct RecognitionFailure {
  enum class Kind {
    models_missing,  // ModelsNotLoaded
    client_gone,     // JobWithdrawn: the caller went before its picture's turn
    busy,            // RecognitionBusy: the recognition bounds; the client may come back shortly
    too_large,       // PictureOverPixelBudget: refused until the operator raises the pixel budget
    store_busy,      // the store's file held by another program (store_busy): nothing stored; may come back shortly
    failed,
  };
  Kind kind = Kind::failed;
  FailureText text;
  // A busy picture that was waiting and gave way with its request's body
  // (RecognitionBusy::gave_way).
  bool gave_way = false;

  bool refused() const { return kind != Kind::failed; }
};
RecognitionFailure recognition_failure(const std::exception& e);

// A recognition request's failure, decided (recognition_failure) and
// accounted for. A single-picture request: a failure of the picture counts
// as a failed request and is logged as a client line (limited in rate:
// `log_prefix` and its log text); a refusal is neither. A batch item: a
// failure of the picture and a refusal for want of models count; only a
// library's failure is logged ("ANPR batch error: ..."). Refusals at the
// bounds (a picture over the pixel budget among them) and for a client
// that has gone never count. A store busy with another program is logged
// (a warning line "History store busy: ...", limited in rate like a
// client's) and never counted: the picture may be sent again.
RecognitionFailure account_failure(Recognition& recognition, const std::exception& e, std::string_view log_prefix);
RecognitionFailure account_batch_failure(Recognition& recognition, const std::exception& e);

// A picture in two steps, for a caller that waits for the answer on a
// thread of its own: recognise_picture does the work on the picture
// (models, decode, pipeline, the image files under temporary names) on a
// recognition worker, and store_recognition the rest (the store's one
// commit, the count, the quota figures, the log, the watchlist alerts) on
// the caller's thread, so that a worker goes on to the next picture instead
// of waiting for the store's commit and its syncs. The picture's pixels are
// gone before the second step. `client_ip` names the requester in the
// outcome log line; `region` (a region code or alias, none or "" for the
// recogniser's current region) is handed to ModelSlots::reader_for; `use_mmc`
// asks for vehicle attributes. `claimed_pixels`: the pixels the picture's
// header claims, when the caller has read them already
// (RecognitionAdmission::pixels_of), so the header is probed once per
// request. Throws ModelsNotLoaded (and changes nothing) while either model
// is missing.
struct PictureRecognised {
  // The plates and timings; the rest is filled in by store_recognition.
  ProcessImageResult out;
  Json result;  // the pipeline's answer without its plates (its vehicle-attribute keys)
  std::optional<DetectionImageFiles> files;  // written, not yet placed (with a store open only)
  std::string client;
  // Vehicle attributes were asked for and not requested from the client
  // (quota exhausted, no client): the quota was decided then, once.
  bool mmc_skipped = false;
};
std::unique_ptr<PictureRecognised> recognise_picture(Recognition& recognition, std::string_view image_bytes,
                                                     std::string_view client_ip = "unknown",
                                                     const std::optional<std::string>& region = std::nullopt,
                                                     bool use_mmc = false,
                                                     std::optional<int64_t> claimed_pixels = std::nullopt);
ProcessImageResult store_recognition(Recognition& recognition, std::unique_ptr<PictureRecognised> picture);

// ---------------------------------------------------------------- submitting

// A picture handed to recognition by submit_recognition.
class RecognitionTicket {
 public:
  RecognitionTicket() = default;
  RecognitionTicket(RecognitionTicket&&) noexcept = default;
  RecognitionTicket& operator=(RecognitionTicket&& other) noexcept;
  // A picture still waiting is withdrawn; one being recognised is waited
  // for (it reads the caller's bytes).
  ~RecognitionTicket();

  bool valid() const { return state_ != nullptr; }
  // Whether the picture's work has ended (recognised, failed or dropped)
  // and its place and pixels in the queues are free again.
  bool ready() const;
  // Waits until it has, lending the waiting request thread meanwhile.
  void wait() const;
  // wait(), then the work on the picture for store_recognition; throws what
  // it ended with: JobWithdrawn (its client went), RecognitionBusy (it gave
  // way to another client's), ModelsNotLoaded, a failure of the picture.
  // Once.
  std::unique_ptr<PictureRecognised> take();

 private:
  friend RecognitionTicket submit_recognition(Recognition&, const Caller&, std::string_view,
                                              const std::optional<std::string>&, bool, std::optional<int64_t>,
                                              RecognitionAdmission::Origin);
  struct State;
  void end() noexcept;
  std::shared_ptr<State> state_;
};

// The one way a picture reaches recognition, for the single-image routes,
// the batch route and the MCP tools alike. In order: JobWithdrawn when the
// caller has gone; the picture's pixels from its header (probed here once,
// unless the caller passes what it read); a place in the caller's queue
// (the service's queues: RecognitionBusy when it or the server's queue is full);
// withdrawal, unstarted, when the caller goes. At its turn a recognition
// worker runs recognise_picture; the caller takes the result and stores it
// (store_recognition) on its own thread, so the worker goes on to the next
// picture. `image_bytes` must stay until the ticket is taken or destroyed.
// `origin`: the request it comes with (RecognitionAdmission::Origin; by
// default one that began now and answers a refusal as its own).
RecognitionTicket submit_recognition(Recognition& recognition, const Caller& caller, std::string_view image_bytes,
                                     const std::optional<std::string>& region, bool use_mmc,
                                     std::optional<int64_t> pixels = std::nullopt,
                                     RecognitionAdmission::Origin origin = {});

// ---------------------------------------------------------------- batches

// One picture of a batch request: its bytes (kept until its ticket is taken
// or destroyed), the pixels its header claims
// (RecognitionAdmission::pixels_of), and, for a picture the request refuses
// itself (the batch's pixel budget), why: it is not handed over.
struct BatchPicture {
  std::string_view bytes;
  int64_t pixels = 0;
  std::exception_ptr refused;
};

// The pictures of one batch request handed to recognition one after another
// (submit_recognition each), made by submit_batch. A picture the queues
// refuse while pictures of the same batch are still held there (its
// client's queue or megapixels, or the server's queue, taken by them)
// waits for the oldest of those to end, its place and pixels free, and is
// tried again: the batch's own pictures never refuse each other, so on an
// idle server every picture handed over is taken. A waiting picture whose
// place another client's took (the batch held the most) is handed over
// again the same way when its turn to be taken comes. A picture refused
// while the queues hold none of the batch's was refused for what other
// requests hold (or for the bounds themselves): its RecognitionBusy is its
// item's, or, when no picture of the batch had found a place and this one
// found none either, the batch is refused as a whole (`busy`). Once the
// caller has gone the pictures not yet handed over are refused with
// JobWithdrawn, and those waiting are withdrawn (their tickets end with
// JobWithdrawn). The waits lend the request thread
// (RecognitionTicket::wait); what they wait for runs on the recognition
// workers, never on a request thread, so they end. The pictures are one
// request's, begun when submit_batch was called
// (RecognitionAdmission::Origin): a refusal gives the client a turn only
// when it refuses the batch as a whole.
class BatchTickets {
 public:
  BatchTickets(BatchTickets&&) noexcept = default;
  // Its pictures still waiting are withdrawn, and those being recognised
  // are waited for (they read the caller's bytes; RecognitionTicket).
  ~BatchTickets() = default;

  // The batch refused as a whole (RecognitionBusy's text): the queues had
  // no place for any of its pictures. Nothing of it was handed over.
  const std::optional<std::string>& busy() const { return busy_; }
  // Picture i's work for store_recognition (RecognitionTicket::take), or
  // why it has none; taken in order, each once.
  std::unique_ptr<PictureRecognised> take(std::size_t i);

 private:
  friend BatchTickets submit_batch(Recognition&, const Caller&, const std::vector<BatchPicture>&,
                                   const std::optional<std::string>&, bool);
  BatchTickets(Recognition& recognition, const Caller& caller, const std::vector<BatchPicture>& pictures,
               const std::optional<std::string>& region, bool use_mmc, RecognitionAdmission::Clock::time_point began);
  // Hands picture i over (see above); false when the batch as a whole is
  // refused, its RecognitionBusy's text in busy_.
  bool hand_over(std::size_t i);

  Recognition* recognition_;
  Caller caller_;
  const std::vector<BatchPicture>* pictures_;
  std::optional<std::string> region_;
  bool use_mmc_;
  RecognitionAdmission::Clock::time_point began_;  // the request's start, on the queues' clock
  std::vector<RecognitionTicket> tickets_;
  std::vector<std::exception_ptr> refused_;
  std::optional<std::string> busy_;
  // The batch's pictures handed over and maybe still held in the queues,
  // oldest first.
  std::deque<std::size_t> held_;
  bool any_handed_ = false;
};

// Hands a batch's pictures over (see BatchTickets); `pictures` must stay
// until the result is destroyed.
BatchTickets submit_batch(Recognition& recognition, const Caller& caller, const std::vector<BatchPicture>& pictures,
                          const std::optional<std::string>& region, bool use_mmc);

}  // namespace zantrel::server

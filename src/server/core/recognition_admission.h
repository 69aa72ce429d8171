#pragma once
// What the server lets into recognition at once: a budget of decoded
// pixels in flight, server-wide, and a bound on the requests that wait for
// a recognition.
//
// A recognition route takes a place among the waiting requests (one per
// request, whatever number of pictures it carries) and, for each picture it
// hands to the recognition pool, a share of the pixel budget counted from
// the picture's header before anything is decoded. Both are held until the
// picture's recognition has ended and are given back when their Hold ends:
//
//   const auto waiting = ctx.admission.enter(client);                  // RecognitionBusy
//   const auto pixels = ctx.admission.hold_pixels(client, RecognitionAdmission::pixels_of(bytes));
//   auto answer = ctx.executor.submit(...).get();
//
// Beyond either bound the request is refused at once (RecognitionBusy, which
// the routes answer 503 with Retry-After), so waiting recognitions never
// take every request thread, and pictures that claim huge sizes cannot
// queue up gigabytes of decoding. One client address gets at most half of
// either bound while it holds part of it already; its first hold only needs
// room, so one large picture from anyone is served when the server is idle.
//
// The server's admission is the context's (ctx.admission), shared by the REST
// routes and the MCP tools, each keyed by the caller's client address.
//
// Thread-safe; holds may end on any thread, but not after the admission.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/errors.h"

namespace zantrel::server {

// The server is at one of its recognition bounds; the client may retry.
class RecognitionBusy : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Seconds a refused client is asked to wait (the Retry-After value).
inline constexpr int kRecognitionRetryAfterSec = 1;

// Defaults of server.megapixels_in_flight and server.recognition_queue.
inline constexpr int kDefaultMegapixelsInFlight = 256;
inline constexpr int kDefaultRecognitionQueue = 48;

struct AdmissionLimits {
  int64_t pixels_in_flight = int64_t{kDefaultMegapixelsInFlight} * 1'000'000;
  int64_t waiting_requests = kDefaultRecognitionQueue;
};

class RecognitionAdmission {
 public:
  // A share of one bound, given back when it ends (or is moved from).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class RecognitionAdmission;
    struct Bound;
    Hold(Bound* bound, std::string client, int64_t amount) : bound_(bound), client_(std::move(client)), amount_(amount) {}
    void release() noexcept;
    Bound* bound_ = nullptr;
    std::string client_;
    int64_t amount_ = 0;
  };

  RecognitionAdmission();
  ~RecognitionAdmission();
  RecognitionAdmission(const RecognitionAdmission&) = delete;
  RecognitionAdmission& operator=(const RecognitionAdmission&) = delete;

  // New limits for the holds taken from now on (each at least 1).
  void set_limits(const AdmissionLimits& limits);
  AdmissionLimits limits() const;

  // A place among the requests waiting for recognitions; RecognitionBusy
  // when the bound is full or the client's share of it is.
  Hold enter(std::string_view client);
  // `pixels` of the budget; RecognitionBusy when they do not fit in what is
  // left, or in the client's share. Zero pixels always fit.
  Hold hold_pixels(std::string_view client, int64_t pixels);

  // The pixels of a picture from its header alone; 0 for bytes that are no
  // picture and for pictures over the single-picture limit (their decode
  // fails at the header, before any pixel memory is taken).
  static int64_t pixels_of(std::string_view bytes) noexcept;

  // What is held now.
  int64_t pixels_held() const;
  int64_t requests_waiting() const;

 private:
  std::unique_ptr<Hold::Bound> pixels_;
  std::unique_ptr<Hold::Bound> requests_;
};

}  // namespace zantrel::server

#include "server/core/recognition_admission.h"

#include <algorithm>
#include <utility>

#include "imaging/picture.h"

namespace zantrel::server {

// One bound: its limit, what is held in all and by each client address.
struct RecognitionAdmission::Hold::Bound {
  explicit Bound(const char* text) : busy_text(text) {}

  const char* busy_text;
  mutable std::mutex mutex;
  int64_t limit = 1;
  int64_t held = 0;
  std::unordered_map<std::string, int64_t> by_client;

  Hold take(std::string_view client, int64_t amount) {
    if (amount <= 0) return {};
    std::string key(client);
    {
      std::lock_guard lock(mutex);
      auto it = by_client.find(key);
      const int64_t own = it == by_client.end() ? 0 : it->second;
      // A client that holds part of the bound already gets at most half of it.
      if (amount > limit - held || (own > 0 && own + amount > std::max<int64_t>(1, limit / 2)))
        throw RecognitionBusy(busy_text);
      held += amount;
      if (it == by_client.end()) by_client.emplace(key, amount);
      else it->second += amount;
    }
    return Hold(this, std::move(key), amount);
  }

  void give_back(const std::string& client, int64_t amount) noexcept {
    std::lock_guard lock(mutex);
    held -= amount;
    auto it = by_client.find(client);
    if (it != by_client.end() && (it->second -= amount) <= 0) by_client.erase(it);
  }
};

RecognitionAdmission::Hold::Hold(Hold&& other) noexcept
    : bound_(std::exchange(other.bound_, nullptr)), client_(std::move(other.client_)), amount_(other.amount_) {}

RecognitionAdmission::Hold& RecognitionAdmission::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    bound_ = std::exchange(other.bound_, nullptr);
    client_ = std::move(other.client_);
    amount_ = other.amount_;
  }
  return *this;
}

RecognitionAdmission::Hold::~Hold() { release(); }

void RecognitionAdmission::Hold::release() noexcept {
  if (bound_) bound_->give_back(client_, amount_);
  bound_ = nullptr;
}

RecognitionAdmission::RecognitionAdmission()
    : pixels_(std::make_unique<Hold::Bound>("Server busy: too many picture pixels in flight; retry later")),
      requests_(std::make_unique<Hold::Bound>("Server busy: too many requests waiting for recognition; retry later")) {
  set_limits({});
}

RecognitionAdmission::~RecognitionAdmission() = default;

void RecognitionAdmission::set_limits(const AdmissionLimits& limits) {
  {
    std::lock_guard lock(pixels_->mutex);
    pixels_->limit = std::max<int64_t>(1, limits.pixels_in_flight);
  }
  std::lock_guard lock(requests_->mutex);
  requests_->limit = std::max<int64_t>(1, limits.waiting_requests);
}

AdmissionLimits RecognitionAdmission::limits() const {
  AdmissionLimits out;
  {
    std::lock_guard lock(pixels_->mutex);
    out.pixels_in_flight = pixels_->limit;
  }
  std::lock_guard lock(requests_->mutex);
  out.waiting_requests = requests_->limit;
  return out;
}

RecognitionAdmission::Hold RecognitionAdmission::enter(std::string_view client) { return requests_->take(client, 1); }

RecognitionAdmission::Hold RecognitionAdmission::hold_pixels(std::string_view client, int64_t pixels) {
  return pixels_->take(client, pixels);
}

int64_t RecognitionAdmission::pixels_of(std::string_view bytes) noexcept {
  try {
    const imaging::ImageHeader header = imaging::probe(bytes);
    const int64_t pixels = int64_t{header.width} * header.height;
    return pixels > 0 && pixels <= imaging::kMaxImagePixels ? pixels : 0;
  } catch (...) {
    return 0;
  }
}

int64_t RecognitionAdmission::pixels_held() const {
  std::lock_guard lock(pixels_->mutex);
  return pixels_->held;
}

int64_t RecognitionAdmission::requests_waiting() const {
  std::lock_guard lock(requests_->mutex);
  return requests_->held;
}

}  // namespace zantrel::server

#pragma once
// Keeping a recognition worker busy for as long as a test wants, as a slow
// picture would: BusyWorker submits a picture of its own (a small PNG of an
// odd size) whose detector run waits at a gate until release(). The gate is
// a GatedDetector wrapping the detector in place, installed in the slots
// with their recogniser by the first BusyWorker; every other picture goes
// straight to the wrapped detector. The busy picture's work is taken, never
// stored or counted.
//
//   BusyWorker busy(services);           // the worker now waits at the gate
//   ... requests queue behind it ...
//   busy.release();                      // its picture is done
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/caller.h"
#include "imaging/picture.h"
#include "pipeline/model_api.h"
#include "server/core/model_slots.h"
#include "server/core/recognition_service.h"
#include "server/core/services.h"

namespace zantrel::server::test {

class GatedDetector : public DetectorModel {
 public:
  // The size of the pictures that wait at the gate.
  static constexpr int kWidth = 37, kHeight = 29;

  explicit GatedDetector(std::shared_ptr<DetectorModel> inner) : inner_(std::move(inner)) {}

  std::vector<Detection> detector(const cv::Mat& image) override {
    if (image.cols == kWidth && image.rows == kHeight) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mutex_);
        if (reached_) reached_->set_value();
        reached_.reset();
        gate = gate_;
      }
      if (gate.valid()) gate.wait();
    }
    return inner_->detector(image);
  }
  std::string type_name() const override { return inner_->type_name(); }

  // The next gated run waits at `gate`; the result turns ready once it does.
  std::future<void> arm(std::shared_future<void> gate) {
    std::lock_guard lock(mutex_);
    reached_.emplace();
    gate_ = std::move(gate);
    return reached_->get_future();
  }

  // The slots' gated detector, installed over their own the first time.
  static std::shared_ptr<GatedDetector> in(ModelSlots& models) {
    std::shared_ptr<DetectorModel> current = models.detector();
    if (auto gated = std::dynamic_pointer_cast<GatedDetector>(current)) return gated;
    auto gated = std::make_shared<GatedDetector>(std::move(current));
    models.install({gated, models.recogniser()}, models.default_region());
    return gated;
  }

 private:
  std::shared_ptr<DetectorModel> inner_;
  std::mutex mutex_;  // guards reached_ and gate_
  std::optional<std::promise<void>> reached_;
  std::shared_future<void> gate_;
};

class BusyWorker {
 public:
  // Models must be in place. Returns once a worker waits at the gate.
  explicit BusyWorker(Services& services) {
    const auto gated = GatedDetector::in(services.models);
    std::future<void> reached = gated->arm(open_.get_future().share());
    Caller caller;
    caller.client = caller.name = "busy worker";
    ticket_ = submit_recognition(services.recognition, caller, picture(), std::nullopt, false);
    reached.wait();
  }
  // A failed check must not leave the pool waiting on the busy picture.
  ~BusyWorker() { release(); }
  BusyWorker(const BusyWorker&) = delete;
  BusyWorker& operator=(const BusyWorker&) = delete;

  // The busy picture's work ends (taken, not stored).
  void release() {
    if (!ticket_.valid()) return;
    open_.set_value();
    try {
      ticket_.take();
    } catch (...) {
    }
    ticket_ = RecognitionTicket();
  }

 private:
  static const std::string& picture() {
    static const std::string png = imaging::encode_png(
        imaging::from_bgr(cv::Mat(GatedDetector::kHeight, GatedDetector::kWidth, CV_8UC3, cv::Scalar(60, 60, 60))));
    return png;
  }

  std::promise<void> open_;
  RecognitionTicket ticket_;
};

}  // namespace zantrel::server::test

#pragma once
// Generation-14 plate detector: the factory za_anpr_detector_v14 and its
// class family (one base class, one class per back end).
//
//   auto det = zantrel::za_anpr_detector_v14("pico_320p_fp32");  // also "v14_pico_320p_fp32"
//   for (const auto& d : det->detector(bgr)) ...                   // d.box, d.score
#include <memory>
#include <string>

#include "detection/backends/plate_detector.h"

namespace zantrel {

namespace detection {
class TrtBackend;  // detection/backends/tensorrt_backend.h

// The generation's description (names, catalogue, numeric differences).
const Generation& generation_v14();
}  // namespace detection

class za_anpr_detector_v14_base : public detection::PlateDetector {
 protected:
  // size and resolution required; an absent text is accepted and written
  // "None" in the model file name.
  za_anpr_detector_v14_base(const detection::OptText& size, const detection::OptText& resolution,
                            const detection::OptText& backend, const detection::OptText& precision,
                            double conf_thres, double iou_thres);
};

// ONNX Runtime on the CPU provider; also serves every back-end name other
// than "trt", "cuda" and "dml" ("trt_onnx" included).
class za_anpr_detector_v14_cpu final : public za_anpr_detector_v14_base {
 public:
  za_anpr_detector_v14_cpu(const detection::OptText& size, const detection::OptText& resolution,
                           const detection::OptText& backend = "auto", const detection::OptText& precision = "auto",
                           double conf_thres = 0.25, double iou_thres = 0.5);
  std::string type_name() const override { return "za_anpr_detector_v14_cpu"; }

 protected:
  void _initialize_backend() override;
  detection::Tensor _run_inference(const detection::Tensor& input) override;
};

// ONNX Runtime on the CUDA provider, then the CPU provider.
class za_anpr_detector_v14_cuda final : public za_anpr_detector_v14_base {
 public:
  za_anpr_detector_v14_cuda(const detection::OptText& size, const detection::OptText& resolution,
                            const detection::OptText& backend = "auto", const detection::OptText& precision = "auto",
                            double conf_thres = 0.25, double iou_thres = 0.5);
  std::string type_name() const override { return "za_anpr_detector_v14_cuda"; }

 protected:
  void _initialize_backend() override;
  detection::Tensor _run_inference(const detection::Tensor& input) override;
};

// ONNX Runtime on the DirectML provider, then the CPU provider.
class za_anpr_detector_v14_dml final : public za_anpr_detector_v14_base {
 public:
  za_anpr_detector_v14_dml(const detection::OptText& size, const detection::OptText& resolution,
                           const detection::OptText& backend = "auto", const detection::OptText& precision = "auto",
                           double conf_thres = 0.25, double iou_thres = 0.5);
  std::string type_name() const override { return "za_anpr_detector_v14_dml"; }

 protected:
  void _initialize_backend() override;
  detection::Tensor _run_inference(const detection::Tensor& input) override;
};

// A TensorRT engine; one inference at a time (callers sharing one serialise).
class za_anpr_detector_v14_trt final : public za_anpr_detector_v14_base {
 public:
  za_anpr_detector_v14_trt(const detection::OptText& size, const detection::OptText& resolution,
                           const detection::OptText& backend = "auto", const detection::OptText& precision = "auto",
                           double conf_thres = 0.25, double iou_thres = 0.5);
  ~za_anpr_detector_v14_trt() override;
  std::string type_name() const override { return "za_anpr_detector_v14_trt"; }

 protected:
  void _initialize_backend() override;
  detection::Tensor _run_inference(const detection::Tensor& input) override;

 private:
  std::unique_ptr<detection::TrtBackend> trt_;  // made with the detector
};

// Builds a loaded detector for a catalogue name (with or without "v14_").
// ValueError "Invalid model: <name>" for other names; RuntimeError
// "Model load failed (dv14)" when the model cannot be fetched or loaded; for a
// model that cannot be fetched, followed by ": Model file <name> could not be
// fetched: " and why (the HTTP status and address, the connection error).
std::unique_ptr<za_anpr_detector_v14_base> za_anpr_detector_v14(const std::string& model_name,
                                                                 const std::string& backend = "auto",
                                                                 double conf_thres = 0.25, double iou_thres = 0.5);

}  // namespace zantrel

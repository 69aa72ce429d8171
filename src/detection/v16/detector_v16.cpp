/*
 * Generation 16 of the plate detector, built the same way as generation 14 but with no size
 * choice. The base passes std::nullopt as the size, and the catalogue holds one fp32 model per
 * resolution. Each concrete constructor forwards to the base and then calls load(). The ONNX
 * classes are generated by a macro, the TensorRT class owns a TrtBackend, and the factory chooses
 * a class from the plan's back end.
 */
#include "detection/v16/detector_v16.h"

#include "detection/backends/tensorrt_backend.h"
#include "models/anpr_models.h"

namespace zantrel {
namespace detection {

const Generation& generation_v16() {
  // All six flags are false, the reverse of v14, and the download function is the v16 one. As a
  // function-local static, it is built once and shared by every v16 detector.
  static const Generation gen{
      "v16",
      "[DETECTOR-V16] ",
      "Initializing Zantrel ANPR Detector v16",
      "Model load failed (dv16)",
      /*has_size=*/false,
      /*has_480p=*/false,
      /*auto_fp16_on_cuda=*/false,
      /*fp16_disables_optimisation=*/false,
      /*normalise=*/false,
      /*raise_score=*/false,
      {"320p_fp32", "640p_fp32"},
      &models::download_anpr_detector_v16_model,
  };
  return gen;
}


}  // namespace detection

using detection::OnnxBackend;
using detection::OptText;
using detection::Tensor;

// There is no size parameter; std::nullopt fills PlateDetector's size slot, which matches has_size
// being false.
za_anpr_detector_v16_base::za_anpr_detector_v16_base(const OptText& resolution,
                                                     const OptText& backend, const OptText& precision,
                                                     double conf_thres, double iou_thres)
    : PlateDetector(detection::generation_v16(), std::nullopt, resolution, backend, precision, conf_thres, iou_thres) {}

// Same expansion as the v14 macro, minus the size argument; load() is called in the derived body
// so that virtual calls reach this class's overrides.
#define ZANTREL_V16_ONNX_CLASS(cls, kind)                                                                        \
  cls::cls(const OptText& resolution, const OptText& backend, const OptText& precision,     \
           double conf_thres, double iou_thres)                                                                  \
      : za_anpr_detector_v16_base(resolution, backend, precision, conf_thres, iou_thres) {                 \
    load();                                                                                                      \
  }                                                                                                              \
  void cls::_initialize_backend() { initialize_onnx_session(kind); }                                            \
  Tensor cls::_run_inference(const Tensor& input) { return run_onnx_session(input); }

ZANTREL_V16_ONNX_CLASS(za_anpr_detector_v16_cpu, OnnxBackend::Cpu)
ZANTREL_V16_ONNX_CLASS(za_anpr_detector_v16_cuda, OnnxBackend::Cuda)
ZANTREL_V16_ONNX_CLASS(za_anpr_detector_v16_dml, OnnxBackend::Dml)
#undef ZANTREL_V16_ONNX_CLASS

za_anpr_detector_v16_trt::za_anpr_detector_v16_trt(const OptText& resolution,
                                                   const OptText& backend, const OptText& precision,
                                                   double conf_thres, double iou_thres)
    : za_anpr_detector_v16_base(resolution, backend, precision, conf_thres, iou_thres),
      trt_(std::make_unique<detection::TrtBackend>()) {
  // Runs after trt_ is initialised, because _initialize_backend calls through it.
  load();
}

// Defaulted in this file so that TrtBackend is a complete type where the unique_ptr is destroyed.
za_anpr_detector_v16_trt::~za_anpr_detector_v16_trt() = default;

void za_anpr_detector_v16_trt::_initialize_backend() {
  trt_->initialize(model_data(), input_height(), input_width());
}

Tensor za_anpr_detector_v16_trt::_run_inference(const Tensor& input) { return trt_->run(input); }

std::unique_ptr<za_anpr_detector_v16_base> za_anpr_detector_v16(const std::string& model_name,
                                                                 const std::string& backend, double conf_thres,
                                                                 double iou_thres) {
  // Only resolution and precision are taken from plan.parts; any size in the plan is not passed
  // on. A back end other than trt, cuda or dml builds the CPU class.
  const auto plan = detection::plan_factory(detection::generation_v16(), model_name, backend, conf_thres, iou_thres);
  const auto& p = plan.parts;
  if (plan.backend == "trt")
    return std::make_unique<za_anpr_detector_v16_trt>(p.resolution, plan.backend, p.precision, conf_thres,
                                                      iou_thres);
  if (plan.backend == "cuda")
    return std::make_unique<za_anpr_detector_v16_cuda>(p.resolution, plan.backend, p.precision, conf_thres,
                                                       iou_thres);
  if (plan.backend == "dml")
    return std::make_unique<za_anpr_detector_v16_dml>(p.resolution, plan.backend, p.precision, conf_thres,
                                                      iou_thres);
  return std::make_unique<za_anpr_detector_v16_cpu>(p.resolution, plan.backend, p.precision, conf_thres,
                                                    iou_thres);
}

}  // namespace zantrel

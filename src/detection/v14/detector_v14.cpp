/*
 * Generation 14 of the plate detector: one shared description record and a class for each back
 * end, built over PlateDetector. Each concrete constructor hands its arguments to the v14 base,
 * which adds generation_v14(), and then calls load() from its own body. The three ONNX classes
 * differ only in their OnnxBackend kind, while the TensorRT class keeps its engine in trt_. The
 * factory gets a plan from plan_factory and chooses the class from plan.backend.
 */
#include "detection/v14/detector_v14.h"

#include "detection/backends/tensorrt_backend.h"
#include "models/anpr_models.h"

namespace zantrel {
namespace detection {

const Generation& generation_v14() {
  // This function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe; every v14 detector refers to this one object. The flags and the catalogue are
  // positional, so their order must follow Generation's fields. The catalogue covers five sizes at
  // 320p and 640p, each in fp32 and fp16, for twenty names.
  static const Generation gen{
      "v14",
      "[DETECTOR] ",
      "Initializing Zantrel ANPR Detector v14",
      "Model load failed (dv14)",
      /*has_size=*/true,
      /*has_480p=*/true,
      /*auto_fp16_on_cuda=*/true,
      /*fp16_disables_optimisation=*/true,
      /*normalise=*/true,
      /*raise_score=*/true,
      {"pico_320p_fp32",   "pico_320p_fp16",   "micro_320p_fp32",  "micro_320p_fp16",  "small_320p_fp32",
       "small_320p_fp16",  "medium_320p_fp32", "medium_320p_fp16", "large_320p_fp32",  "large_320p_fp16",
       "pico_640p_fp32",   "pico_640p_fp16",   "micro_640p_fp32",  "micro_640p_fp16",  "small_640p_fp32",
       "small_640p_fp16",  "medium_640p_fp32", "medium_640p_fp16", "large_640p_fp32",  "large_640p_fp16"},
      &models::download_anpr_detector_v14_model,
  };
  return gen;
}


}  // namespace detection

using detection::OnnxBackend;
using detection::OptText;
using detection::Tensor;

// Size and resolution are passed straight to PlateDetector. This base adds no state, so the
// classes below differ only in how they set up and run inference.
za_anpr_detector_v14_base::za_anpr_detector_v14_base(const OptText& size, const OptText& resolution,
                                                     const OptText& backend, const OptText& precision,
                                                     double conf_thres, double iou_thres)
    : PlateDetector(detection::generation_v14(), size, resolution, backend, precision, conf_thres, iou_thres) {}

// Expands into a constructor and the two back-end overrides for one ONNX class. load() runs in the
// derived constructor's body, where virtual calls already reach this class's overrides instead of
// the base's.
#define ZANTREL_V14_ONNX_CLASS(cls, kind)                                                                        \
  cls::cls(const OptText& size, const OptText& resolution, const OptText& backend, const OptText& precision,     \
           double conf_thres, double iou_thres)                                                                  \
      : za_anpr_detector_v14_base(size, resolution, backend, precision, conf_thres, iou_thres) {                 \
    load();                                                                                                      \
  }                                                                                                              \
  void cls::_initialize_backend() { initialize_onnx_session(kind); }                                            \
  Tensor cls::_run_inference(const Tensor& input) { return run_onnx_session(input); }

ZANTREL_V14_ONNX_CLASS(za_anpr_detector_v14_cpu, OnnxBackend::Cpu)
ZANTREL_V14_ONNX_CLASS(za_anpr_detector_v14_cuda, OnnxBackend::Cuda)
ZANTREL_V14_ONNX_CLASS(za_anpr_detector_v14_dml, OnnxBackend::Dml)
#undef ZANTREL_V14_ONNX_CLASS

za_anpr_detector_v14_trt::za_anpr_detector_v14_trt(const OptText& size, const OptText& resolution,
                                                   const OptText& backend, const OptText& precision,
                                                   double conf_thres, double iou_thres)
    : za_anpr_detector_v14_base(size, resolution, backend, precision, conf_thres, iou_thres),
      trt_(std::make_unique<detection::TrtBackend>()) {
  // load() runs after the member initialisers, so trt_ already exists when _initialize_backend
  // dereferences it.
  load();
}

// Defaulted here, where TrtBackend is a complete type, because unique_ptr's deleter needs that;
// the header only forward-declares it.
za_anpr_detector_v14_trt::~za_anpr_detector_v14_trt() = default;

void za_anpr_detector_v14_trt::_initialize_backend() {
  trt_->initialize(model_data(), input_height(), input_width());
}

Tensor za_anpr_detector_v14_trt::_run_inference(const Tensor& input) { return trt_->run(input); }

std::unique_ptr<za_anpr_detector_v14_base> za_anpr_detector_v14(const std::string& model_name,
                                                                 const std::string& backend, double conf_thres,
                                                                 double iou_thres) {
  // The class is chosen from plan.backend, not from the caller's text. trt, cuda and dml each have
  // their own class, and any other value falls through to the CPU class.
  const auto plan = detection::plan_factory(detection::generation_v14(), model_name, backend, conf_thres, iou_thres);
  const auto& p = plan.parts;
  if (plan.backend == "trt")
    return std::make_unique<za_anpr_detector_v14_trt>(p.size, p.resolution, plan.backend, p.precision, conf_thres,
                                                      iou_thres);
  if (plan.backend == "cuda")
    return std::make_unique<za_anpr_detector_v14_cuda>(p.size, p.resolution, plan.backend, p.precision, conf_thres,
                                                       iou_thres);
  if (plan.backend == "dml")
    return std::make_unique<za_anpr_detector_v14_dml>(p.size, p.resolution, plan.backend, p.precision, conf_thres,
                                                      iou_thres);
  return std::make_unique<za_anpr_detector_v14_cpu>(p.size, p.resolution, plan.backend, p.precision, conf_thres,
                                                    iou_thres);
}

}  // namespace zantrel

// The exposure prior of a match: how many stops brighter the reference is than the
// shot, from the two images' mean luma, or from a learned model run through ONNX
// Runtime when one is available.
#ifndef MV_EXPOSURE_PRIOR_H
#define MV_EXPOSURE_PRIOR_H

#include <mutex>
#include <string>

namespace mv {

// Side of the square tensors the exposure model sees, and the float count of one
// tensor (three planes, red then green then blue, rows top first).
constexpr int kTensorSide = 256;
constexpr int kTensorFloats = 3 * kTensorSide * kTensorSide;

// The exposure model's version, as the status text and the match hint name it.
#define MV_EXPOSURE_MODEL_VERSION "v1.2.1"

// What mv_statistics reports; the match driver reads only the first field.
struct MVExposureStatistics {
  float exposure;      // log2(reference mean luma / shot mean luma), stops
  float shotMeanLuma;  // Rec.709 luma, display code values
  float referenceMeanLuma;
};

// Statistical exposure difference of two RGBA analysis images (4 floats per pixel).
void mv_statistics(const float* shot, int shotWidth, int shotHeight, const float* reference, int referenceWidth,
                   int referenceHeight, MVExposureStatistics* result);

// The 3 x 256 x 256 planar tensor of an RGBA analysis image (out holds kTensorFloats).
// Throws std::invalid_argument("MatchingEngineAI: invalid source image parameters")
// when pixels is null or a size is not positive.
void mv_tensor(const float* pixels, int width, int height, float* out);

// Runs the exposure model on two tensors (shot, reference). True with ev set on
// success; false with error set otherwise. Never throws. Loading the runtime and the
// model is tried once per process; a failure is kept and returned on every later call.
bool predictExposure(const float* shotTensor, const float* referenceTensor, float& ev, std::string& error);

// Where predictExposure looks for the runtime library and the model: the environment
// variable MV_ONNXRUNTIME_PATH or MV_ONNX_MODEL_PATH when set and not empty, else the
// bundle's Contents/Libraries/libMorvaneWorkspace_onnxruntime.so or
// Contents/Resources/morvane_model.onnx.
std::string exposureRuntimeLibraryPath();
std::string exposureModelPath();

namespace ort {
struct OrtApi;
struct OrtEnv;
struct OrtSession;
}  // namespace ort

// One ONNX Runtime session of the exposure model. predictExposure uses one process-wide
// instance; tests make their own with explicit paths. Every call is serialised. The
// library and the model are loaded on the first prediction, once: a failure is kept and
// returned again by every later call.
class ExposureRuntime {
 public:
  // Empty paths are resolved from the environment when loading. With
  // releaseWhenDestroyed false the destructor leaves the session, the environment and
  // the library alone: the process-wide instance is destroyed at exit, when the
  // runtime's own state may already be torn down.
  ExposureRuntime(std::string libraryPath, std::string modelPath, bool releaseWhenDestroyed = true);
  ~ExposureRuntime();
  ExposureRuntime(const ExposureRuntime&) = delete;
  ExposureRuntime& operator=(const ExposureRuntime&) = delete;

  // As predictExposure. shot and reference each hold kTensorFloats floats.
  bool predict(const float* shot, const float* reference, float& ev, std::string& error);

  bool attempted() const;
  std::string lastError() const;

 private:
  bool load();  // with mutex_ held; true when a session exists
  bool run(const float* shot, const float* reference, float& ev, std::string& error);
  bool fail(std::string text, std::string& error);

  mutable std::mutex mutex_;
  const std::string libraryPath_;
  const std::string modelPath_;
  const bool releaseWhenDestroyed_;
  bool attempted_ = false;
  std::string lastError_;
  const ort::OrtApi* api_ = nullptr;
  ort::OrtEnv* env_ = nullptr;
  ort::OrtSession* session_ = nullptr;
  std::string inputNames_[2];
  bool hasOutput_ = false;  // the model has an output named predicted_ev
};

}  // namespace mv

#endif

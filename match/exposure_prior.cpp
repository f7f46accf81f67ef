/*
 * Compares the exposure of a shot with that of a reference in two ways: a log2 ratio of mean luma,
 * and a prediction by an ONNX model with two inputs. Pictures are box-averaged into planar
 * tensors, the layout the model run expects. The runtime library and model are loaded on the first
 * prediction, under a mutex that also covers the prediction itself, and a failed load is
 * remembered instead of retried. Small owner structs release runtime objects on early returns and
 * exceptions alike. Prediction failures come back as false with a text, while the tensor
 * conversion throws on a bad source.
 */
#include "match/exposure_prior.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "match/ort_api.h"
#include "core/bundle_path.h"

namespace mv {

namespace {

// Mean Rec.709 luma of an RGBA image over every k-th pixel in storage order, k chosen
// so about 65536 pixels are read whatever the size. A missing image has mean 0.
double meanLuma(const float* pixels, int width, int height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return 0;
  const int64_t n = int64_t(width) * height;
  // The division rounds down, so large images give between 65536 and 131071 reads. For example,
  // 1920 x 1080 has 2073600 pixels, the step is 31 and 66891 pixels are read.
  const int64_t step = std::max<int64_t>(1, n / 65536);
  double sum = 0;
  int64_t count = 0;
  for (int64_t i = 0; i < n; i += step, ++count) {
    const float* p = pixels + 4 * i;
    sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  }
  // The size check above guarantees at least one pixel, so count is never zero here.
  return sum / double(count);
}

// Source span [begin, end) of output row or column i when size source rows or columns
// are spread over kTensorSide: at least one, never past the image.
std::pair<int, int> sourceSpan(int size, int i) {
  // Enlarging repeats pixels: with size half of kTensorSide the scale is 0.5, so i = 0 gives 0..0,
  // widened to 0..1, and i = 1 gives 0..1 as well. Both cells then read pixel 0.
  const float scale = float(size) / float(mv::kTensorSide);
  int begin = int(scale * float(i));
  int end = int(scale * float(i + 1));
  begin = std::min(begin, size - 1);
  // begin is already at most size - 1, so begin + 1 still fits in the image and the span cannot be
  // empty.
  end = std::min(std::max(end, begin + 1), size);
  return {begin, end};
}

}  // namespace

void mv_statistics(const float* shot, int shotWidth, int shotHeight, const float* reference, int referenceWidth,
                   int referenceHeight, MVExposureStatistics* result) {
  if (result == nullptr) return;
  const double shotMean = meanLuma(shot, shotWidth, shotHeight);
  const double referenceMean = meanLuma(reference, referenceWidth, referenceHeight);
  // A nearly black or missing shot gives gain 1, hence exposure 0, instead of a huge or undefined
  // ratio. Otherwise means of 0.1 for the shot and 0.4 for the reference give gain 4 and an
  // exposure of +2 stops.
  const double gain = shotMean > 0.0001 ? referenceMean / shotMean : 1.0;
  // The floor keeps the logarithm finite when the reference is black or missing: the lowest
  // exposure is log2(0.0001), about -13.3.
  result->exposure = float(std::log2(std::fmax(gain, 0.0001)));
  result->shotMeanLuma = float(shotMean);
  result->referenceMeanLuma = float(referenceMean);
}

// Averages the source pixels under each output cell and writes three consecutive planes, red,
// green, then blue, each row by row. The caller provides room for 3 x side x side floats. Alpha is
// ignored and values are not clamped.
void mv_tensor(const float* pixels, int width, int height, float* out) {
  if (pixels == nullptr || width <= 0 || height <= 0)
    throw std::invalid_argument("MatchingEngineAI: invalid source image parameters");
  constexpr int side = mv::kTensorSide;
  constexpr size_t plane = size_t(side) * side;
  // Column spans are the same for every output row, so they are worked out once.
  std::pair<int, int> columns[side];
  for (int j = 0; j < side; ++j) columns[j] = sourceSpan(width, j);
  for (int i = 0; i < side; ++i) {
    const auto [y0, y1] = sourceSpan(height, i);
    for (int j = 0; j < side; ++j) {
      const auto [x0, x1] = columns[j];
      float r = 0, g = 0, b = 0;
      for (int y = y0; y < y1; ++y) {
        // The offset is computed in size_t because width times height times 4 can exceed the range
        // of int.
        const float* p = pixels + (size_t(y) * size_t(width) + size_t(x0)) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      // Both spans hold at least one row or column, so the divisor is at least 1.
      const float count = float(y1 - y0) * float(x1 - x0);
      const size_t cell = size_t(i) * side + size_t(j);
      out[cell] = r / count;
      out[plane + cell] = g / count;
      out[2 * plane + cell] = b / count;
    }
  }
}

namespace {

// load looks for this output name and run requests it, so both must use the same constant.
constexpr const char* kOutputName = "predicted_ev";

// A variable that is set but empty counts as unset. The bundle path is joined without a separator,
// so inBundle has to start with a slash.
std::string pathFromEnvironment(const char* variable, const char* inBundle) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return bundleContentsDirectory() + inBundle;
}

// A failed runtime call's text, "<step>: <runtime message>". Releases the status.
std::string statusText(const ort::OrtApi* api, ort::OrtStatus* status, const char* step) {
  // The message belongs to the status, so it is copied into text before the status is released.
  const char* message = ort::entry<ort::GetErrorMessage>(api)(status);
  std::string text = std::string(step) + ": " + (message ? message : "unknown error");
  ort::entry<ort::ReleaseStatus>(api)(status);
  return text;
}

// Assigns a failure text without letting an allocation failure escape.
void setText(std::string& target, const std::string& text) noexcept {
  try {
    target = text;
  } catch (...) {
    target.clear();
  }
}

// A name the runtime allocated, freed with its allocator when this goes.
struct RuntimeString {
  const ort::OrtApi* api;
  ort::OrtAllocator* allocator;
  char* text = nullptr;
  ~RuntimeString() {
    if (text == nullptr) return;
    // Freeing can itself return a status, which has to be released too or it would leak.
    if (ort::OrtStatus* status = ort::entry<ort::AllocatorFree>(api)(allocator, text))
      ort::entry<ort::ReleaseStatus>(api)(status);
  }
};

// Session options, released when this goes.
struct SessionOptions {
  const ort::OrtApi* api;
  ort::OrtSessionOptions* options = nullptr;
  ~SessionOptions() {
    if (options) ort::entry<ort::ReleaseSessionOptions>(api)(options);
  }
};

// The runtime objects of one prediction, released on every way out.
struct PredictionObjects {
  const ort::OrtApi* api;
  ort::OrtMemoryInfo* memoryInfo = nullptr;
  ort::OrtValue* inputs[2] = {nullptr, nullptr};
  ort::OrtValue* output = nullptr;
  ort::OrtTensorTypeAndShapeInfo* outputInfo = nullptr;
  ~PredictionObjects() {
    // The shape info and values go before the memory info they were created with. The input values
    // only wrap the caller's floats, so releasing them leaves that memory alone.
    if (outputInfo) ort::entry<ort::ReleaseTensorTypeAndShapeInfo>(api)(outputInfo);
    if (output) ort::entry<ort::ReleaseValue>(api)(output);
    for (ort::OrtValue* value : inputs)
      if (value) ort::entry<ort::ReleaseValue>(api)(value);
    if (memoryInfo) ort::entry<ort::ReleaseMemoryInfo>(api)(memoryInfo);
  }
};

}  // namespace

std::string exposureRuntimeLibraryPath() {
#ifdef __APPLE__
  return pathFromEnvironment("MV_ONNXRUNTIME_PATH", "/Libraries/libMorvaneWorkspace_onnxruntime.dylib");
#else
  return pathFromEnvironment("MV_ONNXRUNTIME_PATH", "/Libraries/libMorvaneWorkspace_onnxruntime.so");
#endif
}

std::string exposureModelPath() { return pathFromEnvironment("MV_ONNX_MODEL_PATH", "/Resources/morvane_model.onnx"); }

// Only stores its arguments. An empty path is resolved by load, so environment variables are read
// at the first prediction and not here.
ExposureRuntime::ExposureRuntime(std::string libraryPath, std::string modelPath, bool releaseWhenDestroyed)
    : libraryPath_(std::move(libraryPath)),
      modelPath_(std::move(modelPath)),
      releaseWhenDestroyed_(releaseWhenDestroyed) {}

ExposureRuntime::~ExposureRuntime() {
  if (!releaseWhenDestroyed_ || api_ == nullptr) return;
  // The session was created in the environment, so it is released first. A load that failed after
  // CreateEnv leaves env_ set without a session, hence the separate checks.
  if (session_) ort::entry<ort::ReleaseSession>(api_)(session_);
  if (env_) ort::entry<ort::ReleaseEnv>(api_)(env_);
}

bool ExposureRuntime::attempted() const {
  // predict holds this lock while loading and running, so this call can wait for a whole
  // prediction.
  std::lock_guard<std::mutex> lock(mutex_);
  return attempted_;
}

std::string ExposureRuntime::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

bool ExposureRuntime::fail(std::string text, std::string& error) {
  // The caller's copy is made first because the move below empties text. Call this with mutex_
  // held, since it writes lastError_.
  setText(error, text);
  lastError_ = std::move(text);
  return false;
}

bool ExposureRuntime::predict(const float* shot, const float* reference, float& ev, std::string& error) {
  try {
    // Held through loading and running, so predictions on one object take turns. It is released
    // before the handlers below run, which is why they set error but leave lastError_ alone.
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is not needed: a null session_ marks a failed load, and lastError_ holds the
    // reason for this call and later ones.
    if (!attempted_) load();
    if (session_ == nullptr) {
      error = lastError_;
      return false;
    }
    return run(shot, reference, ev, error);
  } catch (const std::bad_alloc&) {
    setText(error, "Out of memory running the exposure model");
  } catch (const std::exception& e) {
    setText(error, std::string("Exposure model: ") + e.what());
  } catch (...) {
    setText(error, "Exposure model: unknown failure");
  }
  return false;
}

bool ExposureRuntime::load() {
  // Set before anything can fail or throw, so even a load that ends in an exception is not tried
  // again.
  attempted_ = true;
  lastError_ = "ONNX Runtime could not be loaded";  // replaced by the failing step's text
  const std::string libraryPath = libraryPath_.empty() ? exposureRuntimeLibraryPath() : libraryPath_;
  const std::string modelPath = modelPath_.empty() ? exposureModelPath() : modelPath_;

  // The library stays loaded for the life of the process, whatever happens next.
  void* library = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    lastError_ = "ONNX Runtime not found in the plugin bundle";
    return false;
  }
  void* entryPoint = ::dlsym(library, ort::kGetApiBaseSymbol);
  if (entryPoint == nullptr) {
    lastError_ = "ONNX Runtime entry point missing";
    return false;
  }
  const ort::OrtApiBase* base = reinterpret_cast<ort::GetApiBaseFn>(entryPoint)();
  // GetApi returns null when the library does not support the requested API version.
  const ort::OrtApi* api = base ? base->GetApi(ort::kApiVersion) : nullptr;
  if (api == nullptr) {
    lastError_ = "ONNX Runtime version mismatch";
    return false;
  }
  // Stored before the steps that create objects, because the destructor needs it to release env_
  // even if a later step fails.
  api_ = api;

  // Each step's failure text; true when the call succeeded.
  auto ok = [&](ort::OrtStatus* status, const char* step) {
    // The runtime reports success as a null status. Any other status is released by statusText.
    if (status == nullptr) return true;
    lastError_ = statusText(api, status, step);
    return false;
  };

  if (!ok(ort::entry<ort::CreateEnv>(api)(ort::ORT_LOGGING_LEVEL_WARNING, "MorvaneWorkspace", &env_), "CreateEnv"))
    return false;

  {
    SessionOptions options{api};
    // The chain stops at the first failing call, so lastError_ names that step. The options are
    // released at the end of this block either way.
    if (!ok(ort::entry<ort::CreateSessionOptions>(api)(&options.options), "SessionOptions") ||
        !ok(ort::entry<ort::SetIntraOpNumThreads>(api)(options.options, 1), "SessionOptions") ||
        !ok(ort::entry<ort::SetSessionGraphOptimizationLevel>(api)(options.options, ort::ORT_ENABLE_ALL),
            "SessionOptions") ||
        !ok(ort::entry<ort::CreateSession>(api)(env_, modelPath.c_str(), options.options, &session_), "Model")) {
      session_ = nullptr;
      return false;
    }
  }

  // From here on a failure drops the session again.
  auto drop = [&]() {
    ort::entry<ort::ReleaseSession>(api)(session_);
    session_ = nullptr;
    return false;
  };
  // Copying names and building error texts can throw. The handler drops the session so that
  // predict never finds one that is only half set up.
  try {
    ort::OrtAllocator* allocator = nullptr;
    if (!ok(ort::entry<ort::GetAllocatorWithDefaultOptions>(api)(&allocator), "Allocator")) return drop();

    size_t inputCount = 0;
    if (!ok(ort::entry<ort::SessionGetInputCount>(api)(session_, &inputCount), "Inputs")) return drop();
    if (inputCount != 2) {
      lastError_ = "Unexpected original model inputs";
      return drop();
    }
    // Inputs are matched by position, not by name: run feeds the shot to input 0 and the reference
    // to input 1.
    for (size_t i = 0; i < 2; ++i) {
      RuntimeString name{api, allocator};
      if (!ok(ort::entry<ort::SessionGetInputName>(api)(session_, i, allocator, &name.text), "Input name"))
        return drop();
      // A copy is needed because the runtime's text is freed at the end of this iteration.
      inputNames_[i] = name.text ? name.text : "";
    }

    // Whether the model has the output read later; a model without it still loads,
    // and each prediction then reports the missing output.
    size_t outputCount = 0;
    if (!ok(ort::entry<ort::SessionGetOutputCount>(api)(session_, &outputCount), "Output")) return drop();
    hasOutput_ = false;
    for (size_t i = 0; i < outputCount && !hasOutput_; ++i) {
      RuntimeString name{api, allocator};
      if (!ok(ort::entry<ort::SessionGetOutputName>(api)(session_, i, allocator, &name.text), "Output")) return drop();
      hasOutput_ = name.text != nullptr && std::strcmp(name.text, kOutputName) == 0;
    }
  } catch (...) {
    drop();
    throw;
  }
  lastError_.clear();
  return true;
}

// Needs mutex_ held and a loaded session. ev is written only after the last check, so a failure
// leaves the caller's value as it was.
bool ExposureRuntime::run(const float* shot, const float* reference, float& ev, std::string& error) {
  if (!hasOutput_) return fail(std::string("Output: the model has no output named ") + kOutputName, error);
  if (shot == nullptr || reference == nullptr) return fail("Tensor: no tensor data", error);

  const ort::OrtApi* api = api_;
  PredictionObjects objects{api};
  auto ok = [&](ort::OrtStatus* status, const char* step) {
    if (status == nullptr) return true;
    fail(statusText(api, status, step), error);
    return false;
  };

  if (!ok(ort::entry<ort::CreateCpuMemoryInfo>(api)(ort::OrtArenaAllocator, ort::OrtMemTypeDefault,
                                                    &objects.memoryInfo),
          "MemoryInfo"))
    return false;

  // The runtime reads its inputs and never writes them, so the caller's tensors are
  // wrapped in place.
  const int64_t shape[4] = {1, 3, kTensorSide, kTensorSide};
  const float* data[2] = {shot, reference};
  for (int k = 0; k < 2; ++k) {
    // No data is copied, so both arrays must hold kTensorFloats floats and stay alive until Run
    // returns.
    if (!ok(ort::entry<ort::CreateTensorWithDataAsOrtValue>(api)(
                objects.memoryInfo, const_cast<float*>(data[k]), sizeof(float) * kTensorFloats, shape, 4,
                ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &objects.inputs[k]),
            "Tensor"))
      return false;
  }

  const char* inputNames[2] = {inputNames_[0].c_str(), inputNames_[1].c_str()};
  const char* outputNames[1] = {kOutputName};
  // objects.output is null on entry, which tells the runtime to allocate the result;
  // PredictionObjects then releases it.
  if (!ok(ort::entry<ort::Run>(api)(session_, nullptr, inputNames, objects.inputs, 2, outputNames, 1, &objects.output),
          "Inference"))
    return false;

  // The output is read only once it is known to be a float tensor with an element.
  if (objects.output == nullptr) return fail("Output: the model returned no predicted_ev", error);
  int isTensor = 0;
  if (!ok(ort::entry<ort::IsTensor>(api)(objects.output, &isTensor), "Output")) return false;
  if (!isTensor) return fail("Output: predicted_ev holds no tensor data", error);
  if (!ok(ort::entry<ort::GetTensorTypeAndShape>(api)(objects.output, &objects.outputInfo), "Output")) return false;
  ort::ONNXTensorElementDataType type = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (!ok(ort::entry<ort::GetTensorElementType>(api)(objects.outputInfo, &type), "Output")) return false;
  if (type != ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("Output: predicted_ev is not float", error);
  size_t count = 0;
  if (!ok(ort::entry<ort::GetTensorShapeElementCount>(api)(objects.outputInfo, &count), "Output")) return false;
  if (count == 0) return fail("Output: predicted_ev is empty", error);
  void* values = nullptr;
  if (!ok(ort::entry<ort::GetTensorMutableData>(api)(objects.output, &values), "Output")) return false;
  if (values == nullptr) return fail("Output: predicted_ev has no data", error);

  float value;
  // Only the first element is used, whatever the output's shape.
  std::memcpy(&value, values, sizeof value);
  if (!std::isfinite(value)) return fail("Model exposure was not finite", error);
  ev = value;
  return true;
}

bool predictExposure(const float* shotTensor, const float* referenceTensor, float& ev, std::string& error) {
  // Created on first use; its paths come from the environment when it loads. It is
  // never torn down: at exit the runtime's own state may already be gone.
  static ExposureRuntime runtime(std::string(), std::string(), false);
  // The single instance is shared by all callers, so concurrent calls queue on its mutex.
  return runtime.predict(shotTensor, referenceTensor, ev, error);
}

}  // namespace mv

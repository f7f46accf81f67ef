// The exposure model run through the real ONNX Runtime library the bundle ships, with
// small generated models (make_test_models.py): the function table's slots, the order
// of the inputs, and every way a library or model can fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "match/exposure_prior.h"
#include "match/ort_api.h"
#include "core/bundle_path.h"
#include "support/temp_dir.h"

namespace {

const std::string kLibrary = MV_TEST_ONNXRUNTIME;
std::string model(const char* name) { return std::string(MV_TEST_MODEL_DIR) + "/" + name + ".onnx"; }

// Shot and reference tensors, uniform grey; valid.onnx answers 2 (1/2 - 1/4) = 0.5.
struct Tensors {
  std::vector<float> shot = std::vector<float>(mv::kTensorFloats, 0.25f);
  std::vector<float> reference = std::vector<float>(mv::kTensorFloats, 0.5f);
};
constexpr float kValidAnswer = 0.5f;

TEST(ExposureRuntime, FunctionTableSlots) {
  void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto getBase = reinterpret_cast<mv::ort::GetApiBaseFn>(dlsym(library, mv::ort::kGetApiBaseSymbol));
  ASSERT_NE(getBase, nullptr);
  const mv::ort::OrtApiBase* base = getBase();
  EXPECT_STREQ(base->GetVersionString(), "1.20.1");
  // Version 20 is the newest table this library has, so its layout is the one counted.
  EXPECT_EQ(base->GetApi(mv::ort::kApiVersion + 1), nullptr);
  const mv::ort::OrtApi* api = base->GetApi(mv::ort::kApiVersion);
  ASSERT_NE(api, nullptr);

  // A status made in slot 0 reads back through slot 2 and goes through slot 93. The
  // remaining slots are exercised by the valid model below.
  mv::ort::OrtStatus* status = mv::ort::entry<mv::ort::CreateStatus>(api)(mv::ort::ORT_FAIL, "slot probe");
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(mv::ort::entry<mv::ort::GetErrorMessage>(api)(status), "slot probe");
  mv::ort::entry<mv::ort::ReleaseStatus>(api)(status);
}

TEST(ExposureRuntime, ValidModelSeesShotThenReference) {
  mv::ExposureRuntime runtime(kLibrary, model("valid"));
  Tensors t;
  for (int call = 0; call < 2; ++call) {
    float ev = -99;
    std::string error;
    ASSERT_TRUE(runtime.predict(t.shot.data(), t.reference.data(), ev, error)) << error;
    EXPECT_FLOAT_EQ(ev, kValidAnswer);
  }
  // Swapped tensors give the opposite answer, so the order is the model's, not luck.
  float ev = -99;
  std::string error;
  ASSERT_TRUE(runtime.predict(t.reference.data(), t.shot.data(), ev, error)) << error;
  EXPECT_FLOAT_EQ(ev, -kValidAnswer);
}

TEST(ExposureRuntime, FailuresAreReportedNotThrown) {
  struct Case {
    const char* name;
    std::string library, model;
    std::string error;  // the whole text, or its first part when it ends in ": "
  };
  const Case cases[] = {
      {"one input", kLibrary, model("one_input"), "Unexpected original model inputs"},
      {"three inputs", kLibrary, model("three_inputs"), "Unexpected original model inputs"},
      {"NaN exposure", kLibrary, model("nan_output"), "Model exposure was not finite"},
      {"no predicted_ev", kLibrary, model("renamed_output"), "Output: the model has no output named predicted_ev"},
      {"sequence predicted_ev", kLibrary, model("sequence_output"), "Output: predicted_ev holds no tensor data"},
      {"integer predicted_ev", kLibrary, model("int_output"), "Output: predicted_ev is not float"},
      {"empty predicted_ev", kLibrary, model("empty_output"), "Output: predicted_ev is empty"},
      {"not a model", kLibrary, model("garbage"), "Model: "},
      {"no model file", kLibrary, model("absent"), "Model: "},
      {"no library", "/nonexistent/libMorvaneWorkspace_onnxruntime.so", model("valid"),
       "ONNX Runtime not found in the plugin bundle"},
      {"not ONNX Runtime", "libm.so.6", model("valid"), "ONNX Runtime entry point missing"},
  };
  Tensors t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mv::ExposureRuntime runtime(c.library, c.model);
    float ev = -99;
    std::string error;
    EXPECT_FALSE(runtime.predict(t.shot.data(), t.reference.data(), ev, error));
    EXPECT_EQ(ev, -99);
    const bool prefix = c.error.size() >= 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0;
    if (prefix) {
      EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
      EXPECT_GT(error.size(), c.error.size()) << "no runtime message";
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(runtime.attempted());
  }
}

TEST(ExposureRuntime, LoadingIsTriedOnce) {
  TempDir dir;
  const std::string library = dir.file("libMorvaneWorkspace_onnxruntime.so");
  mv::ExposureRuntime runtime(library, model("valid"));
  Tensors t;
  float ev = -99;
  std::string first, second;
  EXPECT_FALSE(runtime.predict(t.shot.data(), t.reference.data(), ev, first));
  EXPECT_EQ(first, "ONNX Runtime not found in the plugin bundle");

  // The library appearing later changes nothing: the failure is kept.
  std::filesystem::create_symlink(kLibrary, library);
  EXPECT_FALSE(runtime.predict(t.shot.data(), t.reference.data(), ev, second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(runtime.lastError(), first);
  EXPECT_TRUE(runtime.attempted());
  EXPECT_EQ(ev, -99);
}

// Sets an environment variable for one scope, restoring the old value after.
struct ScopedEnv {
  std::string name;
  bool had;
  std::string old;
  ScopedEnv(const char* n, const char* value) : name(n) {
    const char* current = getenv(n);
    had = current != nullptr;
    if (had) old = current;
    setenv(n, value, 1);
  }
  ~ScopedEnv() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

TEST(ExposureRuntime, PathsFromEnvironment) {
  struct Case {
    const char* variable;
    std::string (*resolve)();
    const char* inBundle;
  };
  const Case cases[] = {
      {"MV_ONNXRUNTIME_PATH", mv::exposureRuntimeLibraryPath, "/Libraries/libMorvaneWorkspace_onnxruntime.so"},
      {"MV_ONNX_MODEL_PATH", mv::exposureModelPath, "/Resources/morvane_model.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      ScopedEnv empty(c.variable, "");
      EXPECT_EQ(c.resolve(), mv::bundleContentsDirectory() + c.inBundle);
    }
    ScopedEnv set(c.variable, "/somewhere/else");
    EXPECT_EQ(c.resolve(), "/somewhere/else");
  }
}

TEST(ExposureRuntime, ProcessWideRuntimeUsesEnvironmentPaths) {
  ScopedEnv library("MV_ONNXRUNTIME_PATH", kLibrary.c_str());
  ScopedEnv modelPath("MV_ONNX_MODEL_PATH", model("valid").c_str());
  Tensors t;
  float ev = -99;
  std::string error;
  ASSERT_TRUE(mv::predictExposure(t.shot.data(), t.reference.data(), ev, error)) << error;
  EXPECT_FLOAT_EQ(ev, kValidAnswer);
}

}  // namespace

// The part of the ONNX Runtime C API the exposure model calls, declared here so the
// plug-in builds without the runtime's headers and loads the library only at run time.
//
// ONNX Runtime hands out its API as one table of function pointers (OrtApi). The table
// only ever grows at its end, so an entry keeps its slot in every later API version;
// each entry below names its slot index explicitly, counted from the table's
// declaration in onnxruntime_c_api.h (version 20, ONNX Runtime 1.20). All the entries
// used belong to version 1 of the table. The enums carry the header's exact values.
#ifndef MV_ORT_API_H
#define MV_ORT_API_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mv {
namespace ort {

constexpr uint32_t kApiVersion = 20;

// Opaque runtime objects.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtAllocator;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
// The function table itself; read only through entry() below.
struct OrtApi;

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum OrtErrorCode : int { ORT_OK = 0, ORT_FAIL = 1 };

enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99,
};

enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

enum OrtAllocatorType : int { OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };

enum OrtMemType : int { OrtMemTypeDefault = 0 };

// What the library's exported OrtGetApiBase returns.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};
using GetApiBaseFn = const OrtApiBase* (*)() noexcept;
constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// One entry of the table: its slot index and its function type.
template <std::size_t Slot, typename Fn>
struct Entry {
  static constexpr std::size_t slot = Slot;
  using Type = Fn;
};

using Status = OrtStatus*;

using CreateStatus = Entry<0, Status (*)(OrtErrorCode, const char*)>;
using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Entry<3, Status (*)(OrtLoggingLevel, const char*, OrtEnv**)>;
using CreateSession = Entry<7, Status (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>;
using Run = Entry<9, Status (*)(OrtSession*, const OrtRunOptions*, const char* const* inputNames,
                                const OrtValue* const* inputs, std::size_t inputCount, const char* const* outputNames,
                                std::size_t outputCount, OrtValue** outputs)>;
using CreateSessionOptions = Entry<10, Status (*)(OrtSessionOptions**)>;
using SetSessionGraphOptimizationLevel = Entry<23, Status (*)(OrtSessionOptions*, GraphOptimizationLevel)>;
using SetIntraOpNumThreads = Entry<24, Status (*)(OrtSessionOptions*, int)>;
using SessionGetInputCount = Entry<30, Status (*)(const OrtSession*, std::size_t*)>;
using SessionGetOutputCount = Entry<31, Status (*)(const OrtSession*, std::size_t*)>;
using SessionGetInputName = Entry<36, Status (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>;
using SessionGetOutputName = Entry<37, Status (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, Status (*)(const OrtMemoryInfo*, void* data, std::size_t dataBytes, const int64_t* shape,
                         std::size_t shapeLength, ONNXTensorElementDataType, OrtValue**)>;
using IsTensor = Entry<50, Status (*)(const OrtValue*, int*)>;
using GetTensorMutableData = Entry<51, Status (*)(OrtValue*, void**)>;
using GetTensorElementType = Entry<60, Status (*)(const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*)>;
using GetTensorShapeElementCount = Entry<64, Status (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>;
using GetTensorTypeAndShape = Entry<65, Status (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>;
using CreateCpuMemoryInfo = Entry<69, Status (*)(OrtAllocatorType, OrtMemType, OrtMemoryInfo**)>;
using AllocatorFree = Entry<76, Status (*)(OrtAllocator*, void*)>;
using GetAllocatorWithDefaultOptions = Entry<78, Status (*)(OrtAllocator**)>;
using ReleaseEnv = Entry<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;

// The slots above in declaration order, which follows the table's own order: a slot
// typed out of order or twice breaks the sort.
constexpr std::size_t kSlotsUsed[] = {CreateStatus::slot,
                                      GetErrorMessage::slot,
                                      CreateEnv::slot,
                                      CreateSession::slot,
                                      Run::slot,
                                      CreateSessionOptions::slot,
                                      SetSessionGraphOptimizationLevel::slot,
                                      SetIntraOpNumThreads::slot,
                                      SessionGetInputCount::slot,
                                      SessionGetOutputCount::slot,
                                      SessionGetInputName::slot,
                                      SessionGetOutputName::slot,
                                      CreateTensorWithDataAsOrtValue::slot,
                                      IsTensor::slot,
                                      GetTensorMutableData::slot,
                                      GetTensorElementType::slot,
                                      GetTensorShapeElementCount::slot,
                                      GetTensorTypeAndShape::slot,
                                      CreateCpuMemoryInfo::slot,
                                      AllocatorFree::slot,
                                      GetAllocatorWithDefaultOptions::slot,
                                      ReleaseEnv::slot,
                                      ReleaseStatus::slot,
                                      ReleaseMemoryInfo::slot,
                                      ReleaseSession::slot,
                                      ReleaseValue::slot,
                                      ReleaseTensorTypeAndShapeInfo::slot,
                                      ReleaseSessionOptions::slot};

constexpr bool strictlyIncreasing(const std::size_t* slots, std::size_t count) {
  for (std::size_t i = 1; i < count; ++i)
    if (slots[i] <= slots[i - 1]) return false;
  return true;
}
static_assert(strictlyIncreasing(kSlotsUsed, sizeof(kSlotsUsed) / sizeof(kSlotsUsed[0])),
              "OrtApi slots must follow the table's order");
// The last slot of version 1 of the table is ReleaseCustomOpDomain, 101.
static_assert(ReleaseSessionOptions::slot < 101, "every entry used belongs to version 1 of the table");

// The function in an entry's slot of the table. The slot is copied out as bytes: the
// table is an array of function pointers of many types.
template <typename E>
typename E::Type entry(const OrtApi* api) {
  static_assert(sizeof(typename E::Type) == sizeof(void*), "the table holds plain function pointers");
  typename E::Type fn;
  std::memcpy(&fn, reinterpret_cast<const unsigned char*>(api) + E::slot * sizeof(void*), sizeof fn);
  return fn;
}

}  // namespace ort
}  // namespace mv

#endif

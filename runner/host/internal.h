// The runner's private structures: the objects behind the OFX handles it hands out.
#ifndef MV_RUNNER_INTERNAL_H
#define MV_RUNNER_INTERNAL_H

#include "runner/host/runner.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Standard property names and values the shared ABI header does not declare.
#ifndef kOfxPropIcon
#define kOfxPropIcon "OfxPropIcon"
#endif
#ifndef kOfxPropHostOSHandle
#define kOfxPropHostOSHandle "OfxPropHostOSHandle"
#endif
#ifndef kOfxPluginPropFilePath
#define kOfxPluginPropFilePath "OfxPluginPropFilePath"
#endif
#ifndef kOfxPluginPropParamPageOrder
#define kOfxPluginPropParamPageOrder "OfxPluginPropParamPageOrder"
#endif
#ifndef kOfxPropParamSetNeedsSyncing
#define kOfxPropParamSetNeedsSyncing "OfxPropParamSetNeedsSyncing"
#endif
#ifndef kOfxImageEffectPropSupportsOverlays
#define kOfxImageEffectPropSupportsOverlays "OfxImageEffectPropSupportsOverlays"
#endif
#ifndef kOfxImageEffectPropSetableFrameRate
#define kOfxImageEffectPropSetableFrameRate "OfxImageEffectPropSetableFrameRate"
#endif
#ifndef kOfxImageEffectPropSetableFielding
#define kOfxImageEffectPropSetableFielding "OfxImageEffectPropSetableFielding"
#endif
#ifndef kOfxParamHostPropSupportsCustomInteract
#define kOfxParamHostPropSupportsCustomInteract "OfxParamHostPropSupportsCustomInteract"
#endif
#ifndef kOfxParamHostPropSupportsStringAnimation
#define kOfxParamHostPropSupportsStringAnimation "OfxParamHostPropSupportsStringAnimation"
#endif
#ifndef kOfxParamHostPropSupportsChoiceAnimation
#define kOfxParamHostPropSupportsChoiceAnimation "OfxParamHostPropSupportsChoiceAnimation"
#endif
#ifndef kOfxParamHostPropSupportsBooleanAnimation
#define kOfxParamHostPropSupportsBooleanAnimation "OfxParamHostPropSupportsBooleanAnimation"
#endif
#ifndef kOfxParamHostPropSupportsCustomAnimation
#define kOfxParamHostPropSupportsCustomAnimation "OfxParamHostPropSupportsCustomAnimation"
#endif
#ifndef kOfxParamHostPropSupportsParametricAnimation
#define kOfxParamHostPropSupportsParametricAnimation "OfxParamHostPropSupportsParametricAnimation"
#endif
#ifndef kOfxParamHostPropPageRowColumnCount
#define kOfxParamHostPropPageRowColumnCount "OfxParamHostPropPageRowColumnCount"
#endif
#ifndef kOfxImageEffectInstancePropSequentialRender
#define kOfxImageEffectInstancePropSequentialRender "OfxImageEffectInstancePropSequentialRender"
#endif
#ifndef kOfxImageEffectPropOpenGLRenderSupported
#define kOfxImageEffectPropOpenGLRenderSupported "OfxImageEffectPropOpenGLRenderSupported"
#endif
#ifndef kOfxImageEffectPropOpenGLEnabled
#define kOfxImageEffectPropOpenGLEnabled "OfxImageEffectPropOpenGLEnabled"
#endif
#ifndef kOfxImageEffectPropCudaStreamSupported
#define kOfxImageEffectPropCudaStreamSupported "OfxImageEffectPropCudaStreamSupported"
#endif
#ifndef kOfxImageEffectPropRenderQualityDraft
#define kOfxImageEffectPropRenderQualityDraft "OfxImageEffectPropRenderQualityDraft"
#endif
#ifndef kOfxImageEffectPropSequentialRenderStatus
#define kOfxImageEffectPropSequentialRenderStatus "OfxImageEffectPropSequentialRenderStatus"
#endif
#ifndef kOfxImageEffectPropInteractiveRenderStatus
#define kOfxImageEffectPropInteractiveRenderStatus "OfxImageEffectPropInteractiveRenderStatus"
#endif
#ifndef kOfxImageEffectPropFrameStep
#define kOfxImageEffectPropFrameStep "OfxImageEffectPropFrameStep"
#endif
#ifndef kOfxImageEffectPropUnmappedFrameRange
#define kOfxImageEffectPropUnmappedFrameRange "OfxImageEffectPropUnmappedFrameRange"
#endif
#ifndef kOfxImageEffectPropUnmappedFrameRate
#define kOfxImageEffectPropUnmappedFrameRate "OfxImageEffectPropUnmappedFrameRate"
#endif
#ifndef kOfxImageEffectHostPropNativeOrigin
#define kOfxImageEffectHostPropNativeOrigin "OfxImageEffectHostPropNativeOrigin"
#endif
#ifndef kOfxImageEffectHostPropNativeOriginBottomLeft
#define kOfxImageEffectHostPropNativeOriginBottomLeft "kOfxImageEffectHostPropNativeOriginBottomLeft"
#endif
#ifndef kOfxImageEffectPluginPropOverlayInteractV1
#define kOfxImageEffectPluginPropOverlayInteractV1 "OfxImageEffectPluginPropOverlayInteractV1"
#endif
#ifndef kOfxImageEffectPropClipPreferencesSlaveParam
#define kOfxImageEffectPropClipPreferencesSlaveParam "OfxImageEffectPropClipPreferencesSlaveParam"
#endif
#ifndef kOfxImageClipPropFieldExtraction
#define kOfxImageClipPropFieldExtraction "OfxImageClipPropFieldExtraction"
#endif
#ifndef kOfxParamPropDataPtr
#define kOfxParamPropDataPtr "OfxParamPropDataPtr"
#endif
#ifndef kOfxParamPropInteractV1
#define kOfxParamPropInteractV1 "OfxParamPropInteractV1"
#endif
#ifndef kOfxParamPropInteractSizeAspect
#define kOfxParamPropInteractSizeAspect "OfxParamPropInteractSizeAspect"
#endif
#ifndef kOfxParamPropInteractMinimumSize
#define kOfxParamPropInteractMinimumSize "OfxParamPropInteractMinimumSize"
#endif
#ifndef kOfxParamPropInteractPreferedSize
#define kOfxParamPropInteractPreferedSize "OfxParamPropInteractPreferedSize"
#endif
#ifndef kOfxParamPropIsAutoKeying
#define kOfxParamPropIsAutoKeying "OfxParamPropIsAutoKeying"
#endif
#ifndef kOfxParamPropPluginMayWrite
#define kOfxParamPropPluginMayWrite "OfxParamPropPluginMayWrite"
#endif
#ifndef kOfxParamPropCacheInvalidation
#define kOfxParamPropCacheInvalidation "OfxParamPropCacheInvalidation"
#endif
#ifndef kOfxParamInvalidateValueChange
#define kOfxParamInvalidateValueChange "OfxParamInvalidateValueChange"
#endif
#ifndef kOfxParamPropShowTimeMarker
#define kOfxParamPropShowTimeMarker "OfxParamPropShowTimeMarker"
#endif
#ifndef kOfxParamPropChoiceOrder
#define kOfxParamPropChoiceOrder "OfxParamPropChoiceOrder"
#endif
#ifndef kOfxParamPropCustomInterpCallbackV1
#define kOfxParamPropCustomInterpCallbackV1 "OfxParamPropCustomCallbackV1"
#endif
#ifndef kOfxParamTypeBytes
#define kOfxParamTypeBytes "OfxParamTypeBytes"
#endif
#ifndef kOfxParamTypeParametric
#define kOfxParamTypeParametric "OfxParamTypeParametric"
#endif

namespace mvrun {
namespace detail {

constexpr std::uint32_t kObjectMagic = 0x4d56524eu;  // live runner object

enum class Kind : std::uint32_t { Effect = 1, ParamSet, Param, Clip, ImageMemory, Mutex };

// Common head of every object handed out as an opaque OFX handle, so a handle can be
// checked before use (kOfxStatErrBadHandle for anything else).
struct Object {
  explicit Object(Kind k) : kind(k) {}
  ~Object() { magic = 0; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  std::uint32_t magic = kObjectMagic;
  Kind kind;
};

template <class T>
T* objectFrom(const void* h, Kind k) {
  if (!h) return nullptr;
  auto* o = static_cast<Object*>(const_cast<void*>(h));
  if (o->magic != kObjectMagic || o->kind != k) return nullptr;
  return static_cast<T*>(o);
}

struct EffectObj;

// How a parameter type stores its value.
enum class ValueKind { None, Int, Double, String };
struct ParamTypeInfo {
  ValueKind kind = ValueKind::None;
  int dim = 0;
  bool known = false;
  bool supported = false;
};
ParamTypeInfo paramTypeInfo(const std::string& type);

using Vec4 = std::array<double, 4>;

struct ParamObj : Object {
  ParamObj() : Object(Kind::Param) {}
  std::string name;
  std::string type;
  ParamTypeInfo info;
  PropertySet props;
  EffectObj* effect = nullptr;
  // Instance state, guarded by the instance's values mutex.
  Vec4 value{0, 0, 0, 0};
  std::string text;
  std::map<double, Vec4> keys;
  std::string out;  // what the last string get returned
  bool keyable() const;
  Vec4 valueAt(double t) const;
};

// Throw Error (kOfxStatErrValue) naming the parameter's type and the one wanted:
// always, or unless the parameter is of one of the given types.
[[noreturn]] void wrongType(const ParamObj& p, const char* wanted);
void requireType(const ParamObj& p, std::initializer_list<const char*> types, const char* wanted);

struct ParamSetObj : Object {
  ParamSetObj() : Object(Kind::ParamSet) {}
  EffectObj* effect = nullptr;
  std::vector<std::unique_ptr<ParamObj>> list;
  std::map<std::string, ParamObj*, std::less<>> byName;
  ParamObj* find(std::string_view name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  }
};

struct ClipObj : Object {
  ClipObj() : Object(Kind::Clip) {}
  std::string name;
  PropertySet props;
  EffectObj* effect = nullptr;
  Image* image = nullptr;
  bool hasRod = false;
  OfxRectD rod{0, 0, 0, 0};
  int fetches = 0;
};

struct InstanceImpl;

// What the suites see during one render call, on the thread that made it and on the
// pool threads running its tasks: its time, its render scale and its own images, in
// place of the instance-wide ones, so that several renders of one instance can run at
// once as hosts do.
struct RenderContext {
  const InstanceImpl* instance = nullptr;
  double time = 0;
  OfxPointD scale{1, 1};
  const std::vector<std::pair<std::string, Image*>>* images = nullptr;  // by clip name
};
// The render running on this thread, or null; set for the length of a render call
// and of each pool task it starts.
const RenderContext* currentRender();
void setCurrentRender(const RenderContext* render);

struct EffectObj : Object {
  EffectObj() : Object(Kind::Effect) {}
  Plugin::Impl* plugin = nullptr;
  InstanceImpl* instance = nullptr;  // null for descriptors
  std::string context;
  PropertySet props;
  ParamSetObj params;
  std::vector<std::unique_ptr<ClipObj>> clips;
  ClipObj* findClip(std::string_view name) const {
    for (auto& c : clips)
      if (c->name == name) return c.get();
    return nullptr;
  }
};

struct ImageMemoryObj : Object {
  ImageMemoryObj() : Object(Kind::ImageMemory) {}
  void* data = nullptr;
  int locks = 0;
};

// Default property sets, as the standard describes them.
void defineHostProps(PropertySet& p, const LoadOptions& o);
void defineEffectDescriptorProps(PropertySet& p, const std::string& identifier, unsigned major, unsigned minor,
                                 const std::string& bundlePath);
void defineClipDescriptorProps(PropertySet& p, const std::string& name);
// False for an unknown type.
bool defineParamDescriptorProps(PropertySet& p, const std::string& type, const std::string& name);
// An instance's own properties over its context descriptor's, those of each clip over
// the clip descriptor's, and the arguments of the render and sequence actions.
void defineInstanceProps(PropertySet& p, const std::string& context, const InstanceOptions& o);
void defineClipInstanceProps(PropertySet& p, const InstanceOptions& o);
void defineRenderArgs(PropertySet& r);
void defineSequenceArgs(PropertySet& s);

// fetchSuite for OfxHost, and the registry that maps a host property set to its plug-in.
const void* fetchSuite(OfxPropertySetHandle host, const char* suiteName, int suiteVersion);
// The OfxHost handed to setHost and its property set. A plug-in keeps the last host it
// was given, possibly past the Plugin that gave it (two loads of one binary overlap), so
// host blocks live until the process ends; a retired one no longer names a plug-in.
struct HostBlock {
  OfxHost host{};
  PropertySet props;
  Plugin::Impl* plugin = nullptr;
  bool multiThreadSuite = true;
  bool messageSuiteV2 = true;
};
HostBlock* createHost(Plugin::Impl* plugin, const LoadOptions& options);
void retireHost(HostBlock* host);
// The plug-in of the most recent host block still in use, for messages posted with no
// effect handle; null when there is none.
Plugin::Impl* lastHostPlugin();
// Images fetched through clipGetImage and not yet released, per instance.
int outstandingImagesOf(const InstanceImpl* instance);
void releaseImagesOf(const InstanceImpl* instance);
const OfxImageEffectSuiteV1* effectSuite();
const OfxParameterSuiteV1* paramSuite();
const OfxMemorySuiteV1* memSuite();
// The message suite's table, which serves versions 1 and 2.
const void* messageSuite();

// The multi-thread suite's process-wide state.
void setThreadCPUs(unsigned n);
unsigned threadCPUs();
std::vector<unsigned> threadRequestLog();
void clearThreadRequestLog();
const OfxMultiThreadSuiteV1* threadSuite();

}  // namespace detail

struct Plugin::Impl {
  Plugin* owner = nullptr;
  LoadOptions options;
  std::string binaryPath;
  std::string bundlePath;
  void* library = nullptr;
  OfxPlugin* record = nullptr;
  detail::HostBlock* host = nullptr;
  bool loaded = false;
  std::unique_ptr<detail::EffectObj> descriptor;
  std::map<std::string, std::unique_ptr<detail::EffectObj>> contexts;
  std::set<detail::InstanceImpl*> instances;

  mutable std::mutex mutex;  // messages, suites, exceptions
  std::vector<Message> messages;
  std::vector<std::string> fetched;
  int escaped = 0;

  OfxStatus call(const char* action, const void* handle, PropertySet* in, PropertySet* out);
  const detail::EffectObj& contextDescriptor(const std::string& context) const;
  void recordMessage(Message m);
};

namespace detail {

struct InstanceImpl {
  Plugin::Impl* plugin = nullptr;
  Instance* owner = nullptr;
  EffectObj effect;
  OfxStatus destroyStatus = kOfxStatOK;
  bool destroyed = false;

  mutable std::mutex valuesMutex;  // parameter values and keys
  OfxPointD projectSize{1920, 1080};

  // The time and render scale the suites use: those of the render running on the
  // calling thread, else the instance's current ones (the last action's).
  double timeNow() const;
  OfxPointD scaleNow() const;
  void setTime(double t);
  void setScale(OfxPointD scale);
  // The image a clip hands out: the running render's own, else the clip's.
  Image* imageOf(const ClipObj& clip) const;

  std::atomic<int> actionDepth{0};      // plug-in actions in progress, on any thread
  std::atomic<int> pluginEditDepth{0};  // plug-in edit events in progress
  PluginEditEvents editMode = PluginEditEvents::Synchronous;
  std::mutex eventsMutex;  // changes, pluginSets, deferred and flushing
  std::vector<ChangeEvent> changes;
  std::vector<std::string> pluginSets;
  std::vector<std::pair<std::string, double>> deferred;
  bool flushing = false;

  std::function<bool()> abortCallback;
  std::atomic<long> abortPolls{0};

  mutable std::mutex persistentMutex;
  bool hasPersistent = false;
  Message persistent;

  // The arguments' definitions; each render and sequence action fills its own copy.
  PropertySet renderArgs;
  PropertySet sequenceArgs;

  OfxStatus call(const char* action, PropertySet* in, PropertySet* out);
  OfxStatus deliverChange(const std::string& objectType, const std::string& name, const char* reason,
                          const EventArgs& ev, int depth);
  void pluginEdited(ParamObj* p);  // reports a set made by the plug-in
  void flushDeferred();
  ClipObj& clip(const std::string& name);
  const ClipObj& clip(const std::string& name) const;
  ParamObj& param(const std::string& name);
  const ParamObj& param(const std::string& name) const;

 private:
  mutable std::mutex nowMutex;  // currentTime and currentScale
  double currentTime = 0;
  OfxPointD currentScale{1, 1};
};

}  // namespace detail

struct Instance::Impl : detail::InstanceImpl {};

}  // namespace mvrun

#endif

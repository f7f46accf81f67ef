// mvrun: a small OFX image-effect host. It loads a plug-in binary, describes it,
// creates instances, keeps their parameter values, delivers instance-changed events
// and renders float RGBA images through the plug-in, exactly as a host does. The
// integration tests, the benchmarks and the mv-run command line are built on it.
//
// Typical use:
//   mvrun::Plugin plugin;                        // loads MV_BUNDLE_BINARY_PATH, Filter context
//   auto fx = plugin.createInstance();
//   fx->setDouble("exposure", 1.0);              // no event
//   fx->userSetChoiceLabel("palette", "B&W");    // a user edit: value, then the change events
//   mvrun::Image src({0, 0, 64, 32}), dst({0, 0, 64, 32});
//   fx->setImage("Source", &src);
//   fx->setImage("Output", &dst);
//   OfxStatus st = fx->render(mvrun::RenderArgs::full(dst.bounds()));
//   for (auto& m : plugin.messages()) ...
//
// Failures of loading, describing and instance creation throw mvrun::Error (with the
// plug-in's status); actions the tests drive (render, events) return the status.
// Nothing thrown ever crosses the C boundary into the plug-in.
#ifndef MV_RUNNER_H
#define MV_RUNNER_H

#include "core/large_buffer.h"
#include "ofx_abi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvrun {

// ---- statuses and errors ------------------------------------------------------------
// The symbolic name of a status ("kOfxStatErrValue"), or the number for others.
std::string statusName(OfxStatus status);
// True for kOfxStatOK and kOfxStatReplyDefault (an action the plug-in left to the host).
inline bool succeeded(OfxStatus s) { return s == kOfxStatOK || s == kOfxStatReplyDefault; }

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, OfxStatus status = kOfxStatFailed)
      : std::runtime_error(what), status_(status) {}
  OfxStatus status() const { return status_; }

 private:
  OfxStatus status_;
};

// ---- properties ------------------------------------------------------------------------
enum class PropType { String, Int, Double, Pointer };
const char* propTypeName(PropType t);

// A typed property store: each property has one type and N values. The address of a
// PropertySet is the OfxPropertySetHandle the plug-in sees. Host code defines the
// properties (with their defaults); the plug-in reads and writes them through the
// property suite. A "closed" set (the default) refuses writes to properties it does not
// hold with kOfxStatErrUnknown, as a host that knows the standard property sets does.
class PropertySet {
 public:
  PropertySet();
  PropertySet(const PropertySet& other);
  PropertySet& operator=(const PropertySet& other);
  ~PropertySet();

  OfxPropertySetHandle handle() const { return reinterpret_cast<OfxPropertySetHandle>(const_cast<PropertySet*>(this)); }
  // The set behind a handle, or null when the handle is not a live PropertySet.
  static PropertySet* fromHandle(OfxPropertySetHandle h);

  // Defines (or redefines) a property with its default values. A fixed-dimension
  // property keeps exactly that many values; a variable one (fixed = false) grows when
  // the plug-in sets the next index, as choice options and supported contexts do.
  void defineString(const char* name, std::vector<std::string> defaults, bool fixed = true);
  void defineInt(const char* name, std::vector<int> defaults, bool fixed = true);
  void defineDouble(const char* name, std::vector<double> defaults, bool fixed = true);
  void definePointer(const char* name, std::vector<void*> defaults, bool fixed = true);
  void remove(std::string_view name);
  // Lets writes of unknown properties create them (variable dimension, the written type).
  void setOpen(bool open) { open_ = open; }
  bool isOpen() const { return open_; }

  // Reading (throws Error when the property is missing, of another type or the index is bad).
  bool has(std::string_view name) const;
  PropType type(std::string_view name) const;
  int dimension(std::string_view name) const;
  bool isFixedDimension(std::string_view name) const;
  std::string getString(std::string_view name, int index = 0) const;
  int getInt(std::string_view name, int index = 0) const;
  double getDouble(std::string_view name, int index = 0) const;
  void* getPointer(std::string_view name, int index = 0) const;
  std::vector<std::string> getStrings(std::string_view name) const;
  std::vector<int> getInts(std::string_view name) const;
  std::vector<double> getDoubles(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted

  // Host-side writes with the suite's rules (the property must exist unless the set is
  // open); throw Error with the suite's status on failure.
  void setString(const char* name, const std::string& v, int index = 0);
  void setInt(const char* name, int v, int index = 0);
  void setDouble(const char* name, double v, int index = 0);
  void setPointer(const char* name, void* v, int index = 0);
  void setStrings(const char* name, const std::vector<std::string>& v);
  void setInts(const char* name, const std::vector<int>& v);
  void setDoubles(const char* name, const std::vector<double>& v);
  // Copies every property of other into this set (defining those it lacks).
  void merge(const PropertySet& other);

  // The property suite's operations, with the standard statuses: kOfxStatErrUnknown for
  // a missing property, kOfxStatErrBadIndex for an index outside the values,
  // kOfxStatErrValue for a type mismatch. Strings returned by getString point into the
  // store and stay valid until that value changes.
  OfxStatus suiteSetString(const char* name, int index, const char* v);
  OfxStatus suiteSetInt(const char* name, int index, int v);
  OfxStatus suiteSetDouble(const char* name, int index, double v);
  OfxStatus suiteSetPointer(const char* name, int index, void* v);
  OfxStatus suiteSetStringN(const char* name, int count, const char* const* v);
  OfxStatus suiteSetIntN(const char* name, int count, const int* v);
  OfxStatus suiteSetDoubleN(const char* name, int count, const double* v);
  OfxStatus suiteSetPointerN(const char* name, int count, void* const* v);
  OfxStatus suiteGetString(const char* name, int index, char** v);
  OfxStatus suiteGetInt(const char* name, int index, int* v) const;
  OfxStatus suiteGetDouble(const char* name, int index, double* v) const;
  OfxStatus suiteGetPointer(const char* name, int index, void** v) const;
  OfxStatus suiteGetStringN(const char* name, int count, char** v);
  OfxStatus suiteGetIntN(const char* name, int count, int* v) const;
  OfxStatus suiteGetDoubleN(const char* name, int count, double* v) const;
  OfxStatus suiteGetPointerN(const char* name, int count, void** v) const;
  OfxStatus suiteReset(const char* name);
  OfxStatus suiteGetDimension(const char* name, int* count) const;

  struct Values {
    std::vector<std::string> s;
    std::vector<int> i;
    std::vector<double> d;
    std::vector<void*> p;
  };
  struct Property {
    PropType type = PropType::Int;
    bool fixed = true;
    Values values;
    Values defaults;
    int size() const;
  };

 private:
  template <class T>
  void define(const char* name, PropType t, std::vector<T> defaults, bool fixed);
  template <class T>
  OfxStatus setOne(const char* name, int index, PropType t, const T& v);
  template <class T>
  OfxStatus setMany(const char* name, int count, PropType t, const T* v);
  Property* find(std::string_view name);
  const Property* find(std::string_view name) const;
  const Property& existing(std::string_view name) const;  // throws when missing
  const Property& need(std::string_view name, PropType t, int index) const;
  Property* findForWrite(const char* name, PropType t);

  std::uint32_t magic_;
  bool open_ = false;
  std::map<std::string, Property, std::less<>> props_;
};

// ---- images -----------------------------------------------------------------------------
// A 32-bit float RGBA image in OFX pixel coordinates (origin at the bottom left). The
// buffer is either owned (zero-filled at construction) or borrowed (wrap). Row bytes may
// exceed 16 x width (padding) or be negative (rows stored top row first); data() is
// always the address of pixel (x1, y1), as kOfxImagePropData is.
class Image {
 public:
  Image() = default;
  explicit Image(OfxRectI bounds, int rowBytes = 0);
  static Image wrap(void* data, OfxRectI bounds, int rowBytes);

  OfxRectI bounds() const { return bounds_; }
  int width() const { return bounds_.x2 - bounds_.x1; }
  int height() const { return bounds_.y2 - bounds_.y1; }
  int rowBytes() const { return rowBytes_; }
  void* data() const;
  // Pixel (x, y), or null outside the bounds.
  float* pixel(int x, int y);
  const float* pixel(int x, int y) const;
  void fill(float r, float g, float b, float a);

  // What the image's property set reports; tests change these to provoke mismatches.
  std::string pixelDepth = kOfxBitDepthFloat;
  std::string components = kOfxImageComponentRGBA;
  std::string premultiplication = kOfxImagePreMultiplied;
  double pixelAspectRatio = 1.0;
  // When set, kOfxImagePropData hands out this instead of the pixels' address: the
  // image's GPU buffer in a GPU render (a cl_mem in the OpenCL mode).
  void* deviceData = nullptr;

 private:
  OfxRectI bounds_{0, 0, 0, 0};
  int rowBytes_ = 0;
  // Frames take whole huge pages where the system offers them: a fresh 1920 x 1080
  // buffer then costs 17 page faults instead of 8,100.
  std::vector<float, mv::LargeBufferAllocator<float>> storage_;
  void* external_ = nullptr;
  std::ptrdiff_t originOffset_ = 0;  // bytes from the buffer start to pixel (x1, y1)
};

// Reading and writing image files is in image_io.h, a library of its own.

class Instance;

// ---- what the host shows tests ---------------------------------------------------------------
struct ClipInfo {
  std::string name;
  const PropertySet* props;
};
struct ParamInfo {
  std::string name;
  std::string type;  // kOfxParamType*
  const PropertySet* props;
};

struct Message {
  const void* handle = nullptr;  // the handle the plug-in passed (may be null)
  Instance* instance = nullptr;  // the instance it belongs to, if any
  std::string type;              // kOfxMessage*
  std::string id;
  std::string text;         // formatted
  bool persistent = false;  // posted through setPersistentMessage
};

struct ChangeEvent {
  std::string type;  // kOfxTypeParameter or kOfxTypeClip
  std::string name;
  std::string reason;  // kOfxChange*
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxStatus status = kOfxStatOK;  // what kOfxActionInstanceChanged returned
  int depth = 0;                  // 0 for events from the test side, 1+ for nested plug-in edits
};

struct EventArgs {
  double time = 0;
  OfxPointD renderScale{1, 1};
};

// How a value set by the plug-in itself is reported back to it.
enum class PluginEditEvents {
  Synchronous,  // inside the set call: begin / instance changed (kOfxChangePluginEdited) / end
  Deferred,     // the same events, after the outermost action the set happened in returns
  Off           // not reported
};

struct RenderArgs {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxRectI window{0, 0, 0, 0};
  const char* field = kOfxImageFieldNone;
  bool sequentialRenderStatus = false;
  bool interactiveRenderStatus = true;
  bool renderQualityDraft = false;
  // The GPU extension's arguments; gpuArgs = false leaves all of them out of the
  // action's arguments, as a host without GPU rendering does.
  bool gpuArgs = true;
  bool openCLEnabled = false;
  bool cudaEnabled = false;
  bool metalEnabled = false;
  void* openCLCommandQueue = nullptr;
  void* cudaStream = nullptr;
  void* metalCommandQueue = nullptr;
  // Wrap the render in begin / end sequence render.
  bool sequence = false;
  // Images for this render only, by clip name, in place of those set with setImage:
  // a host rendering several frames of one instance at once gives each its own.
  std::vector<std::pair<std::string, Image*>> images;
  // The frame range begin / end sequence render report; an empty range (min > max)
  // reports {time, time}.
  OfxRangeD frameRange{1, 0};

  static RenderArgs full(OfxRectI window, double time = 0) {
    RenderArgs a;
    a.window = window;
    a.time = time;
    return a;
  }
};

struct LoadOptions {
#ifdef MV_BUNDLE_BINARY_PATH
  std::string binaryPath = MV_BUNDLE_BINARY_PATH;
#else
  std::string binaryPath;
#endif
  std::string context = kOfxImageEffectContextFilter;  // described at load
  std::string pluginId;                                // empty: the first image-effect plug-in in the binary
  bool multiThreadSuite = true;                        // false: fetchSuite offers no multi-thread suite
  bool messageSuiteV2 = true;                          // false: only version 1 of the message suite
  unsigned numCPUs = 0;                                // reported CPU count; 0 leaves the current setting
  bool strictProperties = true;                        // false: writes of unknown properties create them
  // The host descriptor's GPU support ("true"/"false" strings).
  bool metalRenderSupported = false;
  bool openCLRenderSupported = false;
  bool cudaRenderSupported = false;
  OfxStatus questionReply = kOfxStatReplyYes;  // what a kOfxMessageQuestion returns
  bool unloadLibrary = true;                   // dlclose at destruction
  // Describe the same effect descriptor twice, as a host with a warm plug-in cache does.
  bool describeTwice = false;
  // A parameter that instances cannot fetch (paramGetHandle fails), as with a project
  // saved by another version of the plug-in.
  std::string refuseInstanceParam;
};

struct InstanceOptions {
  std::string context;  // empty: the context described at load
  OfxPointD projectSize{1920, 1080};
  double frameRate = 24;
  double duration = 1;
  bool interactive = true;
};

// ---- the plug-in ---------------------------------------------------------------------------
// Loading the same binary twice gives one library: the plug-in's global state (its last
// host, its caches) is shared by both Plugin objects.
class Plugin {
 public:
  // dlopen, OfxGetNumberOfPlugins / OfxGetPlugin, API check, setHost, load, describe,
  // describe in the chosen context. Throws Error naming the step that failed.
  explicit Plugin(const LoadOptions& options = LoadOptions());
  // Destroys live instances, then unload and dlclose.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& binaryPath() const;
  const std::string& bundlePath() const;
  std::string identifier() const;
  unsigned versionMajor() const;
  unsigned versionMinor() const;
  const std::string& defaultContext() const;

  PropertySet& hostProperties();
  // The effect descriptor as the plug-in left it after describe.
  const PropertySet& effectProperties() const;
  // Describes one more context (no-op if already described). Throws Error.
  void describeInContext(const std::string& context);
  // The descriptor of a described context (empty: the default context).
  const PropertySet& contextProperties(const std::string& context = "") const;
  // Clip and parameter descriptors in definition order.
  std::vector<ClipInfo> clips(const std::string& context = "") const;
  std::vector<ParamInfo> params(const std::string& context = "") const;
  bool hasParam(const std::string& name, const std::string& context = "") const;
  ParamInfo param(const std::string& name, const std::string& context = "") const;  // throws

  // kOfxActionCreateInstance; throws Error with the plug-in's status on failure.
  std::unique_ptr<Instance> createInstance(const InstanceOptions& options = InstanceOptions());

  // Messages posted through the message suite, in order (thread-safe).
  std::vector<Message> messages() const;
  void clearMessages();
  // The suites the plug-in asked for ("OfxPropertySuite v1 offered").
  std::vector<std::string> fetchedSuites() const;
  // Exceptions that escaped the plug-in's main entry (each turned into kOfxStatErrFatal).
  int escapedExceptions() const;
  // Calls the plug-in's main entry directly.
  OfxStatus callAction(const char* action, const void* handle, PropertySet* inArgs, PropertySet* outArgs);

  // The multi-thread suite is process-wide (its calls carry no handle): these set and
  // read its reported CPU count and the thread counts requested through multiThread.
  static void setNumCPUs(unsigned n);
  static unsigned numCPUs();
  static std::vector<unsigned> threadRequests();
  static void clearThreadRequests();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- an effect instance --------------------------------------------------------------------
class Instance {
 public:
  ~Instance();  // kOfxActionDestroyInstance (unless the plug-in was destroyed first)
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  OfxImageEffectHandle handle() const;
  PropertySet& properties();
  const std::string& context() const;
  Plugin& plugin();
  // The destroy action's status (when the instance is destroyed explicitly).
  OfxStatus destroy();

  // The host's current time: paramGetValue reads animated values here, and a plain
  // paramSetValue of an animated parameter sets a key here. Actions with a time move it.
  void setTime(double t);
  double time() const;

  // ---- parameters (throw Error for an unknown name or a type that does not fit)
  bool hasParam(const std::string& name) const;
  std::vector<std::string> paramNames() const;  // definition order
  std::string paramType(const std::string& name) const;
  PropertySet& paramProperties(const std::string& name);
  bool isEnabled(const std::string& name) const;
  bool isSecret(const std::string& name) const;

  // Setting without any event.
  void setDouble(const std::string& name, double v);
  void setDoubleAt(const std::string& name, double time, double v);  // a key
  void setInt(const std::string& name, int v);                       // integer, choice or boolean
  void setBool(const std::string& name, bool v);
  void setChoice(const std::string& name, int index);
  void setChoiceLabel(const std::string& name, const std::string& label);
  void setString(const std::string& name, const std::string& v);
  void setRGB(const std::string& name, double r, double g, double b);
  void setValues(const std::string& name, const std::vector<double>& v);  // any numeric type
  // A key of any numeric type that animates (an Error for one that does not).
  void setValuesAt(const std::string& name, double time, const std::vector<double>& v);
  // Text as the command line takes it: double, int, boolean (0/1/true/false), choice
  // (option label, else index), string, and comma-separated components ("r,g,b").
  void setText(const std::string& name, const std::string& text);
  void deleteKeys(const std::string& name);
  int numKeys(const std::string& name) const;

  // Reading (at the current time unless a time is given).
  double getDouble(const std::string& name) const;
  double getDoubleAt(const std::string& name, double time) const;
  int getInt(const std::string& name) const;  // integer, choice or boolean
  bool getBool(const std::string& name) const;
  int getChoice(const std::string& name) const;
  std::string getChoiceLabel(const std::string& name) const;
  std::vector<std::string> choiceOptions(const std::string& name) const;
  std::string getString(const std::string& name) const;
  OfxRGBColourD getRGB(const std::string& name) const;
  OfxRGBColourD getRGBAt(const std::string& name, double time) const;
  std::vector<double> getValues(const std::string& name) const;
  std::vector<double> getValuesAt(const std::string& name, double time) const;

  // ---- events: each sets the value (no event), then delivers begin instance changed,
  // instance changed (kOfxPropType kOfxTypeParameter, kOfxPropName, kOfxChangeUserEdited,
  // time, render scale) and end instance changed. Returns the first failing status.
  OfxStatus userEdit(const std::string& name, const EventArgs& ev = EventArgs());
  OfxStatus userSetDouble(const std::string& name, double v, const EventArgs& ev = EventArgs());
  OfxStatus userSetInt(const std::string& name, int v, const EventArgs& ev = EventArgs());
  OfxStatus userSetBool(const std::string& name, bool v, const EventArgs& ev = EventArgs());
  OfxStatus userSetChoice(const std::string& name, int index, const EventArgs& ev = EventArgs());
  OfxStatus userSetChoiceLabel(const std::string& name, const std::string& label, const EventArgs& ev = EventArgs());
  OfxStatus userSetString(const std::string& name, const std::string& v, const EventArgs& ev = EventArgs());
  OfxStatus userSetRGB(const std::string& name, double r, double g, double b, const EventArgs& ev = EventArgs());
  OfxStatus userSetText(const std::string& name, const std::string& text, const EventArgs& ev = EventArgs());
  OfxStatus pressButton(const std::string& name, const EventArgs& ev = EventArgs());
  // Any reason (kOfxChangeTime, ...) and object type (kOfxTypeClip for a clip change).
  OfxStatus sendChanged(const std::string& name, const char* reason, const EventArgs& ev = EventArgs(),
                        const char* objectType = kOfxTypeParameter);

  void setPluginEditEvents(PluginEditEvents mode);
  PluginEditEvents pluginEditEvents() const;
  // Every instance-changed event delivered, in order (test side and plug-in edits).
  const std::vector<ChangeEvent>& changes() const;
  // Names of the parameters the plug-in set through the parameter suite, in order.
  const std::vector<std::string>& pluginSets() const;
  void clearChanges();

  // ---- clips and images. Images are borrowed: they must outlive the renders.
  void setImage(const std::string& clip, Image* image);  // null: clipGetImage fails
  void setClipFormat(const std::string& clip, const std::string& pixelDepth, const std::string& components);
  // In canonical coordinates. Without one, the region is the bound image's bounds
  // divided by the current render scale (or the project extent without an image).
  void setRegionOfDefinition(const std::string& clip, OfxRectD rod);
  void clearRegionOfDefinition(const std::string& clip);
  PropertySet& clipProperties(const std::string& clip);
  int imageFetches(const std::string& clip) const;  // clipGetImage calls that succeeded
  int outstandingImages() const;                    // fetched and not yet released

  // ---- rendering. Renders of one instance may run at once on several threads, as
  // hosts do: each has its own arguments, and the suites answer it with its time, its
  // render scale and its images (RenderArgs::images). Set values and images between
  // renders, not while they run.
  OfxStatus render(const RenderArgs& args);
  OfxStatus beginSequenceRender(const RenderArgs& args);
  OfxStatus endSequenceRender(const RenderArgs& args);

  // ---- abort: false unless a callback is installed; the callback runs on the render's
  // threads and must be thread-safe. Install it while no render runs.
  void setAbortCallback(std::function<bool()> callback);
  long abortPolls() const;

  // The persistent message set through setPersistentMessage and not cleared, if any.
  bool hasPersistentMessage() const;
  Message persistentMessage() const;

  // Calls any action with this instance's handle.
  OfxStatus callAction(const char* action, PropertySet* inArgs = nullptr, PropertySet* outArgs = nullptr);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Plugin;
  explicit Instance(std::unique_ptr<Impl> impl);
  void storeValues(const std::string& name, const double* time, const std::vector<double>& v);
  std::unique_ptr<Impl> impl_;
};

// ---- the OpenCL render mode -----------------------------------------------------------------
// A context and an in-order command queue on the first device of the first OpenCL
// platform. In this mode the host hands the plug-in the queue and cl_mem buffers of
// packed RGBA floats, as the OFX GPU render extension defines, and reads the output
// back once the plug-in's work on the queue is done.
class OpenCLDevice {
 public:
  // Throws Error when there is no OpenCL platform or device.
  OpenCLDevice();
  ~OpenCLDevice();
  OpenCLDevice(const OpenCLDevice&) = delete;
  OpenCLDevice& operator=(const OpenCLDevice&) = delete;

  std::string name() const;  // "platform / device"
  void* queue() const;       // the cl_command_queue

  // Buffers (cl_mem) on the device; each throws Error on failure.
  void* upload(const Image& image);  // the image's pixels; its rows must be packed
  void* allocate(std::size_t bytes);
  void download(void* buffer, Image& image);  // waits for the queue, then reads
  void release(void* buffer);
  // Waits until everything enqueued on the queue has run.
  void finish();

  // Renders with OpenCL enabled: src and dst (bound to the instance's clips by the
  // caller) go up as buffers, the plug-in runs on the queue, and on success the
  // output comes back into dst. Throws Error when the plug-in has not declared
  // OpenCL render support.
  OfxStatus render(Instance& fx, Image& src, Image& dst, RenderArgs args);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- the host's suites, for tests that call them directly ------------------------------
const OfxPropertySuiteV1* propertySuite();
const OfxParameterSuiteV1* parameterSuite();
const OfxImageEffectSuiteV1* imageEffectSuite();
const OfxMultiThreadSuiteV1* multiThreadSuite();
const OfxMemorySuiteV1* memorySuite();

}  // namespace mvrun

#endif

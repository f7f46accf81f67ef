// Our C++ layer over the OFX C ABI: the OFX:: classes the plug-in code uses.
// Descriptors wrap a property set handed to us by the host in describe actions;
// instances wrap handles fetched in instance actions. Every failing suite call
// throws OFX::Exception::Suite carrying the host's status; the action dispatch
// turns any exception into a status for the host.
#ifndef MV_OFXS_SUPPORT_H
#define MV_OFXS_SUPPORT_H

#include "ofx_abi.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace OFX {

// ---- errors ----------------------------------------------------------------------
namespace Exception {
struct Suite : std::exception {
  explicit Suite(OfxStatus s) : status(s) {}
  const char* what() const noexcept override { return "OFX suite status"; }
  OfxStatus status;
};
struct PropertyUnknownToHost : std::exception {
  const char* what() const noexcept override { return "property unknown to host"; }
};
}  // namespace Exception
[[noreturn]] void throwSuiteStatusException(OfxStatus status);

// ---- enums -----------------------------------------------------------------------
enum ContextEnum {
  eContextNone,
  eContextGenerator,
  eContextFilter,
  eContextTransition,
  eContextPaint,
  eContextGeneral,
  eContextRetimer
};
enum BitDepthEnum { eBitDepthNone, eBitDepthUByte, eBitDepthUShort, eBitDepthHalf, eBitDepthFloat, eBitDepthCustom };
enum PixelComponentEnum {
  ePixelComponentNone,
  ePixelComponentRGBA,
  ePixelComponentRGB,
  ePixelComponentAlpha,
  ePixelComponentCustom
};
enum RenderSafetyEnum { eRenderUnsafe, eRenderInstanceSafe, eRenderFullySafe };
enum InstanceChangeReason { eChangeUserEdit, eChangePluginEdit, eChangeTime };
enum FieldEnum { eFieldNone, eFieldBoth, eFieldLower, eFieldUpper };
enum DoubleTypeEnum { eDoubleTypePlain, eDoubleTypeAngle, eDoubleTypeScale, eDoubleTypeTime, eDoubleTypeAbsoluteTime };
enum StringTypeEnum {
  eStringTypeSingleLine,
  eStringTypeMultiLine,
  eStringTypeFilePath,
  eStringTypeDirectoryPath,
  eStringTypeLabel
};
namespace Message {
enum MessageTypeEnum { eMessageFatal, eMessageError, eMessageWarning, eMessageMessage, eMessageLog, eMessageQuestion };
enum MessageReplyEnum { eMessageReplyOK, eMessageReplyYes, eMessageReplyNo, eMessageReplyFailed };
}  // namespace Message

// ---- properties --------------------------------------------------------------------
// Thin typed access to one property set through the host's property suite.
class PropertySet {
 public:
  explicit PropertySet(OfxPropertySetHandle h = nullptr) : _h(h) {}
  OfxPropertySetHandle handle() const { return _h; }
  void setString(const char* name, const std::string& v, int index = 0);
  void setInt(const char* name, int v, int index = 0);
  void setDouble(const char* name, double v, int index = 0);
  void setPointer(const char* name, void* v, int index = 0);
  // Sets a variable-length list whole: the values already there (a descriptor the
  // host describes again) are reset first, so the list is exactly these values.
  void setStrings(const char* name, const std::vector<std::string>& values);
  std::string getString(const char* name, int index = 0) const;
  int getInt(const char* name, int index = 0) const;
  double getDouble(const char* name, int index = 0) const;
  void* getPointer(const char* name, int index = 0) const;
  int getDimension(const char* name) const;
  // As the getters, but a missing property (or any failure) yields the fallback.
  int getIntOr(const char* name, int fallback, int index = 0) const;
  double getDoubleOr(const char* name, double fallback, int index = 0) const;
  std::string getStringOr(const char* name, const std::string& fallback, int index = 0) const;
  void* getPointerOr(const char* name, void* fallback, int index = 0) const;

 private:
  OfxPropertySetHandle _h;
};

// ---- parameter descriptors ------------------------------------------------------------
class GroupParamDescriptor;
class ParamDescriptor {
 public:
  ParamDescriptor(const std::string& name, OfxPropertySetHandle props) : _name(name), _props(props) {}
  virtual ~ParamDescriptor() = default;
  const std::string& getName() const { return _name; }
  PropertySet& getPropertySet() { return _props; }
  void setLabel(const std::string& label);
  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void setHint(const std::string& hint);
  void setParent(const GroupParamDescriptor& group);
  void setEnabled(bool v);
  void setIsSecret(bool v);
  void setEvaluateOnChange(bool v);
  void setCanUndo(bool v);
  void setIsPersistant(bool v);

 protected:
  std::string _name;
  PropertySet _props;
};
class ValueParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setAnimates(bool v);
};
class DoubleParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(double v);
  void setRange(double min, double max);
  void setDisplayRange(double min, double max);
  void setIncrement(double v);
  void setDigits(int v);
  // Sets kOfxParamPropDoubleType (eDoubleTypePlain: "OfxParamDoubleTypePlain").
  void setDoubleType(DoubleTypeEnum v);
};
class IntParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(int v);
  void setRange(int min, int max);
  void setDisplayRange(int min, int max);
};
class ChoiceParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(int v);
  void appendOption(const std::string& label);
  int getNOptions() const;
};
class BooleanParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(bool v);
};
class StringParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(const std::string& v);
  void setStringType(StringTypeEnum t);
  void setFilePathExists(bool v);
};
class RGBParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(double r, double g, double b);
  void setRange(double rmin, double gmin, double bmin, double rmax, double gmax, double bmax);
  void setDisplayRange(double rmin, double gmin, double bmin, double rmax, double gmax, double bmax);
};
class PushButtonParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
};
class GroupParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setOpen(bool v);
};
class PageParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void addChild(const ParamDescriptor& p);
};

// ---- clip and effect descriptors ---------------------------------------------------------
class ClipDescriptor {
 public:
  ClipDescriptor(const std::string& name, OfxPropertySetHandle props) : _name(name), _props(props) {}
  void setSupportedComponents(const std::vector<PixelComponentEnum>& components);
  void setTemporalClipAccess(bool v);
  void setSupportsTiles(bool v);
  void setIsMask(bool v);
  void setOptional(bool v);
  PropertySet& getPropertySet() { return _props; }

 private:
  std::string _name;
  PropertySet _props;
};

class ImageEffectDescriptor {
 public:
  explicit ImageEffectDescriptor(OfxImageEffectHandle handle);
  ~ImageEffectDescriptor();
  ImageEffectDescriptor(const ImageEffectDescriptor&) = delete;
  ImageEffectDescriptor& operator=(const ImageEffectDescriptor&) = delete;

  void setLabel(const std::string& label);
  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void setPluginGrouping(const std::string& group);
  void setPluginDescription(const std::string& description);
  void setSupportedContexts(const std::vector<ContextEnum>& contexts);
  void setSupportedBitDepths(const std::vector<BitDepthEnum>& depths);
  void setSingleInstance(bool v);
  void setHostFrameThreading(bool v);
  void setSupportsMultiResolution(bool v);
  void setSupportsTiles(bool v);
  void setTemporalClipAccess(bool v);
  void setRenderTwiceAlways(bool v);
  void setSupportsMultipleClipPARs(bool v);
  void setRenderThreadSafety(RenderSafetyEnum v);
  void setSupportsOpenCLRender(bool v);
  void setSupportsCudaRender(bool v);
  void setSupportsMetalRender(bool v);

  ClipDescriptor* defineClip(const std::string& name);
  PageParamDescriptor* definePageParam(const std::string& name);
  GroupParamDescriptor* defineGroupParam(const std::string& name);
  DoubleParamDescriptor* defineDoubleParam(const std::string& name);
  IntParamDescriptor* defineIntParam(const std::string& name);
  ChoiceParamDescriptor* defineChoiceParam(const std::string& name);
  BooleanParamDescriptor* defineBooleanParam(const std::string& name);
  StringParamDescriptor* defineStringParam(const std::string& name);
  RGBParamDescriptor* defineRGBParam(const std::string& name);
  PushButtonParamDescriptor* definePushButtonParam(const std::string& name);

  PropertySet& getPropertySet() { return _props; }

 private:
  template <class T>
  T* defineParam(const std::string& name, const char* type);
  OfxImageEffectHandle _handle;
  PropertySet _props;
  OfxParamSetHandle _paramSet = nullptr;
  std::vector<std::unique_ptr<ParamDescriptor>> _params;
  std::vector<std::unique_ptr<ClipDescriptor>> _clips;
};

// ---- parameter instances -----------------------------------------------------------------
class Param {
 public:
  Param(const std::string& name, OfxParamHandle handle, OfxPropertySetHandle props)
      : _name(name), _handle(handle), _props(props) {}
  virtual ~Param() = default;
  const std::string& getName() const { return _name; }
  OfxParamHandle getHandle() const { return _handle; }
  void setEnabled(bool v);
  bool getIsEnabled() const;
  void setIsSecret(bool v);

 protected:
  std::string _name;
  OfxParamHandle _handle;
  PropertySet _props;
};
class DoubleParam : public Param {
 public:
  using Param::Param;
  void getValue(double& v) const;
  double getValue() const {
    double v;
    getValue(v);
    return v;
  }
  void getValueAtTime(double t, double& v) const;
  double getValueAtTime(double t) const {
    double v;
    getValueAtTime(t, v);
    return v;
  }
  void setValue(double v);
};
class IntParam : public Param {
 public:
  using Param::Param;
  void getValue(int& v) const;
  int getValue() const {
    int v;
    getValue(v);
    return v;
  }
  void getValueAtTime(double t, int& v) const;
  int getValueAtTime(double t) const {
    int v;
    getValueAtTime(t, v);
    return v;
  }
  void setValue(int v);
};
class ChoiceParam : public Param {
 public:
  using Param::Param;
  void getValue(int& v) const;
  int getValue() const {
    int v;
    getValue(v);
    return v;
  }
  void getValueAtTime(double t, int& v) const;
  int getValueAtTime(double t) const {
    int v;
    getValueAtTime(t, v);
    return v;
  }
  void setValue(int v);
  int getNOptions() const;
};
class BooleanParam : public Param {
 public:
  using Param::Param;
  void getValue(bool& v) const;
  bool getValue() const {
    bool v;
    getValue(v);
    return v;
  }
  void getValueAtTime(double t, bool& v) const;
  bool getValueAtTime(double t) const {
    bool v;
    getValueAtTime(t, v);
    return v;
  }
  void setValue(bool v);
};
class StringParam : public Param {
 public:
  using Param::Param;
  void getValue(std::string& v) const;
  std::string getValue() const {
    std::string v;
    getValue(v);
    return v;
  }
  void getValueAtTime(double t, std::string& v) const;
  void setValue(const std::string& v);
};
class RGBParam : public Param {
 public:
  using Param::Param;
  void getValue(double& r, double& g, double& b) const;
  void getValueAtTime(double t, double& r, double& g, double& b) const;
  void setValue(double r, double g, double b);
};
class PushButtonParam : public Param {
 public:
  using Param::Param;
};
class GroupParam : public Param {
 public:
  using Param::Param;
};

// ---- clips and images ------------------------------------------------------------------
class Image {
 public:
  explicit Image(OfxPropertySetHandle props);  // takes ownership: released in the destructor
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  void* getPixelData() const { return _data; }
  OfxRectI getBounds() const { return _bounds; }
  int getRowBytes() const { return _rowBytes; }
  BitDepthEnum getPixelDepth() const { return _depth; }
  PixelComponentEnum getPixelComponents() const { return _components; }
  int getPixelComponentCount() const;
  OfxPointD getRenderScale() const { return _renderScale; }
  // Address of pixel (x, y) in the image's pixel coordinates, or null outside its bounds.
  void* getPixelAddress(int x, int y) const;
  PropertySet& getPropertySet() { return _props; }

 private:
  PropertySet _props;
  void* _data = nullptr;
  OfxRectI _bounds{0, 0, 0, 0};
  int _rowBytes = 0;
  BitDepthEnum _depth = eBitDepthNone;
  PixelComponentEnum _components = ePixelComponentNone;
  int _pixelBytes = 0;
  OfxPointD _renderScale{1, 1};
};

class Clip {
 public:
  Clip(const std::string& name, OfxImageClipHandle handle, OfxPropertySetHandle props)
      : _name(name), _handle(handle), _props(props) {}
  const std::string& name() const { return _name; }
  BitDepthEnum getPixelDepth() const;
  PixelComponentEnum getPixelComponents() const;
  bool isConnected() const;
  // Null when the host has no image for that time.
  Image* fetchImage(double t);
  OfxRectD getRegionOfDefinition(double t) const;

 private:
  std::string _name;
  OfxImageClipHandle _handle;
  PropertySet _props;
};

// ---- action arguments -----------------------------------------------------------------------
struct RenderArguments {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxRectI renderWindow{0, 0, 0, 0};
  FieldEnum fieldToRender = eFieldNone;
  bool isEnabledOpenCLRender = false;
  bool isEnabledCudaRender = false;
  bool isEnabledMetalRender = false;
  void* pOpenCLCmdQ = nullptr;
  void* pCudaStream = nullptr;
  void* pMetalCmdQ = nullptr;
};
struct InstanceChangedArgs {
  InstanceChangeReason reason = eChangeUserEdit;
  double time = 0;
  OfxPointD renderScale{1, 1};
};

// ---- the effect instance ------------------------------------------------------------------
class ImageEffect {
 public:
  explicit ImageEffect(OfxImageEffectHandle handle);
  virtual ~ImageEffect();
  ImageEffect(const ImageEffect&) = delete;
  ImageEffect& operator=(const ImageEffect&) = delete;

  OfxImageEffectHandle getHandle() const { return _handle; }
  ContextEnum getContext() const { return _context; }
  PropertySet& getPropertySet() { return _props; }

  // Fetched objects are owned by the effect and live as long as it does.
  Clip* fetchClip(const std::string& name);
  DoubleParam* fetchDoubleParam(const std::string& name);
  IntParam* fetchIntParam(const std::string& name);
  ChoiceParam* fetchChoiceParam(const std::string& name);
  BooleanParam* fetchBooleanParam(const std::string& name);
  StringParam* fetchStringParam(const std::string& name);
  RGBParam* fetchRGBParam(const std::string& name);
  PushButtonParam* fetchPushButtonParam(const std::string& name);
  GroupParam* fetchGroupParam(const std::string& name);

  Message::MessageReplyEnum sendMessage(Message::MessageTypeEnum type, const std::string& id, const std::string& msg);
  bool abort() const;

  // The actions the plug-in may override; the defaults do what a host expects
  // of an effect that does not handle the action.
  virtual void purgeCaches() {}
  virtual void syncPrivateData() {}
  virtual void render(const RenderArguments& args) = 0;
  virtual void beginChanged(InstanceChangeReason) {}
  virtual void changedParam(const InstanceChangedArgs& args, const std::string& paramName);
  virtual void changedClip(const InstanceChangedArgs& args, const std::string& clipName);
  virtual void endChanged(InstanceChangeReason) {}

 private:
  template <class T>
  T* fetchParam(const std::string& name, const char* type);
  OfxImageEffectHandle _handle;
  PropertySet _props;
  OfxParamSetHandle _paramSet = nullptr;
  ContextEnum _context = eContextNone;
  // Render and instance-changed actions may fetch at the same time.
  std::mutex _fetchMutex;
  std::map<std::string, std::unique_ptr<Clip>> _clips;
  std::map<std::string, std::unique_ptr<Param>> _params;
};

// ---- threads and processing -----------------------------------------------------------------
namespace MultiThread {
// The host's CPU count, 1 when the host offers no multi-thread suite.
unsigned int getNumCPUs();
class Processor {
 public:
  virtual ~Processor() = default;
  // Runs multiThreadFunction(i, n) for i in 0..n-1: on the calling thread (as the
  // single task 0 of 1) when n is 1 or the host has no thread suite, else on the
  // host's threads. The first exception a task throws is rethrown here once the
  // host has returned; otherwise a failing status from the host is thrown.
  void multiThread(unsigned int nThreads);
  virtual void multiThreadFunction(unsigned int threadId, unsigned int nThreads) = 0;
};
}  // namespace MultiThread

class ImageProcessor : public MultiThread::Processor {
 public:
  explicit ImageProcessor(ImageEffect& effect) : _effect(effect) {}
  void setDstImg(Image* img) { _dstImg = img; }
  void setRenderWindow(const OfxRectI& rect) { _renderWindow = rect; }
  // Copies the three GPU flags, and the handle of each path that is enabled.
  void setGPURenderArgs(const RenderArguments& args);
  // Runs the processing as described in ofxs_processing.cpp.
  void process();

  virtual void preProcess() {}
  virtual void processImagesOpenCL() {}
  virtual void processImagesCuda() {}
  virtual void processImagesMetal() {}
  virtual void multiThreadProcessImages(OfxRectI window) = 0;
  virtual void postProcess() {}

  void multiThreadFunction(unsigned int threadId, unsigned int nThreads) override;

 protected:
  ImageEffect& _effect;
  Image* _dstImg = nullptr;
  OfxRectI _renderWindow{0, 0, 0, 0};
  bool _isEnabledOpenCLRender = false;
  bool _isEnabledCudaRender = false;
  bool _isEnabledMetalRender = false;
  void* _pOpenCLCmdQ = nullptr;
  void* _pCudaStream = nullptr;
  void* _pMetalCmdQ = nullptr;
};

// ---- registration -----------------------------------------------------------------------------
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  virtual void load() {}
  virtual void unload() {}
  virtual void describe(ImageEffectDescriptor& desc) = 0;
  virtual void describeInContext(ImageEffectDescriptor& desc, ContextEnum context) = 0;
  virtual ImageEffect* createInstance(OfxImageEffectHandle handle, ContextEnum context) = 0;
  virtual const std::string& getID() const = 0;
  virtual const std::string& getUID() const = 0;
  virtual unsigned int getMajorVersion() const = 0;
  virtual unsigned int getMinorVersion() const = 0;
  virtual OfxPluginEntryPoint* getMainEntry() = 0;
};
typedef std::vector<PluginFactory*> PluginFactoryArray;

// Dispatches every OFX action for the plug-in with the given identifier.
OfxStatus mainEntryFor(const std::string& pluginId, const char* action, const void* handle, OfxPropertySetHandle inArgs,
                       OfxPropertySetHandle outArgs);

template <class FACTORY>
class PluginFactoryHelper : public PluginFactory {
 public:
  PluginFactoryHelper(const std::string& id, unsigned int major, unsigned int minor)
      : _id(id), _uid(id + "_" + std::to_string(major) + "_" + std::to_string(minor)), _major(major), _minor(minor) {
    uidStore() = _id;
  }
  const std::string& getID() const override { return _id; }
  const std::string& getUID() const override { return _uid; }
  unsigned int getMajorVersion() const override { return _major; }
  unsigned int getMinorVersion() const override { return _minor; }
  OfxPluginEntryPoint* getMainEntry() override { return &mainEntry; }

 private:
  static std::string& uidStore() {
    static std::string id;
    return id;
  }
  static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                             OfxPropertySetHandle outArgs) {
    return mainEntryFor(uidStore(), action, handle, inArgs, outArgs);
  }
  std::string _id, _uid;
  unsigned int _major, _minor;
};

namespace Plugin {
// Defined by the plug-in: appends its factories.
void getPluginIDs(PluginFactoryArray& ids);
}  // namespace Plugin

// The host and its suites, once setHost has run (nullptr for a suite the host lacks).
struct HostSuites {
  OfxHost* host = nullptr;
  const OfxPropertySuiteV1* property = nullptr;
  const OfxImageEffectSuiteV1* imageEffect = nullptr;
  const OfxParameterSuiteV1* parameter = nullptr;
  const OfxMemorySuiteV1* memory = nullptr;
  const OfxMultiThreadSuiteV1* multiThread = nullptr;
  const OfxMessageSuiteV1* message = nullptr;
};
const HostSuites& suites();

// Stores the host and fetches its suites; the plug-in records' setHost calls this.
void setHost(OfxHost* host);
// Makes the factories reachable by mainEntryFor under their identifiers (done by
// the entry points; test programs that drive the layer directly call it themselves).
void registerFactories(const PluginFactoryArray& factories);

}  // namespace OFX

#endif

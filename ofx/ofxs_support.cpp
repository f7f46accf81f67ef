// Properties, descriptors, instances, parameters, clips and images of the OFX:: layer.
#include "ofxs_support.h"
#include "ofxs_private.h"

#include <new>

namespace OFX {

namespace {

// Wraps the host's C suites in C++ objects: property sets, descriptors used while describing, and
// the instances, parameters, clips and images used afterwards. setHost must run first, since it
// fills this table that the wrappers reach the host through. Most calls go through a suite
// accessor and check, so a missing suite or a bad status becomes an Exception::Suite; optional
// properties, image fetches, messages and abort report absence in their return value or ignore it.
// Descriptors and effects own the wrapper objects they hand out, while a fetched image belongs to
// its caller.
HostSuites gSuites;

}  // namespace

const HostSuites& suites() { return gSuites; }

// Builds a complete table first and then replaces the old one in a single assignment, so nothing
// from an earlier host survives. With a null host or no fetchSuite the suites stay at their
// defaults. There is no lock, so this must not overlap with calls that use the suites.
void setHost(OfxHost* host) {
  HostSuites s;
  s.host = host;
  if (host && host->fetchSuite) {
    // Version 1 of each suite is requested, which is what the V1 casts below depend on.
    auto fetch = [host](const char* name) { return host->fetchSuite(host->host, name, 1); };
    s.property = static_cast<const OfxPropertySuiteV1*>(fetch(kOfxPropertySuite));
    s.imageEffect = static_cast<const OfxImageEffectSuiteV1*>(fetch(kOfxImageEffectSuite));
    s.parameter = static_cast<const OfxParameterSuiteV1*>(fetch(kOfxParameterSuite));
    s.memory = static_cast<const OfxMemorySuiteV1*>(fetch(kOfxMemorySuite));
    s.multiThread = static_cast<const OfxMultiThreadSuiteV1*>(fetch(kOfxMultiThreadSuite));
    s.message = static_cast<const OfxMessageSuiteV1*>(fetch(kOfxMessageSuite));
  }
  gSuites = s;
}

void throwSuiteStatusException(OfxStatus status) { throw Exception::Suite(status); }

namespace detail {

void check(OfxStatus status) {
  if (status != kOfxStatOK) throw Exception::Suite(status);
}

// The accessors test at the time of use, so a host lacking a suite fails in the first call that
// needs it and not in setHost.
const OfxPropertySuiteV1& propertySuite() {
  if (!gSuites.property) throw Exception::Suite(kOfxStatErrMissingHostFeature);
  return *gSuites.property;
}
const OfxImageEffectSuiteV1& imageEffectSuite() {
  if (!gSuites.imageEffect) throw Exception::Suite(kOfxStatErrMissingHostFeature);
  return *gSuites.imageEffect;
}
const OfxParameterSuiteV1& parameterSuite() {
  if (!gSuites.parameter) throw Exception::Suite(kOfxStatErrMissingHostFeature);
  return *gSuites.parameter;
}

// An unknown name gives eContextNone without throwing, so callers such as the create action pass
// that value on to the factory.
ContextEnum contextFromString(const std::string& s) {
  if (s == kOfxImageEffectContextGenerator) return eContextGenerator;
  if (s == kOfxImageEffectContextFilter) return eContextFilter;
  if (s == kOfxImageEffectContextTransition) return eContextTransition;
  if (s == kOfxImageEffectContextPaint) return eContextPaint;
  if (s == kOfxImageEffectContextGeneral) return eContextGeneral;
  if (s == kOfxImageEffectContextRetimer) return eContextRetimer;
  return eContextNone;
}

// The inverse of contextFromString for the real contexts. eContextNone has no host name, so it
// throws kOfxStatErrValue.
const char* contextToString(ContextEnum c) {
  switch (c) {
    case eContextGenerator:
      return kOfxImageEffectContextGenerator;
    case eContextFilter:
      return kOfxImageEffectContextFilter;
    case eContextTransition:
      return kOfxImageEffectContextTransition;
    case eContextPaint:
      return kOfxImageEffectContextPaint;
    case eContextGeneral:
      return kOfxImageEffectContextGeneral;
    case eContextRetimer:
      return kOfxImageEffectContextRetimer;
    case eContextNone:
      break;
  }
  throw Exception::Suite(kOfxStatErrValue);
}

// Keeps two cases apart: an empty or "none" string means no depth, while an unrecognised one means
// a depth this layer cannot size. Both end up with zero bytes per component in Image.
BitDepthEnum bitDepthFromString(const std::string& s) {
  if (s == kOfxBitDepthNone || s.empty()) return eBitDepthNone;
  if (s == kOfxBitDepthByte) return eBitDepthUByte;
  if (s == kOfxBitDepthShort) return eBitDepthUShort;
  if (s == kOfxBitDepthHalf) return eBitDepthHalf;
  if (s == kOfxBitDepthFloat) return eBitDepthFloat;
  return eBitDepthCustom;
}

// Follows the same split as bitDepthFromString: empty is none, unrecognised is custom.
PixelComponentEnum componentsFromString(const std::string& s) {
  if (s == kOfxImageComponentNone || s.empty()) return ePixelComponentNone;
  if (s == kOfxImageComponentRGBA) return ePixelComponentRGBA;
  if (s == kOfxImageComponentRGB) return ePixelComponentRGB;
  if (s == kOfxImageComponentAlpha) return ePixelComponentAlpha;
  return ePixelComponentCustom;
}

// Unrecognised text is treated as unfielded, the same result as an explicit "none".
FieldEnum fieldFromString(const std::string& s) {
  if (s == kOfxImageFieldBoth) return eFieldBoth;
  if (s == kOfxImageFieldLower) return eFieldLower;
  if (s == kOfxImageFieldUpper) return eFieldUpper;
  return eFieldNone;
}

// Anything other than the plug-in and time reasons, including unknown text, counts as a user edit.
InstanceChangeReason reasonFromString(const std::string& s) {
  if (s == kOfxChangePluginEdited) return eChangePluginEdit;
  if (s == kOfxChangeTime) return eChangeTime;
  return eChangeUserEdit;
}

}  // namespace detail

using detail::check;

// ---- PropertySet ---------------------------------------------------------------------------

namespace {
// Stops a null handle before it reaches the host's function, and returns the handle so that the
// test fits inside the call's argument list.
OfxPropertySetHandle checked(OfxPropertySetHandle h) {
  if (!h) throw Exception::Suite(kOfxStatErrBadHandle);
  return h;
}
}  // namespace

// The text is passed as a C string, so anything after an embedded null character is lost.
void PropertySet::setString(const char* name, const std::string& v, int index) {
  check(detail::propertySuite().propSetString(checked(_h), name, index, v.c_str()));
}
void PropertySet::setStrings(const char* name, const std::vector<std::string>& values) {
  // A host whose reset leaves the old values still gets each index overwritten.
  const OfxPropertySuiteV1& props = detail::propertySuite();
  // The reset function is optional and its status is ignored; the writes below are the ones that
  // must succeed.
  if (props.propReset) props.propReset(checked(_h), name);
  // Indices rise from 0, so after a reset each write lands directly after the previous one. An
  // empty list performs just the reset.
  for (size_t i = 0; i < values.size(); ++i) setString(name, values[i], static_cast<int>(i));
}
void PropertySet::setInt(const char* name, int v, int index) {
  check(detail::propertySuite().propSetInt(checked(_h), name, index, v));
}
void PropertySet::setDouble(const char* name, double v, int index) {
  check(detail::propertySuite().propSetDouble(checked(_h), name, index, v));
}
void PropertySet::setPointer(const char* name, void* v, int index) {
  check(detail::propertySuite().propSetPointer(checked(_h), name, index, v));
}
// Copies the host's text at once, so the result does not depend on how long the host keeps its
// buffer. A null pointer reported with an OK status becomes an empty string.
std::string PropertySet::getString(const char* name, int index) const {
  char* v = nullptr;
  check(detail::propertySuite().propGetString(checked(_h), name, index, &v));
  return v ? std::string(v) : std::string();
}
// The strict getters throw on any status but kOfxStatOK, including for a property the host does
// not know. Use the "Or" forms where absence is normal.
int PropertySet::getInt(const char* name, int index) const {
  int v = 0;
  check(detail::propertySuite().propGetInt(checked(_h), name, index, &v));
  return v;
}
double PropertySet::getDouble(const char* name, int index) const {
  double v = 0;
  check(detail::propertySuite().propGetDouble(checked(_h), name, index, &v));
  return v;
}
void* PropertySet::getPointer(const char* name, int index) const {
  void* v = nullptr;
  check(detail::propertySuite().propGetPointer(checked(_h), name, index, &v));
  return v;
}
// Gives the number of values the property holds now; appendString uses it as the next free index.
int PropertySet::getDimension(const char* name) const {
  int n = 0;
  check(detail::propertySuite().propGetDimension(checked(_h), name, &n));
  return n;
}
// The fallback covers every suite error, so a null handle or a missing property suite also yields
// it, not just an absent property. Other exception types still pass through.
int PropertySet::getIntOr(const char* name, int fallback, int index) const {
  try {
    return getInt(name, index);
  } catch (const Exception::Suite&) {
    return fallback;
  }
}
double PropertySet::getDoubleOr(const char* name, double fallback, int index) const {
  try {
    return getDouble(name, index);
  } catch (const Exception::Suite&) {
    return fallback;
  }
}
// The fallback replaces a failed read only; a property that is present but empty returns the empty
// string.
std::string PropertySet::getStringOr(const char* name, const std::string& fallback, int index) const {
  try {
    return getString(name, index);
  } catch (const Exception::Suite&) {
    return fallback;
  }
}
// A null pointer read successfully is returned as null, not replaced by the fallback.
void* PropertySet::getPointerOr(const char* name, void* fallback, int index) const {
  try {
    return getPointer(name, index);
  } catch (const Exception::Suite&) {
    return fallback;
  }
}

namespace {
// Appends a value after the ones already set (kOfxParamPropChoiceOption, contexts, ...).
void appendString(PropertySet& props, const char* name, const std::string& v) {
  // The current count is the index after the last value: with three options at 0, 1 and 2 the
  // dimension is 3 and the new one goes to index 3.
  props.setString(name, v, props.getDimension(name));
}
// Extension properties a host may not know: a host without them simply never
// selects the path, so their absence must not fail the description.
void setOptionalString(PropertySet& props, const char* name, const char* v) {
  // Only suite errors are swallowed.
  try {
    props.setString(name, v);
  } catch (const Exception::Suite&) {
  }
}
// Writes one component per index, 0 to 2. If a write fails, the components before it stay set.
void setThree(PropertySet& props, const char* name, double a, double b, double c) {
  props.setDouble(name, a, 0);
  props.setDouble(name, b, 1);
  props.setDouble(name, c, 2);
}
}  // namespace

// ---- parameter descriptors ---------------------------------------------------------------------

void ParamDescriptor::setLabel(const std::string& label) { _props.setString(kOfxPropLabel, label); }
void ParamDescriptor::setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel) {
  _props.setString(kOfxPropLabel, label);
  _props.setString(kOfxPropShortLabel, shortLabel);
  _props.setString(kOfxPropLongLabel, longLabel);
}
void ParamDescriptor::setHint(const std::string& hint) { _props.setString(kOfxParamPropHint, hint); }
// The link is made by name, so the group has to be defined under exactly that name. Nothing refers
// to the group object afterwards.
void ParamDescriptor::setParent(const GroupParamDescriptor& group) {
  _props.setString(kOfxParamPropParent, group.getName());
}
// Property sets have no boolean type, so flags travel as the integers 0 and 1.
void ParamDescriptor::setEnabled(bool v) { _props.setInt(kOfxParamPropEnabled, v ? 1 : 0); }
void ParamDescriptor::setIsSecret(bool v) { _props.setInt(kOfxParamPropSecret, v ? 1 : 0); }
void ParamDescriptor::setEvaluateOnChange(bool v) { _props.setInt(kOfxParamPropEvaluateOnChange, v ? 1 : 0); }
void ParamDescriptor::setCanUndo(bool v) { _props.setInt(kOfxParamPropCanUndo, v ? 1 : 0); }
void ParamDescriptor::setIsPersistant(bool v) { _props.setInt(kOfxParamPropPersistant, v ? 1 : 0); }

void ValueParamDescriptor::setAnimates(bool v) { _props.setInt(kOfxParamPropAnimates, v ? 1 : 0); }

void DoubleParamDescriptor::setDefault(double v) { _props.setDouble(kOfxParamPropDefault, v); }
// The two limits are separate writes and their order is not compared, so the caller must pass min
// no greater than max.
void DoubleParamDescriptor::setRange(double min, double max) {
  _props.setDouble(kOfxParamPropMin, min);
  _props.setDouble(kOfxParamPropMax, max);
}
void DoubleParamDescriptor::setDisplayRange(double min, double max) {
  _props.setDouble(kOfxParamPropDisplayMin, min);
  _props.setDouble(kOfxParamPropDisplayMax, max);
}
void DoubleParamDescriptor::setIncrement(double v) { _props.setDouble(kOfxParamPropIncrement, v); }
void DoubleParamDescriptor::setDigits(int v) { _props.setInt(kOfxParamPropDigits, v); }
// A value outside the enumerators leaves the plain type selected.
void DoubleParamDescriptor::setDoubleType(DoubleTypeEnum v) {
  const char* s = kOfxParamDoubleTypePlain;
  switch (v) {
    case eDoubleTypePlain:
      s = kOfxParamDoubleTypePlain;
      break;
    case eDoubleTypeAngle:
      s = kOfxParamDoubleTypeAngle;
      break;
    case eDoubleTypeScale:
      s = kOfxParamDoubleTypeScale;
      break;
    case eDoubleTypeTime:
      s = kOfxParamDoubleTypeTime;
      break;
    case eDoubleTypeAbsoluteTime:
      s = kOfxParamDoubleTypeAbsoluteTime;
      break;
  }
  _props.setString(kOfxParamPropDoubleType, s);
}

void IntParamDescriptor::setDefault(int v) { _props.setInt(kOfxParamPropDefault, v); }
void IntParamDescriptor::setRange(int min, int max) {
  _props.setInt(kOfxParamPropMin, min);
  _props.setInt(kOfxParamPropMax, max);
}
void IntParamDescriptor::setDisplayRange(int min, int max) {
  _props.setInt(kOfxParamPropDisplayMin, min);
  _props.setInt(kOfxParamPropDisplayMax, max);
}

// The default is an option index counted from 0 and is not checked against the options appended so
// far.
void ChoiceParamDescriptor::setDefault(int v) { _props.setInt(kOfxParamPropDefault, v); }
// Options are numbered in call order, and those numbers are what ChoiceParam reads and writes.
// Inserting one in the middle shifts the meaning of the values after it.
void ChoiceParamDescriptor::appendOption(const std::string& label) {
  appendString(_props, kOfxParamPropChoiceOption, label);
}
// Asks the host, so the count includes options as soon as they are appended.
int ChoiceParamDescriptor::getNOptions() const { return _props.getDimension(kOfxParamPropChoiceOption); }

void BooleanParamDescriptor::setDefault(bool v) { _props.setInt(kOfxParamPropDefault, v ? 1 : 0); }

void StringParamDescriptor::setDefault(const std::string& v) { _props.setString(kOfxParamPropDefault, v); }
// As with the double type, an unlisted value falls back to the initial choice, here a single line.
void StringParamDescriptor::setStringType(StringTypeEnum t) {
  const char* s = kOfxParamStringIsSingleLine;
  switch (t) {
    case eStringTypeSingleLine:
      s = kOfxParamStringIsSingleLine;
      break;
    case eStringTypeMultiLine:
      s = kOfxParamStringIsMultiLine;
      break;
    case eStringTypeFilePath:
      s = kOfxParamStringIsFilePath;
      break;
    case eStringTypeDirectoryPath:
      s = kOfxParamStringIsDirectoryPath;
      break;
    case eStringTypeLabel:
      s = kOfxParamStringIsLabel;
      break;
  }
  _props.setString(kOfxParamPropStringMode, s);
}
void StringParamDescriptor::setFilePathExists(bool v) { _props.setInt(kOfxParamPropStringFilePathExists, v ? 1 : 0); }

void RGBParamDescriptor::setDefault(double r, double g, double b) { setThree(_props, kOfxParamPropDefault, r, g, b); }
// Arguments come as all three minimums and then all three maximums, not as one pair per channel.
void RGBParamDescriptor::setRange(double rmin, double gmin, double bmin, double rmax, double gmax, double bmax) {
  setThree(_props, kOfxParamPropMin, rmin, gmin, bmin);
  setThree(_props, kOfxParamPropMax, rmax, gmax, bmax);
}
void RGBParamDescriptor::setDisplayRange(double rmin, double gmin, double bmin, double rmax, double gmax, double bmax) {
  setThree(_props, kOfxParamPropDisplayMin, rmin, gmin, bmin);
  setThree(_props, kOfxParamPropDisplayMax, rmax, gmax, bmax);
}

void GroupParamDescriptor::setOpen(bool v) { _props.setInt(kOfxParamPropGroupOpen, v ? 1 : 0); }

// Children are stored by name and in call order, after any the page already has.
void PageParamDescriptor::addChild(const ParamDescriptor& p) {
  appendString(_props, kOfxParamPropPageChild, p.getName());
}

// ---- clip descriptor ---------------------------------------------------------------------------

void ClipDescriptor::setSupportedComponents(const std::vector<PixelComponentEnum>& components) {
  std::vector<std::string> names;
  for (PixelComponentEnum c : components) {
    switch (c) {
      case ePixelComponentRGBA:
        names.push_back(kOfxImageComponentRGBA);
        break;
      case ePixelComponentRGB:
        names.push_back(kOfxImageComponentRGB);
        break;
      case ePixelComponentAlpha:
        names.push_back(kOfxImageComponentAlpha);
        break;
      // These two have no component name that could be offered to the host.
      case ePixelComponentNone:
      case ePixelComponentCustom:
        throw Exception::Suite(kOfxStatErrValue);
    }
  }
  _props.setStrings(kOfxImageEffectPropSupportedComponents, names);
}
void ClipDescriptor::setTemporalClipAccess(bool v) { _props.setInt(kOfxImageEffectPropTemporalClipAccess, v ? 1 : 0); }
void ClipDescriptor::setSupportsTiles(bool v) { _props.setInt(kOfxImageEffectPropSupportsTiles, v ? 1 : 0); }
void ClipDescriptor::setIsMask(bool v) { _props.setInt(kOfxImageClipPropIsMask, v ? 1 : 0); }
void ClipDescriptor::setOptional(bool v) { _props.setInt(kOfxImageClipPropOptional, v ? 1 : 0); }

// ---- effect descriptor ---------------------------------------------------------------------------

ImageEffectDescriptor::ImageEffectDescriptor(OfxImageEffectHandle handle) : _handle(handle) {
  if (!handle) throw Exception::Suite(kOfxStatErrBadHandle);
  const OfxImageEffectSuiteV1& ie = detail::imageEffectSuite();
  OfxPropertySetHandle props = nullptr;
  check(ie.getPropertySet(handle, &props));
  _props = PropertySet(props);
  // A host may offer the parameter set only in describe-in-context; defineParam
  // asks again and reports the host's status there.
  OfxParamSetHandle ps = nullptr;
  if (ie.getParamSet(handle, &ps) == kOfxStatOK) _paramSet = ps;
}

ImageEffectDescriptor::~ImageEffectDescriptor() = default;

void ImageEffectDescriptor::setLabel(const std::string& label) { _props.setString(kOfxPropLabel, label); }
void ImageEffectDescriptor::setLabels(const std::string& label, const std::string& shortLabel,
                                      const std::string& longLabel) {
  _props.setString(kOfxPropLabel, label);
  _props.setString(kOfxPropShortLabel, shortLabel);
  _props.setString(kOfxPropLongLabel, longLabel);
}
void ImageEffectDescriptor::setPluginGrouping(const std::string& group) {
  _props.setString(kOfxImageEffectPluginPropGrouping, group);
}
void ImageEffectDescriptor::setPluginDescription(const std::string& description) {
  _props.setString(kOfxPropPluginDescription, description);
}
// contextToString throws for eContextNone while the list is being built, so a bad entry leaves the
// host's property untouched.
void ImageEffectDescriptor::setSupportedContexts(const std::vector<ContextEnum>& contexts) {
  std::vector<std::string> names;
  for (ContextEnum c : contexts) names.push_back(detail::contextToString(c));
  _props.setStrings(kOfxImageEffectPropSupportedContexts, names);
}
// Converts the whole list before writing, as setSupportedComponents does; none and custom are
// refused because they name no concrete depth.
void ImageEffectDescriptor::setSupportedBitDepths(const std::vector<BitDepthEnum>& depths) {
  std::vector<std::string> names;
  for (BitDepthEnum d : depths) {
    switch (d) {
      case eBitDepthUByte:
        names.push_back(kOfxBitDepthByte);
        break;
      case eBitDepthUShort:
        names.push_back(kOfxBitDepthShort);
        break;
      case eBitDepthHalf:
        names.push_back(kOfxBitDepthHalf);
        break;
      case eBitDepthFloat:
        names.push_back(kOfxBitDepthFloat);
        break;
      case eBitDepthNone:
      case eBitDepthCustom:
        throw Exception::Suite(kOfxStatErrValue);
    }
  }
  _props.setStrings(kOfxImageEffectPropSupportedPixelDepths, names);
}
void ImageEffectDescriptor::setSingleInstance(bool v) {
  _props.setInt(kOfxImageEffectPluginPropSingleInstance, v ? 1 : 0);
}
void ImageEffectDescriptor::setHostFrameThreading(bool v) {
  _props.setInt(kOfxImageEffectPluginPropHostFrameThreading, v ? 1 : 0);
}
void ImageEffectDescriptor::setSupportsMultiResolution(bool v) {
  _props.setInt(kOfxImageEffectPropSupportsMultiResolution, v ? 1 : 0);
}
void ImageEffectDescriptor::setSupportsTiles(bool v) { _props.setInt(kOfxImageEffectPropSupportsTiles, v ? 1 : 0); }
void ImageEffectDescriptor::setTemporalClipAccess(bool v) {
  _props.setInt(kOfxImageEffectPropTemporalClipAccess, v ? 1 : 0);
}
void ImageEffectDescriptor::setRenderTwiceAlways(bool v) {
  _props.setInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, v ? 1 : 0);
}
void ImageEffectDescriptor::setSupportsMultipleClipPARs(bool v) {
  _props.setInt(kOfxImageEffectPropSupportsMultipleClipPARs, v ? 1 : 0);
}
// A value outside the enumerators is declared instance safe.
void ImageEffectDescriptor::setRenderThreadSafety(RenderSafetyEnum v) {
  const char* s = kOfxImageEffectRenderInstanceSafe;
  switch (v) {
    case eRenderUnsafe:
      s = kOfxImageEffectRenderUnsafe;
      break;
    case eRenderInstanceSafe:
      s = kOfxImageEffectRenderInstanceSafe;
      break;
    case eRenderFullySafe:
      s = kOfxImageEffectRenderFullySafe;
      break;
  }
  _props.setString(kOfxImageEffectPluginRenderThreadSafety, s);
}
// The GPU flags are the strings "true" and "false", unlike the integer flags above, and a host
// that refuses the property does not cause an error.
void ImageEffectDescriptor::setSupportsOpenCLRender(bool v) {
  setOptionalString(_props, kOfxImageEffectPropOpenCLRenderSupported, v ? "true" : "false");
}
void ImageEffectDescriptor::setSupportsCudaRender(bool v) {
  setOptionalString(_props, kOfxImageEffectPropCudaRenderSupported, v ? "true" : "false");
}
void ImageEffectDescriptor::setSupportsMetalRender(bool v) {
  setOptionalString(_props, kOfxImageEffectPropMetalRenderSupported, v ? "true" : "false");
}

// The descriptor keeps ownership, so the returned pointer must not be deleted and ends with this
// object. Each call asks the host and adds a new entry; names are not compared here.
ClipDescriptor* ImageEffectDescriptor::defineClip(const std::string& name) {
  OfxPropertySetHandle props = nullptr;
  check(detail::imageEffectSuite().clipDefine(_handle, name.c_str(), &props));
  // An OK status with no property set would otherwise surface later, in whichever setter happened
  // to run first.
  if (!props) throw Exception::Suite(kOfxStatErrBadHandle);
  _clips.push_back(std::make_unique<ClipDescriptor>(name, props));
  return _clips.back().get();
}

// Shared body of the typed define functions below. T decides which setters the plug-in gets and
// the type string decides what the host creates, so each caller must pair them correctly.
template <class T>
T* ImageEffectDescriptor::defineParam(const std::string& name, const char* type) {
  if (!_paramSet) {
    OfxParamSetHandle ps = nullptr;
    check(detail::imageEffectSuite().getParamSet(_handle, &ps));
    if (!ps) throw Exception::Suite(kOfxStatErrBadHandle);
    // Remembered, so later definitions on this descriptor do not ask the host again.
    _paramSet = ps;
  }
  OfxPropertySetHandle props = nullptr;
  check(detail::parameterSuite().paramDefine(_paramSet, type, name.c_str(), &props));
  if (!props) throw Exception::Suite(kOfxStatErrBadHandle);
  auto p = std::make_unique<T>(name, props);
  // The raw pointer is taken before the move, because p is empty afterwards. It stays good as the
  // list grows, since the list holds owning pointers and not the objects.
  T* raw = p.get();
  _params.push_back(std::move(p));
  return raw;
}

// These typed functions are where the template is instantiated. A new parameter kind needs its own
// function here with its matching type string.
PageParamDescriptor* ImageEffectDescriptor::definePageParam(const std::string& name) {
  return defineParam<PageParamDescriptor>(name, kOfxParamTypePage);
}
GroupParamDescriptor* ImageEffectDescriptor::defineGroupParam(const std::string& name) {
  return defineParam<GroupParamDescriptor>(name, kOfxParamTypeGroup);
}
DoubleParamDescriptor* ImageEffectDescriptor::defineDoubleParam(const std::string& name) {
  return defineParam<DoubleParamDescriptor>(name, kOfxParamTypeDouble);
}
IntParamDescriptor* ImageEffectDescriptor::defineIntParam(const std::string& name) {
  return defineParam<IntParamDescriptor>(name, kOfxParamTypeInteger);
}
ChoiceParamDescriptor* ImageEffectDescriptor::defineChoiceParam(const std::string& name) {
  return defineParam<ChoiceParamDescriptor>(name, kOfxParamTypeChoice);
}
BooleanParamDescriptor* ImageEffectDescriptor::defineBooleanParam(const std::string& name) {
  return defineParam<BooleanParamDescriptor>(name, kOfxParamTypeBoolean);
}
StringParamDescriptor* ImageEffectDescriptor::defineStringParam(const std::string& name) {
  return defineParam<StringParamDescriptor>(name, kOfxParamTypeString);
}
RGBParamDescriptor* ImageEffectDescriptor::defineRGBParam(const std::string& name) {
  return defineParam<RGBParamDescriptor>(name, kOfxParamTypeRGB);
}
PushButtonParamDescriptor* ImageEffectDescriptor::definePushButtonParam(const std::string& name) {
  return defineParam<PushButtonParamDescriptor>(name, kOfxParamTypePushButton);
}

// ---- parameter instances ---------------------------------------------------------------------------

void Param::setEnabled(bool v) { _props.setInt(kOfxParamPropEnabled, v ? 1 : 0); }
// Reads the host's current state; no copy is kept, so a change made on the host side is seen on
// the next call.
bool Param::getIsEnabled() const { return _props.getInt(kOfxParamPropEnabled) != 0; }
void Param::setIsSecret(bool v) { _props.setInt(kOfxParamPropSecret, v ? 1 : 0); }

// The variadic calls take pointers to the C type of the parameter when getting
// (double*, int*, char**) and the values themselves when setting.
void DoubleParam::getValue(double& v) const { check(detail::parameterSuite().paramGetValue(_handle, &v)); }
void DoubleParam::getValueAtTime(double t, double& v) const {
  check(detail::parameterSuite().paramGetValueAtTime(_handle, t, &v));
}
// The double is passed as it is, with no range check in this layer.
void DoubleParam::setValue(double v) { check(detail::parameterSuite().paramSetValue(_handle, v)); }

void IntParam::getValue(int& v) const { check(detail::parameterSuite().paramGetValue(_handle, &v)); }
void IntParam::getValueAtTime(double t, int& v) const {
  check(detail::parameterSuite().paramGetValueAtTime(_handle, t, &v));
}
void IntParam::setValue(int v) { check(detail::parameterSuite().paramSetValue(_handle, v)); }

// The value is the option's index in the order the options were appended.
void ChoiceParam::getValue(int& v) const { check(detail::parameterSuite().paramGetValue(_handle, &v)); }
void ChoiceParam::getValueAtTime(double t, int& v) const {
  check(detail::parameterSuite().paramGetValueAtTime(_handle, t, &v));
}
void ChoiceParam::setValue(int v) { check(detail::parameterSuite().paramSetValue(_handle, v)); }
int ChoiceParam::getNOptions() const { return _props.getDimension(kOfxParamPropChoiceOption); }

// The host writes a whole int, so a temporary receives it; a bool's address would be too small a
// target. Nonzero reads as true, and v stays unchanged if the call throws.
void BooleanParam::getValue(bool& v) const {
  int i = 0;
  check(detail::parameterSuite().paramGetValue(_handle, &i));
  v = i != 0;
}
void BooleanParam::getValueAtTime(double t, bool& v) const {
  int i = 0;
  check(detail::parameterSuite().paramGetValueAtTime(_handle, t, &i));
  v = i != 0;
}
// Converted to int explicitly, matching the type the getters read.
void BooleanParam::setValue(bool v) { check(detail::parameterSuite().paramSetValue(_handle, v ? 1 : 0)); }

// The host owns the returned text; it is copied at once.
void StringParam::getValue(std::string& v) const {
  char* s = nullptr;
  check(detail::parameterSuite().paramGetValue(_handle, &s));
  v = s ? s : "";
}
void StringParam::getValueAtTime(double t, std::string& v) const {
  char* s = nullptr;
  check(detail::parameterSuite().paramGetValueAtTime(_handle, t, &s));
  v = s ? s : "";
}
// The host receives a C string, so the text ends at the first null character.
void StringParam::setValue(const std::string& v) { check(detail::parameterSuite().paramSetValue(_handle, v.c_str())); }

// The three components travel in a single call, so they come from the same request and not from
// three separate reads.
void RGBParam::getValue(double& r, double& g, double& b) const {
  check(detail::parameterSuite().paramGetValue(_handle, &r, &g, &b));
}
void RGBParam::getValueAtTime(double t, double& r, double& g, double& b) const {
  check(detail::parameterSuite().paramGetValueAtTime(_handle, t, &r, &g, &b));
}
void RGBParam::setValue(double r, double g, double b) {
  check(detail::parameterSuite().paramSetValue(_handle, r, g, b));
}

// ---- images and clips ----------------------------------------------------------------------------

namespace {
// Runs from Image's destructor, so it tests the suite pointer directly; the accessor would throw
// there. The host's status is ignored, and a null handle does nothing.
void releaseImage(OfxPropertySetHandle h) {
  if (h && gSuites.imageEffect) gSuites.imageEffect->clipReleaseImage(h);
}
// Gives 0 for none and custom depths, which Image turns into a pixel size of 0.
int bytesPerComponent(BitDepthEnum d) {
  switch (d) {
    case eBitDepthUByte:
      return 1;
    case eBitDepthUShort:
    case eBitDepthHalf:
      return 2;
    case eBitDepthFloat:
      return 4;
    default:
      return 0;
  }
}
}  // namespace

// Takes over the handle immediately, even when construction fails. Data, bounds, row bytes, depth
// and components are required; the render scale falls back to 1.
Image::Image(OfxPropertySetHandle props) : _props(props) {
  try {
    _data = _props.getPointer(kOfxImagePropData);
    _bounds.x1 = _props.getInt(kOfxImagePropBounds, 0);
    _bounds.y1 = _props.getInt(kOfxImagePropBounds, 1);
    _bounds.x2 = _props.getInt(kOfxImagePropBounds, 2);
    _bounds.y2 = _props.getInt(kOfxImagePropBounds, 3);
    _rowBytes = _props.getInt(kOfxImagePropRowBytes);
    _depth = detail::bitDepthFromString(_props.getString(kOfxImageEffectPropPixelDepth));
    _components = detail::componentsFromString(_props.getString(kOfxImageEffectPropComponents));
    _renderScale.x = _props.getDoubleOr(kOfxImageEffectPropRenderScale, 1.0, 0);
    _renderScale.y = _props.getDoubleOr(kOfxImageEffectPropRenderScale, 1.0, 1);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the handle has to be
    // released here.
    releaseImage(props);
    throw;
  }
  // RGBA at half depth gives 4 * 2 = 8 bytes. An unknown layout or depth makes this 0, and
  // getPixelAddress then returns null.
  _pixelBytes = getPixelComponentCount() * bytesPerComponent(_depth);
}

// Gives the image back to the host, so addresses from getPixelAddress must not be used after this.
Image::~Image() { releaseImage(_props.handle()); }

// Custom and none count as 0 components, since their layout is not known here.
int Image::getPixelComponentCount() const {
  switch (_components) {
    case ePixelComponentRGBA:
      return 4;
    case ePixelComponentRGB:
      return 3;
    case ePixelComponentAlpha:
      return 1;
    default:
      return 0;
  }
}

// Returns null for missing data, an unsized pixel format or a point outside the bounds. x2 and y2
// are exclusive: with bounds 0 to 100, x = 99 is the last valid column. Callers must test the
// result before using it.
void* Image::getPixelAddress(int x, int y) const {
  if (!_data || _pixelBytes <= 0) return nullptr;
  if (x < _bounds.x1 || x >= _bounds.x2 || y < _bounds.y1 || y >= _bounds.y2) return nullptr;
  // The data pointer is the bottom-left pixel; rows may run downwards in memory
  // (negative row bytes), so the offset is signed.
  const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y - _bounds.y1) * _rowBytes +
                                static_cast<std::ptrdiff_t>(x - _bounds.x1) * _pixelBytes;
  // With 16-byte pixels, row bytes of -1024, and a point 3 rows up and 2 columns in, the offset is
  // 3 * -1024 + 2 * 16 = -3040.
  return static_cast<char*>(_data) + offset;
}

// Asks the host on each call, so it follows whatever the clip currently reports.
BitDepthEnum Clip::getPixelDepth() const {
  return detail::bitDepthFromString(_props.getString(kOfxImageEffectPropPixelDepth));
}
PixelComponentEnum Clip::getPixelComponents() const {
  return detail::componentsFromString(_props.getString(kOfxImageEffectPropComponents));
}
// The property is read strictly: a host that does not supply it causes an exception, not a false.
bool Clip::isConnected() const { return _props.getInt(kOfxImageClipPropConnected) != 0; }

// Null means the host gave no image at this time, whatever its reason. Otherwise the caller owns
// the result and must delete it, which also releases the host's image. The null region passed to
// the host means no particular area is asked for.
Image* Clip::fetchImage(double t) {
  const OfxImageEffectSuiteV1& ie = detail::imageEffectSuite();
  OfxPropertySetHandle h = nullptr;
  if (ie.clipGetImage(_handle, t, nullptr, &h) != kOfxStatOK || !h) return nullptr;
  // The image owns the handle from construction on; if the memory for it cannot
  // be had, the handle is released here.
  void* mem = ::operator new(sizeof(Image), std::nothrow);
  // A plain new expression would throw before the constructor ran, leaving nobody to release the
  // handle. Allocating first keeps that case separate.
  if (!mem) {
    ie.clipReleaseImage(h);
    throw std::bad_alloc();
  }
  try {
    // If this throws, the constructor has already released the handle, so the handler frees just
    // the memory; releasing again would be a double release.
    return new (mem) Image(h);
  } catch (...) {
    ::operator delete(mem);
    throw;
  }
}

// Unlike fetchImage, a refusal by the host throws here. The zero rectangle is just the starting
// value for the host to fill in.
OfxRectD Clip::getRegionOfDefinition(double t) const {
  OfxRectD rod{0, 0, 0, 0};
  check(detail::imageEffectSuite().clipGetRegionOfDefinition(_handle, t, &rod));
  return rod;
}

// ---- effect instance -------------------------------------------------------------------------------

ImageEffect::ImageEffect(OfxImageEffectHandle handle) : _handle(handle) {
  if (!handle) throw Exception::Suite(kOfxStatErrBadHandle);
  const OfxImageEffectSuiteV1& ie = detail::imageEffectSuite();
  OfxPropertySetHandle props = nullptr;
  check(ie.getPropertySet(handle, &props));
  _props = PropertySet(props);
  check(ie.getParamSet(handle, &_paramSet));
  _context = detail::contextFromString(_props.getString(kOfxImageEffectPropContext));
}

ImageEffect::~ImageEffect() = default;

// Asks the host once per name and returns the same object on later calls. The effect owns it, so
// callers must not delete it or keep it past the effect's life.
Clip* ImageEffect::fetchClip(const std::string& name) {
  // Held through the host calls as well, so two threads fetching the same new name cannot both
  // create it. The mutex is shared with fetchParam.
  std::lock_guard<std::mutex> lock(_fetchMutex);
  auto it = _clips.find(name);
  if (it != _clips.end()) return it->second.get();
  OfxImageClipHandle clip = nullptr;
  OfxPropertySetHandle props = nullptr;
  const OfxImageEffectSuiteV1& ie = detail::imageEffectSuite();
  check(ie.clipGetHandle(_handle, name.c_str(), &clip, &props));
  if (!clip) throw Exception::Suite(kOfxStatErrBadHandle);
  // The host may give the clip without its properties; they are then requested separately.
  if (!props) check(ie.clipGetPropertySet(clip, &props));
  auto c = std::make_unique<Clip>(name, clip, props);
  Clip* raw = c.get();
  // Stored only after every step has succeeded, so a failed fetch leaves no entry and the next
  // call tries again.
  _clips.emplace(name, std::move(c));
  return raw;
}

// Shared body of the typed fetch functions, cached by name like the clips. The type is checked on
// both paths: against the C++ class for a cached entry, and against the host's type string on the
// first fetch.
template <class T>
T* ImageEffect::fetchParam(const std::string& name, const char* type) {
  std::lock_guard<std::mutex> lock(_fetchMutex);
  auto it = _params.find(name);
  if (it != _params.end()) {
    T* p = dynamic_cast<T*>(it->second.get());
    // The same name was fetched earlier as another kind, for example first as a double and now as
    // an int. The cached object is kept.
    if (!p) throw Exception::Suite(kOfxStatErrUnknown);
    return p;
  }
  const OfxParameterSuiteV1& ps = detail::parameterSuite();
  OfxParamHandle h = nullptr;
  OfxPropertySetHandle props = nullptr;
  check(ps.paramGetHandle(_paramSet, name.c_str(), &h, &props));
  if (!h) throw Exception::Suite(kOfxStatErrBadHandle);
  if (!props) check(ps.paramGetPropertySet(h, &props));
  // A name that exists with another type is a programming error on our side.
  if (PropertySet(props).getString(kOfxParamPropType) != type) throw Exception::Suite(kOfxStatErrUnknown);
  auto p = std::make_unique<T>(name, h, props);
  T* raw = p.get();
  _params.emplace(name, std::move(p));
  return raw;
}

// The class and the type string must describe the same kind, because the class decides which C
// types go through the variadic value calls.
DoubleParam* ImageEffect::fetchDoubleParam(const std::string& name) {
  return fetchParam<DoubleParam>(name, kOfxParamTypeDouble);
}
IntParam* ImageEffect::fetchIntParam(const std::string& name) {
  return fetchParam<IntParam>(name, kOfxParamTypeInteger);
}
ChoiceParam* ImageEffect::fetchChoiceParam(const std::string& name) {
  return fetchParam<ChoiceParam>(name, kOfxParamTypeChoice);
}
BooleanParam* ImageEffect::fetchBooleanParam(const std::string& name) {
  return fetchParam<BooleanParam>(name, kOfxParamTypeBoolean);
}
StringParam* ImageEffect::fetchStringParam(const std::string& name) {
  return fetchParam<StringParam>(name, kOfxParamTypeString);
}
RGBParam* ImageEffect::fetchRGBParam(const std::string& name) { return fetchParam<RGBParam>(name, kOfxParamTypeRGB); }
PushButtonParam* ImageEffect::fetchPushButtonParam(const std::string& name) {
  return fetchParam<PushButtonParam>(name, kOfxParamTypePushButton);
}
GroupParam* ImageEffect::fetchGroupParam(const std::string& name) {
  return fetchParam<GroupParam>(name, kOfxParamTypeGroup);
}

// Shows a message through the host and maps its answer. Without a message suite, or on any status
// not listed below, the reply is failed, so a question must handle that reply besides yes and no.
Message::MessageReplyEnum ImageEffect::sendMessage(Message::MessageTypeEnum type, const std::string& id,
                                                   const std::string& msg) {
  const OfxMessageSuiteV1* ms = gSuites.message;
  if (!ms || !ms->message) return Message::eMessageReplyFailed;
  // An unlisted type is sent as an ordinary message.
  const char* t = kOfxMessageMessage;
  switch (type) {
    case Message::eMessageFatal:
      t = kOfxMessageFatal;
      break;
    case Message::eMessageError:
      t = kOfxMessageError;
      break;
    case Message::eMessageWarning:
      t = kOfxMessageWarning;
      break;
    case Message::eMessageMessage:
      t = kOfxMessageMessage;
      break;
    case Message::eMessageLog:
      t = kOfxMessageLog;
      break;
    case Message::eMessageQuestion:
      t = kOfxMessageQuestion;
      break;
  }
  // The text goes through "%s" so that a '%' in it is never read as a format.
  switch (ms->message(_handle, t, id.c_str(), "%s", msg.c_str())) {
    case kOfxStatOK:
      return Message::eMessageReplyOK;
    case kOfxStatReplyYes:
      return Message::eMessageReplyYes;
    case kOfxStatReplyNo:
      return Message::eMessageReplyNo;
    default:
      return Message::eMessageReplyFailed;
  }
}

// Tells whether the host wants the current work stopped. A host that cannot answer counts as "keep
// going", so this never throws for a missing suite.
bool ImageEffect::abort() const {
  const OfxImageEffectSuiteV1* ie = gSuites.imageEffect;
  return ie && ie->abort && ie->abort(_handle) != 0;
}

// The base versions do nothing with the change, and the dispatcher still answers kOfxStatOK after
// calling them.
void ImageEffect::changedParam(const InstanceChangedArgs&, const std::string&) {}
void ImageEffect::changedClip(const InstanceChangedArgs&, const std::string&) {}

}  // namespace OFX

/*
 * Implements an in-process OFX host out of static function tables and plain C++ objects, so that
 * plug-in code can be driven without a real application. Once install has registered a Host, the
 * plug-in asks fetchSuite for a suite by name, and the functions in that table cast the opaque
 * handles they get back to PropSet, Effect, Clip or Param. What the plug-in writes lands in those
 * objects, where the caller can read it directly. Calls that carry no usable handle, such as
 * messages and threading, go through the one global host pointer, so a single host is active at a
 * time and it must stay alive until uninstall.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fake {

namespace {

// Borrowed, not owned: install points it at the caller's Host and uninstall clears it. Image
// release, abort, threading and message calls dereference it unchecked, so they may only run
// between the two.
Host* gHost = nullptr;

// A handle is simply the object's address under another type, so these casts look nothing up and
// cannot tell a stale or mismatched handle from a good one. The object must stay where it is for
// as long as the plug-in holds its handle.
PropSet* ps(OfxPropertySetHandle h) { return reinterpret_cast<PropSet*>(h); }
Effect* fx(OfxImageEffectHandle h) { return reinterpret_cast<Effect*>(h); }
Clip* clip(OfxImageClipHandle h) { return reinterpret_cast<Clip*>(h); }
Param* param(OfxParamHandle h) { return reinterpret_cast<Param*>(h); }

// ---- property suite ----
OfxStatus setValue(OfxPropertySetHandle h, const char* name, int index, Value v) {
  if (!h) return kOfxStatErrBadHandle;
  std::vector<Value>& vec = ps(h)->values[name];
  // An index equal to the size is allowed and appends, so values must be filled in order. With two
  // values stored, index 1 overwrites, index 2 adds a third and index 3 gives kOfxStatErrBadIndex.
  if (index < 0 || index > static_cast<int>(vec.size())) return kOfxStatErrBadIndex;
  if (index == static_cast<int>(vec.size()))
    vec.push_back(std::move(v));
  else
    vec[static_cast<size_t>(index)] = std::move(v);
  return kOfxStatOK;
}

// Each kind of miss has its own status: unknown name, index outside the stored values, or a value
// of another type. The type must match exactly, with no conversion, so a property stored as an int
// cannot be read as a double.
template <class T>
OfxStatus getValue(OfxPropertySetHandle h, const char* name, int index, T* out) {
  if (!h) return kOfxStatErrBadHandle;
  auto it = ps(h)->values.find(name);
  if (it == ps(h)->values.end()) return kOfxStatErrUnknown;
  if (index < 0 || index >= static_cast<int>(it->second.size())) return kOfxStatErrBadIndex;
  const T* v = std::get_if<T>(&it->second[static_cast<size_t>(index)]);
  if (!v) return kOfxStatErrValue;
  *out = *v;
  return kOfxStatOK;
}

OfxStatus pSetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) { return setValue(h, n, i, v); }
OfxStatus pSetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
  // The text is copied, so the caller's buffer need not outlive the call; v must not be null.
  return setValue(h, n, i, std::string(v));
}
OfxStatus pSetDouble(OfxPropertySetHandle h, const char* n, int i, double v) { return setValue(h, n, i, v); }
OfxStatus pSetInt(OfxPropertySetHandle h, const char* n, int i, int v) { return setValue(h, n, i, v); }
// Stored differs from In for strings, which arrive as const char* and are kept as std::string. The
// loop stops at the first failure and leaves earlier values written. It never shortens the list:
// setting two values over three keeps the third, and the dimension stays 3.
template <class In, class Stored>
OfxStatus setN(OfxPropertySetHandle h, const char* n, int count, const In* v) {
  for (int i = 0; i < count; ++i) {
    OfxStatus s = setValue(h, n, i, Stored(v[i]));
    if (s != kOfxStatOK) return s;
  }
  return kOfxStatOK;
}
OfxStatus pSetPointerN(OfxPropertySetHandle h, const char* n, int c, void* const* v) {
  return setN<void*, void*>(h, n, c, v);
}
OfxStatus pSetStringN(OfxPropertySetHandle h, const char* n, int c, const char* const* v) {
  return setN<const char*, std::string>(h, n, c, v);
}
OfxStatus pSetDoubleN(OfxPropertySetHandle h, const char* n, int c, const double* v) {
  return setN<double, double>(h, n, c, v);
}
OfxStatus pSetIntN(OfxPropertySetHandle h, const char* n, int c, const int* v) { return setN<int, int>(h, n, c, v); }
OfxStatus pGetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) { return getValue(h, n, i, v); }
// Repeats getValue's checks because the stored std::string differs from the char* handed out. The
// pointer refers to the stored text itself, so it lasts only until that property is changed or
// reset.
OfxStatus pGetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
  if (!h) return kOfxStatErrBadHandle;
  auto it = ps(h)->values.find(n);
  if (it == ps(h)->values.end()) return kOfxStatErrUnknown;
  if (i < 0 || i >= static_cast<int>(it->second.size())) return kOfxStatErrBadIndex;
  auto* s = std::get_if<std::string>(&it->second[static_cast<size_t>(i)]);
  if (!s) return kOfxStatErrValue;
  *v = const_cast<char*>(s->c_str());  // the host owns the text
  return kOfxStatOK;
}
OfxStatus pGetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) { return getValue(h, n, i, v); }
OfxStatus pGetInt(OfxPropertySetHandle h, const char* n, int i, int* v) { return getValue(h, n, i, v); }
OfxStatus pGetPointerN(OfxPropertySetHandle h, const char* n, int c, void** v) {
  // kOfxStatOK is zero, so a nonzero status ends the loop and is returned; outputs before the
  // failing index are already filled in.
  for (int i = 0; i < c; ++i)
    if (OfxStatus s = pGetPointer(h, n, i, v + i)) return s;
  return kOfxStatOK;
}
OfxStatus pGetStringN(OfxPropertySetHandle h, const char* n, int c, char** v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus s = pGetString(h, n, i, v + i)) return s;
  return kOfxStatOK;
}
OfxStatus pGetDoubleN(OfxPropertySetHandle h, const char* n, int c, double* v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus s = pGetDouble(h, n, i, v + i)) return s;
  return kOfxStatOK;
}
OfxStatus pGetIntN(OfxPropertySetHandle h, const char* n, int c, int* v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus s = pGetInt(h, n, i, v + i)) return s;
  return kOfxStatOK;
}
OfxStatus pReset(OfxPropertySetHandle h, const char* n) {
  if (!h) return kOfxStatErrBadHandle;
  // Removes the property altogether rather than restoring a default: a later get reports it
  // unknown and its dimension is 0.
  ps(h)->values.erase(n);
  return kOfxStatOK;
}
// Every property is known to this host: an unset one has no values.
OfxStatus pGetDimension(OfxPropertySetHandle h, const char* n, int* count) {
  if (!h) return kOfxStatErrBadHandle;
  auto it = ps(h)->values.find(n);
  *count = it == ps(h)->values.end() ? 0 : static_cast<int>(it->second.size());
  return kOfxStatOK;
}

const OfxPropertySuiteV1 kPropertySuite = {
    pSetPointer, pSetString, pSetDouble, pSetInt,      pSetPointerN, pSetStringN, pSetDoubleN, pSetIntN, pGetPointer,
    pGetString,  pGetDouble, pGetInt,    pGetPointerN, pGetStringN,  pGetDoubleN, pGetIntN,    pReset,   pGetDimension};

// ---- image effect suite ----
OfxStatus ieGetPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* out) {
  if (!h) return kOfxStatErrBadHandle;
  *out = fx(h)->props.handle();
  return kOfxStatOK;
}
// The parameter set has no object of its own. Its handle is the effect's address again, which
// prDefine and prGetHandle cast back to Effect.
OfxStatus ieGetParamSet(OfxImageEffectHandle h, OfxParamSetHandle* out) {
  if (!h) return kOfxStatErrBadHandle;
  *out = reinterpret_cast<OfxParamSetHandle>(fx(h));
  return kOfxStatOK;
}
// Creates the clip on first use; defining the same name again returns the existing property set
// with its values kept.
OfxStatus ieClipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* out) {
  if (!h) return kOfxStatErrBadHandle;
  *out = fx(h)->clips[name].props.handle();
  return kOfxStatOK;
}
OfxStatus ieClipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* c, OfxPropertySetHandle* p) {
  if (!h) return kOfxStatErrBadHandle;
  auto it = fx(h)->clips.find(name);
  if (it == fx(h)->clips.end()) return kOfxStatErrUnknown;
  *c = reinterpret_cast<OfxImageClipHandle>(&it->second);
  if (p) *p = it->second.props.handle();
  return kOfxStatOK;
}
OfxStatus ieClipGetPropertySet(OfxImageClipHandle c, OfxPropertySetHandle* out) {
  *out = clip(c)->props.handle();
  return kOfxStatOK;
}
OfxStatus ieClipGetImage(OfxImageClipHandle c, OfxTime, const OfxRectD*, OfxPropertySetHandle* out) {
  // Time and region are ignored: a clip serves the same image for every request, and a clip
  // without one reports failure.
  if (!clip(c)->image) return kOfxStatFailed;
  *out = clip(c)->image->handle();
  return kOfxStatOK;
}
OfxStatus ieClipReleaseImage(OfxPropertySetHandle) {
  // Only counts the release. The image stays attached to its clip and can be fetched again.
  ++gHost->releasedImages;
  return kOfxStatOK;
}
OfxStatus ieClipGetRoD(OfxImageClipHandle c, OfxTime, OfxRectD* r) {
  *r = clip(c)->rod;
  return kOfxStatOK;
}
int ieAbort(OfxImageEffectHandle) { return gHost->abortFlag ? 1 : 0; }

// The last four slots, the image memory functions, are null, so a plug-in run under this host must
// not call them.
const OfxImageEffectSuiteV1 kImageEffectSuite = {ieGetPropertySet,
                                                 ieGetParamSet,
                                                 ieClipDefine,
                                                 ieClipGetHandle,
                                                 ieClipGetPropertySet,
                                                 ieClipGetImage,
                                                 ieClipReleaseImage,
                                                 ieClipGetRoD,
                                                 ieAbort,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr};

// ---- parameter suite ----
std::string typeOf(Param* p) { return std::get<std::string>(p->props.values[kOfxParamPropType].at(0)); }

OfxStatus prDefine(OfxParamSetHandle s, const char* type, const char* name, OfxPropertySetHandle* out) {
  Param& p = reinterpret_cast<Effect*>(s)->params[name];
  // The type recorded here decides how the variadic get and set calls below read their arguments.
  // typeOf throws if it is absent, so a parameter must have its type set before its value is used.
  p.props.values[kOfxParamPropType] = {std::string(type)};
  if (out) *out = p.props.handle();
  return kOfxStatOK;
}
OfxStatus prGetHandle(OfxParamSetHandle s, const char* name, OfxParamHandle* h, OfxPropertySetHandle* out) {
  auto& params = reinterpret_cast<Effect*>(s)->params;
  auto it = params.find(name);
  if (it == params.end()) return kOfxStatErrUnknown;
  *h = reinterpret_cast<OfxParamHandle>(&it->second);
  if (out) *out = it->second.props.handle();
  return kOfxStatOK;
}
OfxStatus prGetPropertySet(OfxParamHandle h, OfxPropertySetHandle* out) {
  *out = param(h)->props.handle();
  return kOfxStatOK;
}
// Types other than double, RGB and string are read as int. The caller's pointers must match the
// type: one double* for a double, one for each element of d for RGB. The va_list is used up here,
// so the callers do nothing more with it than va_end.
void readInto(Param* p, va_list ap) {
  const std::string t = typeOf(p);
  if (t == kOfxParamTypeDouble) {
    *va_arg(ap, double*) = p->d[0];
  } else if (t == kOfxParamTypeRGB) {
    for (double& d : p->d) *va_arg(ap, double*) = d;
  } else if (t == kOfxParamTypeString) {
    *va_arg(ap, char**) = const_cast<char*>(p->s.c_str());
  } else {
    *va_arg(ap, int*) = p->i;
  }
}
OfxStatus prGetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  readInto(param(h), ap);
  va_end(ap);
  return kOfxStatOK;
}
OfxStatus prGetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
  // The time is recorded for inspection but does not affect the value, since parameters here have
  // no animation.
  param(h)->lastTime = t;
  va_list ap;
  va_start(ap, t);
  readInto(param(h), ap);
  va_end(ap);
  return kOfxStatOK;
}
OfxStatus prSetValue(OfxParamHandle h, ...) {
  Param* p = param(h);
  const std::string t = typeOf(p);
  va_list ap;
  va_start(ap, h);
  // The argument type is taken on trust from the parameter's type, so passing an int literal to a
  // double parameter is undefined behaviour. Strings are copied into the parameter, and numbers
  // are stored without any range check.
  if (t == kOfxParamTypeDouble) {
    p->d[0] = va_arg(ap, double);
  } else if (t == kOfxParamTypeRGB) {
    for (double& d : p->d) d = va_arg(ap, double);
  } else if (t == kOfxParamTypeString) {
    p->s = va_arg(ap, const char*);
  } else {
    p->i = va_arg(ap, int);
  }
  va_end(ap);
  return kOfxStatOK;
}

// The order must follow the OFX struct. prGetValue and prSetValue share a signature, so swapping
// them would still compile. Null slots are functions this host does not offer.
const OfxParameterSuiteV1 kParameterSuite = {
    prDefine, prGetHandle, nullptr, prGetPropertySet, prGetValue, prGetValueAtTime, nullptr, nullptr, prSetValue,
    nullptr,  nullptr,     nullptr, nullptr,          nullptr,    nullptr,          nullptr, nullptr, nullptr};

// ---- multi-thread suite ----
OfxStatus mtMultiThread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
  ++gHost->multiThreadCalls;
  gHost->lastThreadRequest = n;
  // Either way func runs n times, with indices 0 to n - 1, and all runs finish before the return,
  // so arg may live on the caller's stack. Without real threads they run in index order on the
  // calling thread. n is not capped at numCPUs, and the configured status is returned even though
  // the work was done.
  if (gHost->realThreads) {
    std::vector<std::thread> threads;
    for (unsigned int i = 0; i < n; ++i) threads.emplace_back(func, i, n, arg);
    for (std::thread& t : threads) t.join();
  } else {
    for (unsigned int i = 0; i < n; ++i) func(i, n, arg);
  }
  return gHost->multiThreadStatus;
}
OfxStatus mtNumCPUs(unsigned int* n) {
  *n = gHost->numCPUs;
  // The count is written whatever the status, so a failing status can be paired with any number.
  return gHost->numCPUsStatus;
}

const OfxMultiThreadSuiteV1 kMultiThreadSuite = {mtMultiThread, mtNumCPUs, nullptr, nullptr, nullptr,
                                                 nullptr,       nullptr,   nullptr, nullptr};

// ---- message suite ----
OfxStatus msMessage(void*, const char* type, const char* id, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 1023 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  gHost->messages.push_back({type, id ? id : "(null)", text});
  return gHost->messageStatus;
}

const OfxMessageSuiteV1 kMessageSuite = {msMessage};

const void* fetchSuite(OfxPropertySetHandle, const char* name, int version) {
  // Only version 1 of each suite exists here. The two optional suites consult the host's flags at
  // each fetch, so changing a flag does not take back a table already handed out.
  if (version != 1) return nullptr;
  if (!std::strcmp(name, kOfxPropertySuite)) return &kPropertySuite;
  if (!std::strcmp(name, kOfxImageEffectSuite)) return &kImageEffectSuite;
  if (!std::strcmp(name, kOfxParameterSuite)) return &kParameterSuite;
  if (!std::strcmp(name, kOfxMultiThreadSuite)) return gHost->withMultiThread ? &kMultiThreadSuite : nullptr;
  if (!std::strcmp(name, kOfxMessageSuite)) return gHost->withMessage ? &kMessageSuite : nullptr;
  return nullptr;
}

}  // namespace

std::vector<Value> PropSet::get(const std::string& name) const {
  auto it = values.find(name);
  // Returns a copy, and an empty list for an unset name without creating an entry.
  return it == values.end() ? std::vector<Value>{} : it->second;
}

std::vector<std::string> PropSet::strings(const std::string& name) const {
  std::vector<std::string> out;
  // Throws std::bad_variant_access if a value is not a string.
  for (const Value& v : get(name)) out.push_back(std::get<std::string>(v));
  return out;
}

void install(Host& host) {
  // Set before OFX::setHost, so any suite call made from there on finds the host.
  gHost = &host;
  host.ofxHost.host = host.hostProps.handle();
  host.ofxHost.fetchSuite = &fetchSuite;
  OFX::setHost(&host.ofxHost);
}

void uninstall() {
  // The reverse of install: the plug-in side lets go of the host before the pointer is cleared.
  OFX::setHost(nullptr);
  gHost = nullptr;
}

void makeInstance(Effect& e, const char* context) {
  // Sets only the type and context; clips and parameters have to be put in the effect separately.
  e.props.set(kOfxPropType, {std::string(kOfxTypeImageEffectInstance)});
  e.props.set(kOfxImageEffectPropContext, {std::string(context)});
}

void makeImage(PropSet& img, void* data, OfxRectI b, int rowBytes) {
  // The pixels are borrowed, so data must outlive the image. Bounds exclude x2 and y2: {0, 0, 4,
  // 2} is 4 x 2 pixels, and at 16 bytes per float RGBA pixel a tightly packed row takes 64 bytes.
  img.set(kOfxImagePropData, {data});
  img.set(kOfxImagePropBounds, {b.x1, b.y1, b.x2, b.y2});
  img.set(kOfxImagePropRowBytes, {rowBytes});
  img.set(kOfxImageEffectPropPixelDepth, {std::string(kOfxBitDepthFloat)});
  img.set(kOfxImageEffectPropComponents, {std::string(kOfxImageComponentRGBA)});
  // Written as 1.0, not 1, because reading the scale as a double requires a stored double.
  img.set(kOfxImageEffectPropRenderScale, {1.0, 1.0});
}

}  // namespace fake

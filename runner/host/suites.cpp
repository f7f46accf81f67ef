// The host suites the plug-in fetches: image effect, parameter, message and memory, and
// fetchSuite itself. Every entry point checks its handles and returns a status; no
// exception leaves it.
#include "runner/host/internal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mvrun {
namespace detail {

namespace {

#define MV_GUARD_BEGIN try {
#define MV_GUARD_END                \
  }                                 \
  catch (const std::bad_alloc&) {   \
    return kOfxStatErrMemory;       \
  }                                 \
  catch (...) {                     \
    return kOfxStatFailed;          \
  }

// ---- registries ------------------------------------------------------------------------------
std::mutex gRegistryMutex;
std::vector<std::unique_ptr<HostBlock>> gHosts;  // never shrinks
Plugin::Impl* gLastHost = nullptr;  // for messages posted with no effect handle

struct FetchedImage {
  const InstanceImpl* owner;
  std::unique_ptr<PropertySet> props;
};
std::mutex gImagesMutex;
std::map<const PropertySet*, FetchedImage> gImages;
std::atomic<unsigned long long> gImageCounter{0};

// The host block behind a host property set handle, or null.
HostBlock* hostFor(OfxPropertySetHandle h) {
  std::lock_guard<std::mutex> g(gRegistryMutex);
  const PropertySet* p = PropertySet::fromHandle(h);
  for (auto& b : gHosts)
    if (&b->props == p) return b.get();
  return nullptr;
}

EffectObj* effectFrom(const void* h) { return objectFrom<EffectObj>(h, Kind::Effect); }
ClipObj* clipFrom(const void* h) { return objectFrom<ClipObj>(h, Kind::Clip); }
ParamObj* paramFrom(const void* h) { return objectFrom<ParamObj>(h, Kind::Param); }
ParamSetObj* paramSetFrom(const void* h) { return objectFrom<ParamSetObj>(h, Kind::ParamSet); }
ImageMemoryObj* memoryFrom(const void* h) { return objectFrom<ImageMemoryObj>(h, Kind::ImageMemory); }

// ---- image effect suite ---------------------------------------------------------------------------
OfxStatus ieGetPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* props) {
  EffectObj* e = effectFrom(h);
  if (!e || !props) return kOfxStatErrBadHandle;
  *props = e->props.handle();
  return kOfxStatOK;
}

OfxStatus ieGetParamSet(OfxImageEffectHandle h, OfxParamSetHandle* ps) {
  EffectObj* e = effectFrom(h);
  if (!e || !ps) return kOfxStatErrBadHandle;
  *ps = reinterpret_cast<OfxParamSetHandle>(static_cast<Object*>(&e->params));
  return kOfxStatOK;
}

OfxStatus ieClipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* props) {
  MV_GUARD_BEGIN
  EffectObj* e = effectFrom(h);
  if (!e) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrValue;
  if (e->instance) return kOfxStatErrUnsupported;  // clips are defined in describe in context only
  if (ClipObj* existing = e->findClip(name)) {
    if (props) *props = existing->props.handle();
    return kOfxStatErrExists;
  }
  auto c = std::make_unique<ClipObj>();
  c->name = name;
  c->effect = e;
  defineClipDescriptorProps(c->props, name);
  c->props.setOpen(e->props.isOpen());
  if (props) *props = c->props.handle();
  e->clips.push_back(std::move(c));
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus ieClipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                          OfxPropertySetHandle* props) {
  EffectObj* e = effectFrom(h);
  if (!e || !clip) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  ClipObj* c = e->findClip(name);
  if (!c) return kOfxStatErrUnknown;
  *clip = reinterpret_cast<OfxImageClipHandle>(static_cast<Object*>(c));
  if (props) *props = c->props.handle();
  return kOfxStatOK;
}

OfxStatus ieClipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle* props) {
  ClipObj* c = clipFrom(h);
  if (!c || !props) return kOfxStatErrBadHandle;
  *props = c->props.handle();
  return kOfxStatOK;
}

OfxRectD regionOf(const ClipObj& c) {
  if (c.hasRod) return c.rod;
  const InstanceImpl* inst = c.effect->instance;
  if (const Image* image = inst->imageOf(c)) {
    const OfxRectI b = image->bounds();
    const OfxPointD scale = inst->scaleNow();
    const double sx = scale.x > 0 ? scale.x : 1;
    const double sy = scale.y > 0 ? scale.y : 1;
    return OfxRectD{b.x1 / sx, b.y1 / sy, b.x2 / sx, b.y2 / sy};
  }
  return OfxRectD{0, 0, inst->projectSize.x, inst->projectSize.y};
}

OfxStatus ieClipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD* region, OfxPropertySetHandle* image) {
  (void)time;
  (void)region;  // the whole buffer is handed out whatever the region asked for
  MV_GUARD_BEGIN
  ClipObj* c = clipFrom(h);
  if (!c || !image) return kOfxStatErrBadHandle;
  *image = nullptr;
  InstanceImpl* inst = c->effect->instance;
  if (!inst) return kOfxStatErrBadHandle;
  Image* img = inst->imageOf(*c);
  if (!img) return kOfxStatFailed;

  auto p = std::make_unique<PropertySet>();
  const OfxRectI b = img->bounds();
  const OfxRectD rod = regionOf(*c);
  const OfxPointD scale = inst->scaleNow();
  const double sx = scale.x, sy = scale.y;
  p->defineString(kOfxPropType, {kOfxTypeImage});
  p->defineString(kOfxImageEffectPropPixelDepth, {img->pixelDepth});
  p->defineString(kOfxImageEffectPropComponents, {img->components});
  p->defineString(kOfxImageEffectPropPreMultiplication, {img->premultiplication});
  p->defineDouble(kOfxImageEffectPropRenderScale, {sx, sy});
  p->defineDouble(kOfxImagePropPixelAspectRatio, {img->pixelAspectRatio});
  p->definePointer(kOfxImagePropData, {img->deviceData ? img->deviceData : img->data()});
  p->defineInt(kOfxImagePropBounds, {b.x1, b.y1, b.x2, b.y2});
  p->defineInt(kOfxImagePropRegionOfDefinition,
               {static_cast<int>(std::floor(rod.x1 * sx)), static_cast<int>(std::floor(rod.y1 * sy)),
                static_cast<int>(std::ceil(rod.x2 * sx)), static_cast<int>(std::ceil(rod.y2 * sy))});
  p->defineInt(kOfxImagePropRowBytes, {img->rowBytes()});
  p->defineString(kOfxImagePropField, {kOfxImageFieldNone});
  char id[48];
  std::snprintf(id, sizeof id, "mvrun-image-%llu", ++gImageCounter);
  p->defineString(kOfxImagePropUniqueIdentifier, {id});

  std::lock_guard<std::mutex> g(gImagesMutex);
  const PropertySet* key = p.get();
  gImages[key] = FetchedImage{inst, std::move(p)};
  ++c->fetches;
  *image = key->handle();
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus ieClipReleaseImage(OfxPropertySetHandle h) {
  std::unique_ptr<PropertySet> doomed;
  {
    std::lock_guard<std::mutex> g(gImagesMutex);
    auto it = gImages.find(PropertySet::fromHandle(h));
    if (it == gImages.end()) return kOfxStatErrBadHandle;
    doomed = std::move(it->second.props);
    gImages.erase(it);
  }
  return kOfxStatOK;
}

OfxStatus ieClipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime time, OfxRectD* bounds) {
  (void)time;
  ClipObj* c = clipFrom(h);
  if (!c || !bounds || !c->effect->instance) return kOfxStatErrBadHandle;
  *bounds = regionOf(*c);
  return kOfxStatOK;
}

int ieAbort(OfxImageEffectHandle h) {
  EffectObj* e = effectFrom(h);
  if (!e || !e->instance) return 0;
  InstanceImpl* inst = e->instance;
  inst->abortPolls.fetch_add(1, std::memory_order_relaxed);
  if (!inst->abortCallback) return 0;
  try {
    return inst->abortCallback() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

OfxStatus ieImageMemoryAlloc(OfxImageEffectHandle h, size_t nBytes, OfxImageMemoryHandle* mem) {
  if (!mem) return kOfxStatErrBadHandle;
  if (h && !effectFrom(h)) return kOfxStatErrBadHandle;
  *mem = nullptr;
  void* data = std::malloc(nBytes ? nBytes : 1);
  if (!data) return kOfxStatErrMemory;
  try {
    auto* m = new ImageMemoryObj;
    m->data = data;
    *mem = reinterpret_cast<OfxImageMemoryHandle>(static_cast<Object*>(m));
    return kOfxStatOK;
  } catch (...) {
    std::free(data);
    return kOfxStatErrMemory;
  }
}
OfxStatus ieImageMemoryFree(OfxImageMemoryHandle h) {
  ImageMemoryObj* m = memoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  std::free(m->data);
  delete m;
  return kOfxStatOK;
}
OfxStatus ieImageMemoryLock(OfxImageMemoryHandle h, void** ptr) {
  ImageMemoryObj* m = memoryFrom(h);
  if (!m || !ptr) return kOfxStatErrBadHandle;
  ++m->locks;
  *ptr = m->data;
  return kOfxStatOK;
}
OfxStatus ieImageMemoryUnlock(OfxImageMemoryHandle h) {
  ImageMemoryObj* m = memoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  if (m->locks > 0) --m->locks;
  return kOfxStatOK;
}

const OfxImageEffectSuiteV1 kEffectSuite = {
    ieGetPropertySet,      ieGetParamSet,      ieClipDefine,        ieClipGetHandle,
    ieClipGetPropertySet,  ieClipGetImage,     ieClipReleaseImage,  ieClipGetRegionOfDefinition,
    ieAbort,               ieImageMemoryAlloc, ieImageMemoryFree,   ieImageMemoryLock,
    ieImageMemoryUnlock,
};

// ---- parameter suite ----------------------------------------------------------------------------------
OfxStatus pDefine(OfxParamSetHandle h, const char* type, const char* name, OfxPropertySetHandle* props) {
  MV_GUARD_BEGIN
  ParamSetObj* ps = paramSetFrom(h);
  if (!ps) return kOfxStatErrBadHandle;
  if (!type || !name) return kOfxStatErrUnknown;
  if (ps->effect->instance) return kOfxStatErrUnsupported;  // parameters are defined while describing
  ParamTypeInfo info = paramTypeInfo(type);
  if (!info.known) return kOfxStatErrUnknown;
  if (!info.supported) return kOfxStatErrUnsupported;
  if (ps->find(name)) return kOfxStatErrExists;
  auto p = std::make_unique<ParamObj>();
  p->name = name;
  p->type = type;
  p->info = info;
  p->effect = ps->effect;
  defineParamDescriptorProps(p->props, type, name);
  p->props.setOpen(ps->effect->props.isOpen());
  if (props) *props = p->props.handle();
  ps->byName[p->name] = p.get();
  ps->list.push_back(std::move(p));
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus pGetHandle(OfxParamSetHandle h, const char* name, OfxParamHandle* param, OfxPropertySetHandle* props) {
  ParamSetObj* ps = paramSetFrom(h);
  if (!ps || !param) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrUnknown;
  ParamObj* p = ps->find(name);
  if (!p) return kOfxStatErrUnknown;
  if (ps->effect && ps->effect->instance && ps->effect->plugin &&
      ps->effect->plugin->options.refuseInstanceParam == name)
    return kOfxStatErrUnknown;
  *param = reinterpret_cast<OfxParamHandle>(static_cast<Object*>(p));
  if (props) *props = p->props.handle();
  return kOfxStatOK;
}

OfxStatus pSetGetPropertySet(OfxParamSetHandle h, OfxPropertySetHandle* props) {
  ParamSetObj* ps = paramSetFrom(h);
  if (!ps || !props) return kOfxStatErrBadHandle;
  *props = ps->effect->props.handle();  // the parameter set shares the effect's property set
  return kOfxStatOK;
}

OfxStatus pGetPropertySet(OfxParamHandle h, OfxPropertySetHandle* props) {
  ParamObj* p = paramFrom(h);
  if (!p || !props) return kOfxStatErrBadHandle;
  *props = p->props.handle();
  return kOfxStatOK;
}

// An instance parameter that holds a value, with its instance; null otherwise.
ParamObj* valueParam(OfxParamHandle h, InstanceImpl** inst) {
  ParamObj* p = paramFrom(h);
  if (!p || !p->effect->instance || p->info.kind == ValueKind::None) return nullptr;
  *inst = p->effect->instance;
  return p;
}

OfxStatus getValueV(OfxParamHandle h, const double* time, va_list ap) {
  MV_GUARD_BEGIN
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(inst->valuesMutex);
  if (p->info.kind == ValueKind::String) {
    char** out = va_arg(ap, char**);
    if (!out) return kOfxStatErrValue;
    if (p->out != p->text) p->out = p->text;  // unchanged text keeps earlier pointers valid
    *out = p->out.data();
    return kOfxStatOK;
  }
  const Vec4 v = p->valueAt(time ? *time : inst->timeNow());
  for (int k = 0; k < p->info.dim; ++k) {
    if (p->info.kind == ValueKind::Int) {
      int* out = va_arg(ap, int*);
      if (out) *out = static_cast<int>(v[static_cast<size_t>(k)]);
    } else {
      double* out = va_arg(ap, double*);
      if (out) *out = v[static_cast<size_t>(k)];
    }
  }
  return kOfxStatOK;
  MV_GUARD_END
}

void updateAnimating(ParamObj& p) {
  p.props.suiteSetInt(kOfxParamPropIsAnimating, 0, p.keys.empty() ? 0 : 1);
}

OfxStatus setValueV(OfxParamHandle h, const double* time, va_list ap) {
  InstanceImpl* inst = nullptr;
  double when = 0;
  ParamObj* p = nullptr;
  MV_GUARD_BEGIN
  p = valueParam(h, &inst);
  if (!p) return kOfxStatErrBadHandle;
  Vec4 v{0, 0, 0, 0};
  std::string s;
  if (p->info.kind == ValueKind::String) {
    const char* c = va_arg(ap, const char*);
    if (!c) return kOfxStatErrValue;
    s = c;
  } else {
    for (int k = 0; k < p->info.dim; ++k)
      v[static_cast<size_t>(k)] =
          p->info.kind == ValueKind::Int ? static_cast<double>(va_arg(ap, int)) : va_arg(ap, double);
    if (p->type == kOfxParamTypeBoolean) v[0] = v[0] != 0 ? 1 : 0;
  }
  {
    std::lock_guard<std::mutex> g(inst->valuesMutex);
    when = time ? *time : inst->timeNow();
    if (p->info.kind == ValueKind::String) {
      p->text = std::move(s);
    } else if (p->keyable() && (time || !p->keys.empty())) {
      p->keys[when] = v;
      updateAnimating(*p);
    } else {
      p->value = v;
    }
  }
  MV_GUARD_END
  // Reported back to the plug-in outside the lock, as the host's own change.
  try {
    inst->pluginEdited(p);
  } catch (...) {
  }
  return kOfxStatOK;
}

OfxStatus pGetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  OfxStatus st = getValueV(h, nullptr, ap);
  va_end(ap);
  return st;
}
OfxStatus pGetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
  va_list ap;
  va_start(ap, time);
  OfxStatus st = getValueV(h, &time, ap);
  va_end(ap);
  return st;
}
OfxStatus pSetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  OfxStatus st = setValueV(h, nullptr, ap);
  va_end(ap);
  return st;
}
OfxStatus pSetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
  va_list ap;
  va_start(ap, time);
  OfxStatus st = setValueV(h, &time, ap);
  va_end(ap);
  return st;
}

// Derivative and integral of a double parameter's piecewise-linear curve (held flat
// outside its keys).
Vec4 slopeAt(const ParamObj& p, double t) {
  Vec4 d{0, 0, 0, 0};
  if (p.keys.size() < 2) return d;
  auto hi = p.keys.upper_bound(t);
  if (hi == p.keys.end() || hi == p.keys.begin()) return d;
  auto lo = std::prev(hi);
  const double dt = hi->first - lo->first;
  for (size_t k = 0; k < 4; ++k) d[k] = (hi->second[k] - lo->second[k]) / dt;
  return d;
}
Vec4 integral(const ParamObj& p, double a, double b) {
  Vec4 sum{0, 0, 0, 0};
  double sign = 1;
  if (a > b) {
    std::swap(a, b);
    sign = -1;
  }
  std::vector<double> points{a};
  for (auto it = p.keys.upper_bound(a); it != p.keys.end() && it->first < b; ++it) points.push_back(it->first);
  points.push_back(b);
  for (size_t i = 1; i < points.size(); ++i) {
    const Vec4 f0 = p.valueAt(points[i - 1]), f1 = p.valueAt(points[i]);
    const double w = points[i] - points[i - 1];
    for (size_t k = 0; k < 4; ++k) sum[k] += sign * 0.5 * (f0[k] + f1[k]) * w;
  }
  return sum;
}

OfxStatus writeDoubles(const ParamObj& p, const Vec4& v, va_list ap) {
  for (int k = 0; k < p.info.dim; ++k) {
    double* out = va_arg(ap, double*);
    if (out) *out = v[static_cast<size_t>(k)];
  }
  return kOfxStatOK;
}

OfxStatus pGetDerivative(OfxParamHandle h, OfxTime time, ...) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p) return kOfxStatErrBadHandle;
  if (p->info.kind != ValueKind::Double) return kOfxStatErrUnsupported;
  Vec4 d;
  {
    std::lock_guard<std::mutex> g(inst->valuesMutex);
    d = slopeAt(*p, time);
  }
  va_list ap;
  va_start(ap, time);
  OfxStatus st = writeDoubles(*p, d, ap);
  va_end(ap);
  return st;
}

OfxStatus pGetIntegral(OfxParamHandle h, OfxTime time1, OfxTime time2, ...) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p) return kOfxStatErrBadHandle;
  if (p->info.kind != ValueKind::Double) return kOfxStatErrUnsupported;
  Vec4 s;
  try {
    std::lock_guard<std::mutex> g(inst->valuesMutex);
    s = integral(*p, time1, time2);
  } catch (...) {
    return kOfxStatErrMemory;
  }
  va_list ap;
  va_start(ap, time2);
  OfxStatus st = writeDoubles(*p, s, ap);
  va_end(ap);
  return st;
}

OfxStatus pGetNumKeys(OfxParamHandle h, unsigned int* n) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p || !n) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(inst->valuesMutex);
  *n = static_cast<unsigned>(p->keys.size());
  return kOfxStatOK;
}

OfxStatus pGetKeyTime(OfxParamHandle h, unsigned int nth, OfxTime* time) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p || !time) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(inst->valuesMutex);
  if (nth >= p->keys.size()) return kOfxStatErrBadIndex;
  *time = std::next(p->keys.begin(), static_cast<long>(nth))->first;
  return kOfxStatOK;
}

constexpr double kKeyDelta = 1e-6;  // "a key at the indicated time"

OfxStatus pGetKeyIndex(OfxParamHandle h, OfxTime time, int direction, int* index) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p || !index) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(inst->valuesMutex);
  *index = -1;
  int i = 0;
  int found = -1;
  for (auto& kv : p->keys) {
    const double kt = kv.first;
    if (direction == 0 && std::fabs(kt - time) <= kKeyDelta) found = i;
    if (direction < 0 && kt < time - kKeyDelta) found = i;
    if (direction > 0 && kt > time + kKeyDelta && found < 0) found = i;
    ++i;
  }
  if (found < 0) return kOfxStatFailed;
  *index = found;
  return kOfxStatOK;
}

OfxStatus pDeleteKey(OfxParamHandle h, OfxTime time) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(inst->valuesMutex);
  for (auto it = p->keys.begin(); it != p->keys.end(); ++it) {
    if (std::fabs(it->first - time) > kKeyDelta) continue;
    if (p->keys.size() == 1) p->value = it->second;  // the last key's value stays
    p->keys.erase(it);
    updateAnimating(*p);
    return kOfxStatOK;
  }
  return kOfxStatErrBadIndex;
}

OfxStatus pDeleteAllKeys(OfxParamHandle h) {
  InstanceImpl* inst = nullptr;
  ParamObj* p = valueParam(h, &inst);
  if (!p) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(inst->valuesMutex);
  if (!p->keys.empty()) p->value = p->valueAt(inst->timeNow());
  p->keys.clear();
  updateAnimating(*p);
  return kOfxStatOK;
}

OfxStatus pCopy(OfxParamHandle to, OfxParamHandle from, OfxTime offset, const OfxRangeD* range) {
  MV_GUARD_BEGIN
  InstanceImpl *ti = nullptr, *fi = nullptr;
  ParamObj* t = valueParam(to, &ti);
  ParamObj* f = valueParam(from, &fi);
  if (!t || !f) return kOfxStatErrBadHandle;
  if (t->type != f->type) return kOfxStatErrValue;
  if (t == f) return kOfxStatOK;
  std::unique_lock<std::mutex> a(ti->valuesMutex, std::defer_lock), b(fi->valuesMutex, std::defer_lock);
  if (ti == fi)
    a.lock();
  else
    std::lock(a, b);
  t->value = f->value;
  t->text = f->text;
  t->keys.clear();
  const bool all = !range || (range->min == 0 && range->max == 0);
  for (auto& kv : f->keys)
    if (all || (kv.first >= range->min && kv.first <= range->max)) t->keys[kv.first + offset] = kv.second;
  updateAnimating(*t);
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus pEditBegin(OfxParamSetHandle h, const char*) { return paramSetFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle; }
OfxStatus pEditEnd(OfxParamSetHandle h) { return paramSetFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle; }

const OfxParameterSuiteV1 kParamSuite = {
    pDefine,        pGetHandle,   pSetGetPropertySet, pGetPropertySet, pGetValue,       pGetValueAtTime,
    pGetDerivative, pGetIntegral, pSetValue,          pSetValueAtTime, pGetNumKeys,     pGetKeyTime,
    pGetKeyIndex,   pDeleteKey,   pDeleteAllKeys,     pCopy,           pEditBegin,      pEditEnd,
};

// ---- message suite ----------------------------------------------------------------------------------------
// Version 2 extends version 1 with persistent messages; one table serves both.
struct MessageSuiteV2 {
  OfxStatus (*message)(void* handle, const char* messageType, const char* messageId, const char* format, ...);
  OfxStatus (*setPersistentMessage)(void* handle, const char* messageType, const char* messageId,
                                    const char* format, ...);
  OfxStatus (*clearPersistentMessage)(void* handle);
};

std::string vformat(const char* fmt, va_list ap) {
  if (!fmt) return std::string();
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

OfxStatus post(void* handle, const char* type, const char* id, const char* fmt, va_list ap, bool persistent) {
  MV_GUARD_BEGIN
  EffectObj* e = effectFrom(handle);
  if (persistent && (!e || !e->instance)) return kOfxStatErrBadHandle;
  Plugin::Impl* pl = e ? e->plugin : nullptr;
  if (!pl) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    pl = gLastHost;
  }
  if (!pl) return kOfxStatFailed;
  Message m;
  m.handle = handle;
  m.instance = e && e->instance ? e->instance->owner : nullptr;
  m.type = type ? type : "";
  m.id = id ? id : "";
  m.text = vformat(fmt, ap);
  m.persistent = persistent;
  if (persistent) {
    std::lock_guard<std::mutex> g(e->instance->persistentMutex);
    e->instance->hasPersistent = true;
    e->instance->persistent = m;
  }
  pl->recordMessage(std::move(m));
  if (!persistent && type && std::strcmp(type, kOfxMessageQuestion) == 0) return pl->options.questionReply;
  return kOfxStatOK;
  MV_GUARD_END
}

OfxStatus msgMessage(void* handle, const char* type, const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = post(handle, type, id, fmt, ap, false);
  va_end(ap);
  return st;
}
OfxStatus msgSetPersistent(void* handle, const char* type, const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  OfxStatus st = post(handle, type, id, fmt, ap, true);
  va_end(ap);
  return st;
}
OfxStatus msgClearPersistent(void* handle) {
  EffectObj* e = effectFrom(handle);
  if (!e || !e->instance) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(e->instance->persistentMutex);
  e->instance->hasPersistent = false;
  return kOfxStatOK;
}

const MessageSuiteV2 kMessageSuite = {msgMessage, msgSetPersistent, msgClearPersistent};

// ---- memory suite -------------------------------------------------------------------------------------------
OfxStatus memAlloc(void*, size_t nBytes, void** data) {
  if (!data) return kOfxStatErrBadHandle;
  *data = std::malloc(nBytes ? nBytes : 1);
  return *data ? kOfxStatOK : kOfxStatErrMemory;
}
OfxStatus memFree(void* data) {
  std::free(data);
  return kOfxStatOK;
}
const OfxMemorySuiteV1 kMemorySuite = {memAlloc, memFree};

}  // namespace

// ---- fetchSuite and registries ------------------------------------------------------------------------------------
const void* fetchSuite(OfxPropertySetHandle host, const char* name, int version) {
  if (!name) return nullptr;
  HostBlock* hb = hostFor(host);
  const bool threads = hb ? hb->multiThreadSuite : true;
  const bool msgV2 = hb ? hb->messageSuiteV2 : true;
  Plugin::Impl* pl = nullptr;
  if (hb) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    pl = hb->plugin;
  }
  const void* suite = nullptr;
  if (!std::strcmp(name, kOfxPropertySuite) && version == 1) suite = mvrun::propertySuite();
  else if (!std::strcmp(name, kOfxImageEffectSuite) && version == 1) suite = &kEffectSuite;
  else if (!std::strcmp(name, kOfxParameterSuite) && version == 1) suite = &kParamSuite;
  else if (!std::strcmp(name, kOfxMemorySuite) && version == 1) suite = &kMemorySuite;
  else if (!std::strcmp(name, kOfxMultiThreadSuite) && version == 1 && threads) suite = threadSuite();
  else if (!std::strcmp(name, kOfxMessageSuite) && (version == 1 || (version == 2 && msgV2))) suite = &kMessageSuite;
  if (pl) {
    try {
      std::lock_guard<std::mutex> g(pl->mutex);
      pl->fetched.push_back(std::string(name) + " v" + std::to_string(version) + (suite ? " offered" : " refused"));
    } catch (...) {
    }
  }
  return suite;
}

HostBlock* createHost(Plugin::Impl* plugin, const LoadOptions& options) {
  auto b = std::make_unique<HostBlock>();
  defineHostProps(b->props, options);
  b->props.setOpen(!options.strictProperties);
  b->host.host = b->props.handle();
  b->host.fetchSuite = &detail::fetchSuite;
  b->plugin = plugin;
  b->multiThreadSuite = options.multiThreadSuite;
  b->messageSuiteV2 = options.messageSuiteV2;
  std::lock_guard<std::mutex> g(gRegistryMutex);
  gHosts.push_back(std::move(b));
  gLastHost = plugin;
  return gHosts.back().get();
}

void retireHost(HostBlock* host) {
  if (!host) return;
  std::lock_guard<std::mutex> g(gRegistryMutex);
  if (gLastHost == host->plugin) gLastHost = nullptr;
  host->plugin = nullptr;
  for (auto it = gHosts.rbegin(); it != gHosts.rend() && !gLastHost; ++it) gLastHost = (*it)->plugin;
}

int outstandingImagesOf(const InstanceImpl* instance) {
  std::lock_guard<std::mutex> g(gImagesMutex);
  int n = 0;
  for (auto& kv : gImages) n += kv.second.owner == instance;
  return n;
}

void releaseImagesOf(const InstanceImpl* instance) {
  std::lock_guard<std::mutex> g(gImagesMutex);
  for (auto it = gImages.begin(); it != gImages.end();)
    it = it->second.owner == instance ? gImages.erase(it) : std::next(it);
}

const OfxImageEffectSuiteV1* effectSuite() { return &kEffectSuite; }
const OfxParameterSuiteV1* paramSuite() { return &kParamSuite; }
const OfxMemorySuiteV1* memSuite() { return &kMemorySuite; }

// ---- parameter values -------------------------------------------------------------------------------------------------
bool ParamObj::keyable() const {
  if (info.kind != ValueKind::Int && info.kind != ValueKind::Double) return false;
  if (type == kOfxParamTypeBoolean || type == kOfxParamTypeChoice) return false;  // this host animates neither
  int animates = 1;
  props.suiteGetInt(kOfxParamPropAnimates, 0, &animates);
  return animates != 0;
}

Vec4 ParamObj::valueAt(double t) const {
  if (keys.empty()) return value;
  auto hi = keys.lower_bound(t);
  if (hi == keys.begin()) return hi->second;
  if (hi == keys.end()) return std::prev(hi)->second;
  if (hi->first == t) return hi->second;
  auto lo = std::prev(hi);
  const double a = (t - lo->first) / (hi->first - lo->first);
  Vec4 v;
  for (size_t k = 0; k < 4; ++k) {
    v[k] = lo->second[k] + (hi->second[k] - lo->second[k]) * a;
    if (info.kind == ValueKind::Int) v[k] = std::round(v[k]);
  }
  return v;
}

}  // namespace detail

const OfxParameterSuiteV1* parameterSuite() { return detail::paramSuite(); }
const OfxImageEffectSuiteV1* imageEffectSuite() { return detail::effectSuite(); }
const OfxMemorySuiteV1* memorySuite() { return detail::memSuite(); }

}  // namespace mvrun

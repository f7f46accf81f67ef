// The parameter suite: defining parameters, reading and setting their values (at a
// time, with keys), derivatives and integrals, keyframes, and the values a parameter
// holds at a time.
#include "runner/host/suite_entry.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <iterator>
#include <memory>
#include <mutex>

namespace mvrun {
namespace detail {

namespace {

// Serves the plug-in's parameter calls against ParamObj records. pDefine creates them while an
// effect is being described; on an instance, the value and key calls find their target through
// valueParam and work under the instance's valuesMutex. A number is read from value, or from the
// key map once keys exist, and ParamObj::valueAt makes that choice for gets, integrals and key
// clearing alike; text has no keys. Setting a value ends with a call to pluginEdited, made once
// the lock is gone. Results and failures come back as status codes.
OfxStatus pDefine(OfxParamSetHandle h, const char* type, const char* name, OfxPropertySetHandle* props) {
  MV_GUARD_BEGIN
  ParamSetObj* ps = paramSetFrom(h);
  if (!ps) return kOfxStatErrBadHandle;
  if (!type || !name) return kOfxStatErrUnknown;
  if (ps->effect->instance) return kOfxStatErrUnsupported;  // parameters are defined while describing
  ParamTypeInfo info = paramTypeInfo(type);
  // An unknown type and a known one that this host does not support get different statuses, so the
  // plug-in can tell them apart.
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
  // list owns the parameter and byName only points at it. The object stays at its heap address
  // when list grows, but the pointer must be taken before the move below empties p.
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
  // The load options can name one parameter that instances pretend not to have. The descriptor
  // still hands it out, so describing works and only the instance lookup fails.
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
  // A parameter of a descriptor has no instance, so value and key calls made while describing end
  // in a bad handle status.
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
    // The plug-in gets a pointer into out, not text, so a later set does not disturb it. The
    // pointer holds until the text has changed and is read again.
    if (p->out != p->text) p->out = p->text;  // unchanged text keeps earlier pointers valid
    *out = p->out.data();
    return kOfxStatOK;
  }
  const Vec4 v = p->valueAt(time ? *time : inst->timeNow());
  // The plug-in passes one pointer for each dimension. A null one is skipped, but its argument is
  // still consumed so that the next dimension lines up.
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

void updateAnimating(ParamObj& p) { p.props.suiteSetInt(kOfxParamPropIsAnimating, 0, p.keys.empty() ? 0 : 1); }

OfxStatus setValueV(OfxParamHandle h, const double* time, va_list ap) {
  // inst and p are declared ahead of the guarded block because the report to pluginEdited needs
  // them after it.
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
    // The arguments are read before the lock is taken. Their number and type come from the
    // parameter's own kind and dimension, so an Int parameter with dim 2 consumes two ints.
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
    // The value is already stored, so an exception from the report does not alter the status.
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
  // upper_bound makes a time exactly on a key use the segment to its right. With keys 0:0, 10:20
  // and 20:20, time 5 gives slope 2, time 10 gives 0, and times before 0 or from 20 on give 0.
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
  // The range is cut at each key strictly inside it, so every piece is straight and the trapezoid
  // rule is exact for a Double. With keys 0:0 and 10:10, the range 5 to 15 becomes 5, 10, 15 and
  // gives 37.5 + 50 = 87.5; from 15 to 5 it gives -87.5.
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

// Expects one double pointer per dimension, which is why both callers turn away other kinds first.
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
  // integral builds a vector, and an allocation failure must not travel into the plug-in as an
  // exception.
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
  // Indices start at 0 and follow time order: with keys at 5 and 12, index 1 is 12 and index 2 is
  // refused.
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
  // Keys come in time order, so the last match wins when looking back and the first when looking
  // forward. With keys at 0, 10 and 20 and time 10, direction -1 gives index 0, direction 0 gives
  // 1 and direction 1 gives 2.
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
  // The value seen at the current time is kept, so it must be worked out before the keys are
  // cleared.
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
  // Copying onto itself has to stop here, since clearing the target's keys below would also clear
  // the source's.
  if (t == f) return kOfxStatOK;
  // Two instances are locked together with std::lock, so opposite copies on two threads cannot
  // deadlock. Within one instance there is a single mutex, and it must be locked only once.
  std::unique_lock<std::mutex> a(ti->valuesMutex, std::defer_lock), b(fi->valuesMutex, std::defer_lock);
  if (ti == fi)
    a.lock();
  else
    std::lock(a, b);
  t->value = f->value;
  t->text = f->text;
  t->keys.clear();
  // The range is tested against the source times, before the offset: keys at 5 and 15, range 0 to
  // 10 and offset 100 leave one key at 105. A null range or 0 to 0 takes them all.
  const bool all = !range || (range->min == 0 && range->max == 0);
  for (auto& kv : f->keys)
    if (all || (kv.first >= range->min && kv.first <= range->max)) t->keys[kv.first + offset] = kv.second;
  updateAnimating(*t);
  return kOfxStatOK;
  MV_GUARD_END
}

// Edits are not grouped: both calls only check the handle.
OfxStatus pEditBegin(OfxParamSetHandle h, const char*) { return paramSetFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle; }
OfxStatus pEditEnd(OfxParamSetHandle h) { return paramSetFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle; }

const OfxParameterSuiteV1 kParamSuite = {
    pDefine,        pGetHandle,   pSetGetPropertySet, pGetPropertySet, pGetValue,   pGetValueAtTime,
    pGetDerivative, pGetIntegral, pSetValue,          pSetValueAtTime, pGetNumKeys, pGetKeyTime,
    pGetKeyIndex,   pDeleteKey,   pDeleteAllKeys,     pCopy,           pEditBegin,  pEditEnd,
};

}  // namespace

const OfxParameterSuiteV1* paramSuite() { return &kParamSuite; }

// ---- parameter values
// -------------------------------------------------------------------------------------------------
bool ParamObj::keyable() const {
  if (info.kind != ValueKind::Int && info.kind != ValueKind::Double) return false;
  if (type == kOfxParamTypeBoolean || type == kOfxParamTypeChoice) return false;  // this host animates neither
  // Starts at 1, so a parameter counts as animating unless the property read stores a 0.
  int animates = 1;
  props.suiteGetInt(kOfxParamPropAnimates, 0, &animates);
  return animates != 0;
}

Vec4 ParamObj::valueAt(double t) const {
  if (keys.empty()) return value;
  // Times outside the keys take the nearest end key. Between keys the value is blended: with 0:0
  // and 10:20, time 2.5 gives a = 0.25 and the value 5.
  auto hi = keys.lower_bound(t);
  if (hi == keys.begin()) return hi->second;
  if (hi == keys.end()) return std::prev(hi)->second;
  if (hi->first == t) return hi->second;
  auto lo = std::prev(hi);
  const double a = (t - lo->first) / (hi->first - lo->first);
  Vec4 v;
  for (size_t k = 0; k < 4; ++k) {
    v[k] = lo->second[k] + (hi->second[k] - lo->second[k]) * a;
    // Int values are rounded to the nearest whole number, halves away from zero, so the cast in
    // getValueV does not truncate them.
    if (info.kind == ValueKind::Int) v[k] = std::round(v[k]);
  }
  return v;
}

}  // namespace detail

const OfxParameterSuiteV1* parameterSuite() { return detail::paramSuite(); }

}  // namespace mvrun

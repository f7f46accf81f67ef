// An effect instance: parameter values, instance-changed events, clips and rendering.
#include "runner/host/internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace mvrun {

using namespace detail;

namespace {

constexpr int kMaxPluginEditDepth = 32;  // a plug-in that keeps editing in reply to its own edits

bool isNumericKind(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Double; }

bool parseDouble(const std::string& text, double& v) {
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && *b == ' ') ++b;
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

bool parseInt(const std::string& text, int& v) {
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && *b == ' ') ++b;
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

}  // namespace

// ---- the running render ------------------------------------------------------------------------------
namespace detail {
namespace {
thread_local const RenderContext* tlRender = nullptr;

// The running render's context when it belongs to this instance.
const RenderContext* renderOf(const InstanceImpl* instance) {
  return tlRender && tlRender->instance == instance ? tlRender : nullptr;
}
}  // namespace

const RenderContext* currentRender() { return tlRender; }
void setCurrentRender(const RenderContext* render) { tlRender = render; }
}  // namespace detail

// ---- InstanceImpl --------------------------------------------------------------------------------------
double InstanceImpl::timeNow() const {
  if (const RenderContext* r = renderOf(this)) return r->time;
  std::lock_guard<std::mutex> g(nowMutex);
  return currentTime;
}
OfxPointD InstanceImpl::scaleNow() const {
  if (const RenderContext* r = renderOf(this)) return r->scale;
  std::lock_guard<std::mutex> g(nowMutex);
  return currentScale;
}
void InstanceImpl::setTime(double t) {
  std::lock_guard<std::mutex> g(nowMutex);
  currentTime = t;
}
void InstanceImpl::setScale(OfxPointD scale) {
  std::lock_guard<std::mutex> g(nowMutex);
  currentScale = scale;
}
Image* InstanceImpl::imageOf(const ClipObj& clip) const {
  if (const RenderContext* r = renderOf(this); r && r->images)
    for (const auto& [name, image] : *r->images)
      if (name == clip.name) return image;
  return clip.image;
}

OfxStatus InstanceImpl::call(const char* action, PropertySet* in, PropertySet* out) {
  if (!plugin) return kOfxStatErrBadHandle;
  ++actionDepth;
  OfxStatus st = plugin->call(action, &effect, in, out);
  if (--actionDepth == 0) flushDeferred();
  return st;
}

OfxStatus InstanceImpl::deliverChange(const std::string& objectType, const std::string& name, const char* reason,
                                      const EventArgs& ev, int depth) {
  PropertySet reasonArgs;
  reasonArgs.defineString(kOfxPropChangeReason, {reason});
  PropertySet args;
  args.defineString(kOfxPropType, {objectType});
  args.defineString(kOfxPropName, {name});
  args.defineString(kOfxPropChangeReason, {reason});
  args.defineDouble(kOfxPropTime, {ev.time});
  args.defineDouble(kOfxImageEffectPropRenderScale, {ev.renderScale.x, ev.renderScale.y});
  setTime(ev.time);

  size_t slot;
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    ChangeEvent c;
    c.type = objectType;
    c.name = name;
    c.reason = reason;
    c.time = ev.time;
    c.renderScale = ev.renderScale;
    c.depth = depth;
    slot = changes.size();
    changes.push_back(std::move(c));
  }
  // Deferred plug-in edits wait for the end of the whole begin / changed / end group.
  ++actionDepth;
  const OfxStatus begin = call(kOfxActionBeginInstanceChanged, &reasonArgs, nullptr);
  const OfxStatus changed = call(kOfxActionInstanceChanged, &args, nullptr);
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    changes[slot].status = changed;
  }
  const OfxStatus end = call(kOfxActionEndInstanceChanged, &reasonArgs, nullptr);
  if (--actionDepth == 0) flushDeferred();
  if (!succeeded(begin)) return begin;
  if (!succeeded(changed)) return changed;
  if (!succeeded(end)) return end;
  return kOfxStatOK;
}

void InstanceImpl::pluginEdited(ParamObj* p) {
  // The event carries the host's current time, wherever the plug-in put a key.
  const double time = timeNow();
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    pluginSets.push_back(p->name);
    if (editMode == PluginEditEvents::Deferred && !destroyed) deferred.emplace_back(p->name, time);
  }
  if (editMode == PluginEditEvents::Off || destroyed) return;
  if (editMode == PluginEditEvents::Deferred) {
    if (actionDepth == 0) flushDeferred();
    return;
  }
  const int depth = ++pluginEditDepth;
  if (depth <= kMaxPluginEditDepth)
    deliverChange(kOfxTypeParameter, p->name, kOfxChangePluginEdited, EventArgs{time, scaleNow()}, depth);
  --pluginEditDepth;
}

void InstanceImpl::flushDeferred() {
  std::unique_lock<std::mutex> g(eventsMutex);
  if (flushing) return;
  flushing = true;
  while (!deferred.empty() && !destroyed) {
    const auto next = deferred.front();
    deferred.erase(deferred.begin());
    g.unlock();
    deliverChange(kOfxTypeParameter, next.first, kOfxChangePluginEdited, EventArgs{next.second, scaleNow()}, 1);
    g.lock();
  }
  deferred.clear();
  flushing = false;
}

ClipObj& InstanceImpl::clip(const std::string& name) {
  ClipObj* c = effect.findClip(name);
  if (!c) throw Error("the plug-in defines no clip named " + name, kOfxStatErrUnknown);
  return *c;
}
const ClipObj& InstanceImpl::clip(const std::string& name) const {
  return const_cast<InstanceImpl*>(this)->clip(name);
}
ParamObj& InstanceImpl::param(const std::string& name) {
  ParamObj* p = effect.params.find(name);
  if (!p) throw Error("the plug-in defines no parameter named " + name, kOfxStatErrUnknown);
  return *p;
}
const ParamObj& InstanceImpl::param(const std::string& name) const {
  return const_cast<InstanceImpl*>(this)->param(name);
}

// ---- Instance: lifetime ---------------------------------------------------------------------------------------
Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Instance::~Instance() {
  InstanceImpl& I = *impl_;
  if (I.plugin) {
    if (!I.destroyed) {
      I.destroyed = true;
      I.call(kOfxActionDestroyInstance, nullptr, nullptr);
    }
    I.plugin->instances.erase(&I);
  }
  releaseImagesOf(&I);
}

OfxStatus Instance::destroy() {
  InstanceImpl& I = *impl_;
  if (I.destroyed || !I.plugin) return I.destroyStatus;
  I.destroyed = true;
  I.destroyStatus = I.call(kOfxActionDestroyInstance, nullptr, nullptr);
  return I.destroyStatus;
}

OfxImageEffectHandle Instance::handle() const {
  return reinterpret_cast<OfxImageEffectHandle>(static_cast<Object*>(&impl_->effect));
}
PropertySet& Instance::properties() { return impl_->effect.props; }
const std::string& Instance::context() const { return impl_->effect.context; }
Plugin& Instance::plugin() {
  if (!impl_->plugin) throw Error("the plug-in has been unloaded", kOfxStatErrBadHandle);
  return *impl_->plugin->owner;
}

void Instance::setTime(double t) { impl_->setTime(t); }
double Instance::time() const { return impl_->timeNow(); }

// ---- parameters ------------------------------------------------------------------------------------------------------
bool Instance::hasParam(const std::string& name) const { return impl_->effect.params.find(name) != nullptr; }
std::vector<std::string> Instance::paramNames() const {
  std::vector<std::string> out;
  for (auto& p : impl_->effect.params.list) out.push_back(p->name);
  return out;
}
std::string Instance::paramType(const std::string& name) const { return impl_->param(name).type; }
PropertySet& Instance::paramProperties(const std::string& name) { return impl_->param(name).props; }
bool Instance::isEnabled(const std::string& name) const {
  return impl_->param(name).props.getInt(kOfxParamPropEnabled) != 0;
}
bool Instance::isSecret(const std::string& name) const {
  return impl_->param(name).props.getInt(kOfxParamPropSecret) != 0;
}

namespace {

[[noreturn]] void wrongType(const ParamObj& p, const char* wanted) {
  throw Error("parameter " + p.name + " is " + p.type + ", not " + wanted, kOfxStatErrValue);
}

void requireType(const ParamObj& p, std::initializer_list<const char*> types, const char* wanted) {
  for (const char* t : types)
    if (p.type == t) return;
  wrongType(p, wanted);
}

// Sets a numeric value as the host's own edit: a key at `keyTime` when given (the
// parameter must animate), else a key at the current time when the parameter already
// has keys, else the constant value.
void storeNumeric(InstanceImpl& I, ParamObj& p, Vec4 v, const double* keyTime) {
  if (!isNumericKind(p.info.kind)) wrongType(p, "a numeric parameter");
  if (p.type == kOfxParamTypeBoolean) v[0] = v[0] != 0 ? 1 : 0;
  if (p.info.kind == ValueKind::Int)
    for (auto& x : v) x = std::round(x);
  std::lock_guard<std::mutex> g(I.valuesMutex);
  if (keyTime) {
    if (!p.keyable()) throw Error("parameter " + p.name + " does not animate", kOfxStatErrValue);
    p.keys[*keyTime] = v;
  } else if (!p.keys.empty()) {
    p.keys[I.timeNow()] = v;
  } else {
    p.value = v;
  }
  p.props.suiteSetInt(kOfxParamPropIsAnimating, 0, p.keys.empty() ? 0 : 1);
}

Vec4 readNumeric(const InstanceImpl& I, const ParamObj& p, const double* time) {
  if (!isNumericKind(p.info.kind)) wrongType(p, "a numeric parameter");
  std::lock_guard<std::mutex> g(I.valuesMutex);
  return p.valueAt(time ? *time : I.timeNow());
}

}  // namespace

void Instance::setDouble(const std::string& name, double v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  storeNumeric(*impl_, p, Vec4{v, 0, 0, 0}, nullptr);
}
void Instance::setDoubleAt(const std::string& name, double time, double v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  storeNumeric(*impl_, p, Vec4{v, 0, 0, 0}, &time);
}
void Instance::setInt(const std::string& name, int v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeInteger, kOfxParamTypeChoice, kOfxParamTypeBoolean}, "an integer");
  storeNumeric(*impl_, p, Vec4{static_cast<double>(v), 0, 0, 0}, nullptr);
}
void Instance::setBool(const std::string& name, bool v) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeBoolean}, "a boolean");
  storeNumeric(*impl_, p, Vec4{v ? 1.0 : 0.0, 0, 0, 0}, nullptr);
}
void Instance::setChoice(const std::string& name, int index) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  storeNumeric(*impl_, p, Vec4{static_cast<double>(index), 0, 0, 0}, nullptr);
}
void Instance::setChoiceLabel(const std::string& name, const std::string& label) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  const std::vector<std::string> options = choiceOptions(name);
  auto it = std::find(options.begin(), options.end(), label);
  if (it == options.end()) {
    std::string all;
    for (auto& o : options) all += (all.empty() ? "\"" : ", \"") + o + "\"";
    throw Error("parameter " + name + " has no option \"" + label + "\" (options: " + all + ")", kOfxStatErrValue);
  }
  storeNumeric(*impl_, p, Vec4{static_cast<double>(it - options.begin()), 0, 0, 0}, nullptr);
}
void Instance::setString(const std::string& name, const std::string& v) {
  ParamObj& p = impl_->param(name);
  if (p.info.kind != ValueKind::String) wrongType(p, "a string");
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  p.text = v;
}
void Instance::setRGB(const std::string& name, double r, double g, double b) {
  ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeRGB}, "an RGB colour");
  storeNumeric(*impl_, p, Vec4{r, g, b, 0}, nullptr);
}
void Instance::setValues(const std::string& name, const std::vector<double>& v) {
  ParamObj& p = impl_->param(name);
  if (!isNumericKind(p.info.kind)) wrongType(p, "a numeric parameter");
  if (static_cast<int>(v.size()) != p.info.dim)
    throw Error("parameter " + name + " takes " + std::to_string(p.info.dim) + " values, not " +
                    std::to_string(v.size()),
                kOfxStatErrValue);
  Vec4 x{0, 0, 0, 0};
  std::copy(v.begin(), v.end(), x.begin());
  storeNumeric(*impl_, p, x, nullptr);
}

void Instance::setText(const std::string& name, const std::string& text) {
  ParamObj& p = impl_->param(name);
  auto bad = [&](const std::string& what) {
    return Error("parameter " + name + " (" + p.type + "): cannot use \"" + text + "\": " + what, kOfxStatErrValue);
  };
  if (p.info.kind == ValueKind::None) throw bad("it holds no value");
  if (p.info.kind == ValueKind::String) {
    setString(name, text);
    return;
  }
  if (p.type == kOfxParamTypeBoolean) {
    if (text == "1" || text == "true") return setBool(name, true);
    if (text == "0" || text == "false") return setBool(name, false);
    throw bad("expected 0, 1, true or false");
  }
  if (p.type == kOfxParamTypeChoice) {
    const std::vector<std::string> options = choiceOptions(name);
    auto it = std::find(options.begin(), options.end(), text);
    if (it != options.end()) return setChoice(name, static_cast<int>(it - options.begin()));
    int index = 0;
    if (parseInt(text, index) && index >= 0 && index < static_cast<int>(options.size())) return setChoice(name, index);
    std::string all;
    for (size_t i = 0; i < options.size(); ++i) all += (i ? ", " : "") + std::to_string(i) + " \"" + options[i] + "\"";
    throw bad("expected an option label or index (" + all + ")");
  }
  const std::vector<std::string> parts = splitCommas(text);
  if (static_cast<int>(parts.size()) != p.info.dim)
    throw bad("expected " + std::to_string(p.info.dim) + " comma-separated numbers");
  std::vector<double> values;
  for (auto& part : parts) {
    if (p.info.kind == ValueKind::Int) {
      int i = 0;
      if (!parseInt(part, i)) throw bad("\"" + part + "\" is not an integer");
      values.push_back(i);
    } else {
      double d = 0;
      if (!parseDouble(part, d)) throw bad("\"" + part + "\" is not a number");
      values.push_back(d);
    }
  }
  setValues(name, values);
}

void Instance::deleteKeys(const std::string& name) {
  ParamObj& p = impl_->param(name);
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  if (!p.keys.empty()) p.value = p.valueAt(impl_->timeNow());
  p.keys.clear();
  if (p.props.has(kOfxParamPropIsAnimating)) p.props.suiteSetInt(kOfxParamPropIsAnimating, 0, 0);
}
int Instance::numKeys(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  return static_cast<int>(p.keys.size());
}

double Instance::getDouble(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  return readNumeric(*impl_, p, nullptr)[0];
}
double Instance::getDoubleAt(const std::string& name, double time) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeDouble}, "a double");
  return readNumeric(*impl_, p, &time)[0];
}
int Instance::getInt(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeInteger, kOfxParamTypeChoice, kOfxParamTypeBoolean}, "an integer");
  return static_cast<int>(readNumeric(*impl_, p, nullptr)[0]);
}
bool Instance::getBool(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeBoolean}, "a boolean");
  return readNumeric(*impl_, p, nullptr)[0] != 0;
}
int Instance::getChoice(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  return static_cast<int>(readNumeric(*impl_, p, nullptr)[0]);
}
std::vector<std::string> Instance::choiceOptions(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeChoice}, "a choice");
  return p.props.getStrings(kOfxParamPropChoiceOption);
}
std::string Instance::getChoiceLabel(const std::string& name) const {
  const int i = getChoice(name);
  const std::vector<std::string> options = choiceOptions(name);
  if (i < 0 || i >= static_cast<int>(options.size()))
    throw Error("parameter " + name + " holds index " + std::to_string(i) + ", which has no option",
                kOfxStatErrBadIndex);
  return options[static_cast<size_t>(i)];
}
std::string Instance::getString(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  if (p.info.kind != ValueKind::String) wrongType(p, "a string");
  std::lock_guard<std::mutex> g(impl_->valuesMutex);
  return p.text;
}
OfxRGBColourD Instance::getRGB(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeRGB}, "an RGB colour");
  const Vec4 v = readNumeric(*impl_, p, nullptr);
  return OfxRGBColourD{v[0], v[1], v[2]};
}
OfxRGBColourD Instance::getRGBAt(const std::string& name, double time) const {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypeRGB}, "an RGB colour");
  const Vec4 v = readNumeric(*impl_, p, &time);
  return OfxRGBColourD{v[0], v[1], v[2]};
}
std::vector<double> Instance::getValues(const std::string& name) const {
  const ParamObj& p = impl_->param(name);
  const Vec4 v = readNumeric(*impl_, p, nullptr);
  return std::vector<double>(v.begin(), v.begin() + p.info.dim);
}
std::vector<double> Instance::getValuesAt(const std::string& name, double time) const {
  const ParamObj& p = impl_->param(name);
  const Vec4 v = readNumeric(*impl_, p, &time);
  return std::vector<double>(v.begin(), v.begin() + p.info.dim);
}

// ---- events ----------------------------------------------------------------------------------------------------------
OfxStatus Instance::sendChanged(const std::string& name, const char* reason, const EventArgs& ev,
                                const char* objectType) {
  InstanceImpl& I = *impl_;
  if (!I.plugin || I.destroyed) throw Error("the instance has been destroyed", kOfxStatErrBadHandle);
  if (std::strcmp(objectType, kOfxTypeClip) == 0)
    I.clip(name);
  else
    I.param(name);
  return I.deliverChange(objectType, name, reason, ev, 0);
}
OfxStatus Instance::userEdit(const std::string& name, const EventArgs& ev) {
  return sendChanged(name, kOfxChangeUserEdited, ev);
}
OfxStatus Instance::userSetDouble(const std::string& name, double v, const EventArgs& ev) {
  setTime(ev.time);
  setDouble(name, v);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetInt(const std::string& name, int v, const EventArgs& ev) {
  setTime(ev.time);
  setInt(name, v);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetBool(const std::string& name, bool v, const EventArgs& ev) {
  setTime(ev.time);
  setBool(name, v);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetChoice(const std::string& name, int index, const EventArgs& ev) {
  setTime(ev.time);
  setChoice(name, index);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetChoiceLabel(const std::string& name, const std::string& label, const EventArgs& ev) {
  setTime(ev.time);
  setChoiceLabel(name, label);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetString(const std::string& name, const std::string& v, const EventArgs& ev) {
  setTime(ev.time);
  setString(name, v);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetRGB(const std::string& name, double r, double g, double b, const EventArgs& ev) {
  setTime(ev.time);
  setRGB(name, r, g, b);
  return userEdit(name, ev);
}
OfxStatus Instance::userSetText(const std::string& name, const std::string& text, const EventArgs& ev) {
  setTime(ev.time);
  setText(name, text);
  return userEdit(name, ev);
}
OfxStatus Instance::pressButton(const std::string& name, const EventArgs& ev) {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypePushButton}, "a push button");
  return userEdit(name, ev);
}

void Instance::setPluginEditEvents(PluginEditEvents mode) { impl_->editMode = mode; }
PluginEditEvents Instance::pluginEditEvents() const { return impl_->editMode; }
const std::vector<ChangeEvent>& Instance::changes() const { return impl_->changes; }
const std::vector<std::string>& Instance::pluginSets() const { return impl_->pluginSets; }
void Instance::clearChanges() {
  std::lock_guard<std::mutex> g(impl_->eventsMutex);
  impl_->changes.clear();
  impl_->pluginSets.clear();
}

// ---- clips -------------------------------------------------------------------------------------------------------------
void Instance::setImage(const std::string& clip, Image* image) { impl_->clip(clip).image = image; }
void Instance::setClipFormat(const std::string& clip, const std::string& depth, const std::string& components) {
  PropertySet& p = impl_->clip(clip).props;
  p.setString(kOfxImageEffectPropPixelDepth, depth);
  p.setString(kOfxImageEffectPropComponents, components);
}
void Instance::setRegionOfDefinition(const std::string& clip, OfxRectD rod) {
  ClipObj& c = impl_->clip(clip);
  c.rod = rod;
  c.hasRod = true;
}
void Instance::clearRegionOfDefinition(const std::string& clip) { impl_->clip(clip).hasRod = false; }
PropertySet& Instance::clipProperties(const std::string& clip) { return impl_->clip(clip).props; }
int Instance::imageFetches(const std::string& clip) const { return impl_->clip(clip).fetches; }
int Instance::outstandingImages() const { return outstandingImagesOf(impl_.get()); }

// ---- rendering --------------------------------------------------------------------------------------------------------
namespace {

void setGpuArgs(PropertySet& p, const RenderArgs& a) {
  if (!a.gpuArgs) {
    for (const char* n : {kOfxImageEffectPropOpenGLEnabled, kOfxImageEffectPropOpenCLEnabled,
                          kOfxImageEffectPropOpenCLCommandQueue, kOfxImageEffectPropCudaEnabled,
                          kOfxImageEffectPropCudaStream, kOfxImageEffectPropMetalEnabled,
                          kOfxImageEffectPropMetalCommandQueue})
      p.remove(n);
    return;
  }
  if (!p.has(kOfxImageEffectPropMetalEnabled)) {
    p.defineInt(kOfxImageEffectPropOpenGLEnabled, {0});
    p.defineInt(kOfxImageEffectPropOpenCLEnabled, {0});
    p.definePointer(kOfxImageEffectPropOpenCLCommandQueue, {nullptr});
    p.defineInt(kOfxImageEffectPropCudaEnabled, {0});
    p.definePointer(kOfxImageEffectPropCudaStream, {nullptr});
    p.defineInt(kOfxImageEffectPropMetalEnabled, {0});
    p.definePointer(kOfxImageEffectPropMetalCommandQueue, {nullptr});
  }
  p.suiteSetInt(kOfxImageEffectPropOpenCLEnabled, 0, a.openCLEnabled ? 1 : 0);
  p.suiteSetPointer(kOfxImageEffectPropOpenCLCommandQueue, 0, a.openCLCommandQueue);
  p.suiteSetInt(kOfxImageEffectPropCudaEnabled, 0, a.cudaEnabled ? 1 : 0);
  p.suiteSetPointer(kOfxImageEffectPropCudaStream, 0, a.cudaStream);
  p.suiteSetInt(kOfxImageEffectPropMetalEnabled, 0, a.metalEnabled ? 1 : 0);
  p.suiteSetPointer(kOfxImageEffectPropMetalCommandQueue, 0, a.metalCommandQueue);
}

}  // namespace

OfxStatus Instance::render(const RenderArgs& a) {
  InstanceImpl& I = *impl_;
  if (!I.plugin || I.destroyed) throw Error("the instance has been destroyed", kOfxStatErrBadHandle);
  if (a.sequence) {
    const OfxStatus st = beginSequenceRender(a);
    if (!succeeded(st)) return st;
  }
  // Its own arguments and context: other renders of the instance may run meanwhile.
  PropertySet r = I.renderArgs;
  I.setTime(a.time);
  I.setScale(a.renderScale);
  const RenderContext context{&I, a.time, a.renderScale, a.images.empty() ? nullptr : &a.images};
  struct Scope {
    const RenderContext* outer = currentRender();
    explicit Scope(const RenderContext* c) { setCurrentRender(c); }
    ~Scope() { setCurrentRender(outer); }
  } scope(&context);
  r.suiteSetDouble(kOfxPropTime, 0, a.time);
  r.suiteSetString(kOfxImageEffectPropFieldToRender, 0, a.field ? a.field : kOfxImageFieldNone);
  const int window[4] = {a.window.x1, a.window.y1, a.window.x2, a.window.y2};
  r.suiteSetIntN(kOfxImageEffectPropRenderWindow, 4, window);
  const double scale[2] = {a.renderScale.x, a.renderScale.y};
  r.suiteSetDoubleN(kOfxImageEffectPropRenderScale, 2, scale);
  r.suiteSetInt(kOfxImageEffectPropSequentialRenderStatus, 0, a.sequentialRenderStatus ? 1 : 0);
  r.suiteSetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, a.interactiveRenderStatus ? 1 : 0);
  r.suiteSetInt(kOfxImageEffectPropRenderQualityDraft, 0, a.renderQualityDraft ? 1 : 0);
  setGpuArgs(r, a);
  OfxStatus st = I.call(kOfxImageEffectActionRender, &r, nullptr);
  if (a.sequence) {
    const OfxStatus end = endSequenceRender(a);
    if (succeeded(st) && !succeeded(end)) st = end;
  }
  return st;
}

static OfxStatus sequenceAction(InstanceImpl& I, const char* action, const RenderArgs& a) {
  if (!I.plugin || I.destroyed) throw Error("the instance has been destroyed", kOfxStatErrBadHandle);
  PropertySet s = I.sequenceArgs;
  const bool ranged = a.frameRange.min <= a.frameRange.max;
  const double range[2] = {ranged ? a.frameRange.min : a.time, ranged ? a.frameRange.max : a.time};
  s.suiteSetDoubleN(kOfxImageEffectPropFrameRange, 2, range);
  s.suiteSetInt(kOfxPropIsInteractive, 0, a.interactiveRenderStatus ? 1 : 0);
  const double scale[2] = {a.renderScale.x, a.renderScale.y};
  s.suiteSetDoubleN(kOfxImageEffectPropRenderScale, 2, scale);
  s.suiteSetInt(kOfxImageEffectPropSequentialRenderStatus, 0, a.sequentialRenderStatus ? 1 : 0);
  s.suiteSetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, a.interactiveRenderStatus ? 1 : 0);
  setGpuArgs(s, a);
  I.setScale(a.renderScale);
  return I.call(action, &s, nullptr);
}

OfxStatus Instance::beginSequenceRender(const RenderArgs& a) {
  return sequenceAction(*impl_, kOfxImageEffectActionBeginSequenceRender, a);
}
OfxStatus Instance::endSequenceRender(const RenderArgs& a) {
  return sequenceAction(*impl_, kOfxImageEffectActionEndSequenceRender, a);
}

void Instance::setAbortCallback(std::function<bool()> callback) { impl_->abortCallback = std::move(callback); }
long Instance::abortPolls() const { return impl_->abortPolls.load(); }

bool Instance::hasPersistentMessage() const {
  std::lock_guard<std::mutex> g(impl_->persistentMutex);
  return impl_->hasPersistent;
}
Message Instance::persistentMessage() const {
  std::lock_guard<std::mutex> g(impl_->persistentMutex);
  return impl_->persistent;
}

OfxStatus Instance::callAction(const char* action, PropertySet* in, PropertySet* out) {
  return impl_->call(action, in, out);
}

}  // namespace mvrun

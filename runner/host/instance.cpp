// An effect instance: its lifetime, the time and render scale the suites see (those of
// the render running on the calling thread, else the instance's own), actions, and the
// lookups of its clips and parameters. Parameters, events and rendering have files of
// their own (instance_params.cpp, instance_events.cpp, instance_render.cpp).
#include "runner/host/internal.h"

namespace mvrun {

using namespace detail;

// ---- the running render ------------------------------------------------------------------------------
namespace detail {
namespace {
// One per thread, so parallel renders each see their own time, scale and images. It only points at
// the context, which must stay alive until the pointer is replaced.
thread_local const RenderContext* tlRender = nullptr;

// The running render's context when it belongs to this instance.
const RenderContext* renderOf(const InstanceImpl* instance) {
  // A render of another instance on this thread does not count, so its time and scale cannot leak
  // into this one.
  return tlRender && tlRender->instance == instance ? tlRender : nullptr;
}
}  // namespace

const RenderContext* currentRender() { return tlRender; }
void setCurrentRender(const RenderContext* render) { tlRender = render; }
}  // namespace detail

// ---- InstanceImpl --------------------------------------------------------------------------------------
double InstanceImpl::timeNow() const {
  // A render's context is read without the lock, and setTime does not alter what that render sees.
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
  // Images given to the render win over the clip's own, matched by name. A matching entry ends the
  // search even if its image is null; only a clip missing from the list falls back.
  if (const RenderContext* r = renderOf(this); r && r->images)
    for (const auto& [name, image] : *r->images)
      if (name == clip.name) return image;
  return clip.image;
}

OfxStatus InstanceImpl::call(const char* action, PropertySet* in, PropertySet* out) {
  if (!plugin) return kOfxStatErrBadHandle;
  ++actionDepth;
  OfxStatus st = plugin->call(action, &effect, in, out);
  // Actions can nest when a plug-in's edit triggers another one. Only the outermost call brings
  // the depth back to 0 and delivers the deferred edits, so they never arrive in the middle of an
  // action.
  if (--actionDepth == 0) flushDeferred();
  return st;
}

ClipObj& InstanceImpl::clip(const std::string& name) {
  ClipObj* c = effect.findClip(name);
  if (!c) throw Error("the plug-in defines no clip named " + name, kOfxStatErrUnknown);
  return *c;
}
const ClipObj& InstanceImpl::clip(const std::string& name) const { return const_cast<InstanceImpl*>(this)->clip(name); }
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

// Without a plug-in there is nobody to call, so only the images are dropped. Otherwise the destroy
// action runs first, while the instance is still listed and its fetched images can still be
// released by the plug-in; whatever remains is removed last.
Instance::~Instance() {
  InstanceImpl& I = *impl_;
  if (I.plugin) {
    if (!I.destroyed) {
      // Set before the action so that edits made while it runs raise no events.
      I.destroyed = true;
      I.call(kOfxActionDestroyInstance, nullptr, nullptr);
    }
    I.plugin->instances.erase(&I);
  }
  releaseImagesOf(&I);
}

OfxStatus Instance::destroy() {
  InstanceImpl& I = *impl_;
  // A repeated call does not run the action again but returns the status kept from the first. The
  // destructor checks the same flag.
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
  // The instance can outlive its plug-in's library, and the back pointer is then null.
  if (!impl_->plugin) throw Error("the plug-in has been unloaded", kOfxStatErrBadHandle);
  return *impl_->plugin->owner;
}

void Instance::setTime(double t) { impl_->setTime(t); }
double Instance::time() const { return impl_->timeNow(); }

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

// An instance's clips and renders: the images bound to clips, regions of definition,
// the render and sequence actions with their arguments (the GPU extension's among
// them), and abort.
#include "runner/host/internal.h"

namespace mvrun {

using namespace detail;

// ---- clips
// -------------------------------------------------------------------------------------------------------------
void Instance::setImage(const std::string& clip, Image* image) { impl_->clip(clip).image = image; }
// Writes the clip's own properties only; an image already bound to the clip is not checked against
// the new format.
void Instance::setClipFormat(const std::string& clip, const std::string& depth, const std::string& components) {
  PropertySet& p = impl_->clip(clip).props;
  p.setString(kOfxImageEffectPropPixelDepth, depth);
  p.setString(kOfxImageEffectPropComponents, components);
}
void Instance::setRegionOfDefinition(const std::string& clip, OfxRectD rod) {
  ClipObj& c = impl_->clip(clip);
  c.rod = rod;
  // The flag, not the rectangle, says that a region was given, so an all-zero rectangle can be set
  // on purpose. Clearing drops only the flag and leaves the old rectangle in place.
  c.hasRod = true;
}
void Instance::clearRegionOfDefinition(const std::string& clip) { impl_->clip(clip).hasRod = false; }
PropertySet& Instance::clipProperties(const std::string& clip) { return impl_->clip(clip).props; }
int Instance::imageFetches(const std::string& clip) const { return impl_->clip(clip).fetches; }
int Instance::outstandingImages() const { return outstandingImagesOf(impl_.get()); }

// ---- rendering
// --------------------------------------------------------------------------------------------------------
namespace {

// Shared by the render and sequence actions, so both present the GPU properties in the same way.
void setGpuArgs(PropertySet& p, const RenderArgs& a) {
  if (!a.gpuArgs) {
    // Removed, not set to 0, so the plug-in finds no GPU properties at all in the arguments.
    for (const char* n :
         {kOfxImageEffectPropOpenGLEnabled, kOfxImageEffectPropOpenCLEnabled, kOfxImageEffectPropOpenCLCommandQueue,
          kOfxImageEffectPropCudaEnabled, kOfxImageEffectPropCudaStream, kOfxImageEffectPropMetalEnabled,
          kOfxImageEffectPropMetalCommandQueue})
      p.remove(n);
    return;
  }
  // One property stands for the whole group, so a new GPU argument belongs both in this block and
  // in the removal list above.
  if (!p.has(kOfxImageEffectPropMetalEnabled)) {
    // Nothing below sets the OpenGL flag, so it keeps the 0 defined here.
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

// Runs one render action on a private copy of the arguments, wrapped in begin and end sequence
// actions when a.sequence is set. The status returned is that of the first action to fail, else
// the render's.
OfxStatus Instance::render(const RenderArgs& a) {
  InstanceImpl& I = *impl_;
  if (!I.plugin || I.destroyed) throw Error("the instance has been destroyed", kOfxStatErrBadHandle);
  if (a.sequence) {
    const OfxStatus st = beginSequenceRender(a);
    // If the begin action fails, neither the render nor the end action is sent.
    if (!succeeded(st)) return st;
  }
  // Its own arguments and context: other renders of the instance may run meanwhile.
  PropertySet r = I.renderArgs;
  // Time and scale also go to the instance, where they remain as the current ones after this
  // render's context is gone.
  I.setTime(a.time);
  I.setScale(a.renderScale);
  // Holds a pointer into the caller's arguments, so it may not outlive this call. An empty image
  // list becomes null.
  const RenderContext context{&I, a.time, a.renderScale, a.images.empty() ? nullptr : &a.images};
  // Puts back the previous context on each way out, exceptions included, so a render nested in
  // another returns to the outer one's time and images. The outer pointer is saved before the
  // constructor body replaces it.
  struct Scope {
    const RenderContext* outer = currentRender();
    explicit Scope(const RenderContext* c) { setCurrentRender(c); }
    ~Scope() { setCurrentRender(outer); }
  } scope(&context);
  r.suiteSetDouble(kOfxPropTime, 0, a.time);
  r.suiteSetString(kOfxImageEffectPropFieldToRender, 0, a.field ? a.field : kOfxImageFieldNone);
  // The order is x1, y1, x2, y2, as the render window property expects.
  const int window[4] = {a.window.x1, a.window.y1, a.window.x2, a.window.y2};
  r.suiteSetIntN(kOfxImageEffectPropRenderWindow, 4, window);
  const double scale[2] = {a.renderScale.x, a.renderScale.y};
  r.suiteSetDoubleN(kOfxImageEffectPropRenderScale, 2, scale);
  r.suiteSetInt(kOfxImageEffectPropSequentialRenderStatus, 0, a.sequentialRenderStatus ? 1 : 0);
  r.suiteSetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, a.interactiveRenderStatus ? 1 : 0);
  r.suiteSetInt(kOfxImageEffectPropRenderQualityDraft, 0, a.renderQualityDraft ? 1 : 0);
  setGpuArgs(r, a);
  OfxStatus st = I.call(kOfxImageEffectActionRender, &r, nullptr);
  // The end action is sent even when the render failed, to match the begin action that succeeded.
  if (a.sequence) {
    const OfxStatus end = endSequenceRender(a);
    // A failed end counts only if the render succeeded; when both fail, the render's status is
    // kept.
    if (succeeded(st) && !succeeded(end)) st = end;
  }
  return st;
}

static OfxStatus sequenceAction(InstanceImpl& I, const char* action, const RenderArgs& a) {
  if (!I.plugin || I.destroyed) throw Error("the instance has been destroyed", kOfxStatErrBadHandle);
  // A copy, so values filled in for one action do not carry over into the next.
  PropertySet s = I.sequenceArgs;
  // A minimum above the maximum means no range was given, and the single time is used for both
  // ends: min 1, max 0 and time 12 give {12, 12}. Equal ends count as a range of one frame.
  const bool ranged = a.frameRange.min <= a.frameRange.max;
  const double range[2] = {ranged ? a.frameRange.min : a.time, ranged ? a.frameRange.max : a.time};
  s.suiteSetDoubleN(kOfxImageEffectPropFrameRange, 2, range);
  s.suiteSetInt(kOfxPropIsInteractive, 0, a.interactiveRenderStatus ? 1 : 0);
  const double scale[2] = {a.renderScale.x, a.renderScale.y};
  s.suiteSetDoubleN(kOfxImageEffectPropRenderScale, 2, scale);
  s.suiteSetInt(kOfxImageEffectPropSequentialRenderStatus, 0, a.sequentialRenderStatus ? 1 : 0);
  s.suiteSetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, a.interactiveRenderStatus ? 1 : 0);
  setGpuArgs(s, a);
  // Only the scale is set; the instance's current time is left alone.
  I.setScale(a.renderScale);
  return I.call(action, &s, nullptr);
}

// Lets a caller put one begin and end pair around many renders, each with a.sequence off; with it
// on, every render would send its own pair.
OfxStatus Instance::beginSequenceRender(const RenderArgs& a) {
  return sequenceAction(*impl_, kOfxImageEffectActionBeginSequenceRender, a);
}
OfxStatus Instance::endSequenceRender(const RenderArgs& a) {
  return sequenceAction(*impl_, kOfxImageEffectActionEndSequenceRender, a);
}

void Instance::setAbortCallback(std::function<bool()> callback) { impl_->abortCallback = std::move(callback); }
// The counter is atomic, so it can be read while a render is polling on another thread.
long Instance::abortPolls() const { return impl_->abortPolls.load(); }

}  // namespace mvrun

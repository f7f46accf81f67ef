// Instance-changed events: user edits and other changes sent from the test side, and
// the plug-in's own parameter sets reported back to it at once, after the outermost
// action, or not at all.
#include "runner/host/internal.h"

#include <cstring>

namespace mvrun {

using namespace detail;

namespace {

// Limits nesting in the immediate mode: edits down to depth 32 are reported, and the one at depth
// 33 is recorded without an event, which ends the chain.
constexpr int kMaxPluginEditDepth = 32;  // a plug-in that keeps editing in reply to its own edits

}  // namespace

// Sends one change as the begin, changed and end actions and records it in the change list. A
// depth of 0 marks a change sent from the test side, 1 or more a plug-in's own edit.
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
  // The plug-in may read parameters while it handles the event, so the instance's current time has
  // to match the event's first.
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
    // An index is kept rather than a reference, because events nested in the actions below can
    // grow the vector and move its elements.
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
  // The end action is sent even if an earlier one failed, so the plug-in always sees a complete
  // group. The first failure in calling order is what gets returned.
  const OfxStatus end = call(kOfxActionEndInstanceChanged, &reasonArgs, nullptr);
  if (--actionDepth == 0) flushDeferred();
  if (!succeeded(begin)) return begin;
  if (!succeeded(changed)) return changed;
  if (!succeeded(end)) return end;
  return kOfxStatOK;
}

// Each edit is noted in pluginSets whatever the mode; the mode only decides whether and when an
// event follows. After destruction has begun there is none.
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
    // Outside any action nothing else would drain the queue, so it is done right away.
    if (actionDepth == 0) flushDeferred();
    return;
  }
  const int depth = ++pluginEditDepth;
  if (depth <= kMaxPluginEditDepth)
    deliverChange(kOfxTypeParameter, p->name, kOfxChangePluginEdited, EventArgs{time, scaleNow()}, depth);
  --pluginEditDepth;
}

// The lock is dropped around each delivery because the plug-in may edit again, which takes the
// same mutex. Such edits join the queue and are picked up by this loop in order.
void InstanceImpl::flushDeferred() {
  std::unique_lock<std::mutex> g(eventsMutex);
  // A delivery ends with a flush of its own, which has to return here instead of starting a second
  // loop.
  if (flushing) return;
  flushing = true;
  while (!deferred.empty() && !destroyed) {
    const auto next = deferred.front();
    deferred.erase(deferred.begin());
    g.unlock();
    deliverChange(kOfxTypeParameter, next.first, kOfxChangePluginEdited, EventArgs{next.second, scaleNow()}, 1);
    g.lock();
  }
  // If the instance was destroyed during the loop, the edits still waiting are dropped.
  deferred.clear();
  flushing = false;
}

// ---- events
// ----------------------------------------------------------------------------------------------------------
OfxStatus Instance::sendChanged(const std::string& name, const char* reason, const EventArgs& ev,
                                const char* objectType) {
  InstanceImpl& I = *impl_;
  if (!I.plugin || I.destroyed) throw Error("the instance has been destroyed", kOfxStatErrBadHandle);
  // The lookup is made only for its exception: an unknown name throws before any time is set or
  // event recorded.
  if (std::strcmp(objectType, kOfxTypeClip) == 0)
    I.clip(name);
  else
    I.param(name);
  return I.deliverChange(objectType, name, reason, ev, 0);
}
OfxStatus Instance::userEdit(const std::string& name, const EventArgs& ev) {
  return sendChanged(name, kOfxChangeUserEdited, ev);
}
// Stands for a user moving a control, as do the other setters below: time first, then value, then
// event. The order matters, since the plug-in must find the new value in place when the event
// arrives. If the setter throws, no event is sent.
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
// A button has no value to store, so the press is just the event, once the type has been checked.
OfxStatus Instance::pressButton(const std::string& name, const EventArgs& ev) {
  const ParamObj& p = impl_->param(name);
  requireType(p, {kOfxParamTypePushButton}, "a push button");
  return userEdit(name, ev);
}

void Instance::setPluginEditEvents(PluginEditEvents mode) { impl_->editMode = mode; }
PluginEditEvents Instance::pluginEditEvents() const { return impl_->editMode; }
// This refers to the live list, so later events and clearChanges show through it; copy it to keep
// a snapshot.
const std::vector<ChangeEvent>& Instance::changes() const { return impl_->changes; }
const std::vector<std::string>& Instance::pluginSets() const { return impl_->pluginSets; }
void Instance::clearChanges() {
  std::lock_guard<std::mutex> g(impl_->eventsMutex);
  impl_->changes.clear();
  impl_->pluginSets.clear();
}

}  // namespace mvrun

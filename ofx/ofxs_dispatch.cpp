// The action dispatch: turns the host's actions into calls on a factory or an
// effect instance, and every exception into a status for the host.
#include "ofxs_private.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace OFX {

namespace {

// Routes one host action at a time to the plug-in's factory or to a live effect instance and gives
// the host a status back. registerFactories fills the id table first; mainEntryFor then wraps
// dispatch, which looks up the factory and compares the action name against the known ones.
// Creating an instance stores its pointer in the host handle and in gInstances, later actions find
// it again through instanceFor, and destroying it undoes both. This mutex guards the two tables
// and is held just for the table access, not while plug-in code runs.
std::mutex gRegistryMutex;
std::unordered_map<std::string, PluginFactory*> gFactories;
// Instances this layer created and has not destroyed yet: a pointer read back
// from a handle's instance data is used only if it is one of these.
std::unordered_set<ImageEffect*> gInstances;

// Returns null for an id that was not registered. The table does not own the factory, and the lock
// is gone by the time the caller uses it.
PluginFactory* findFactory(const std::string& id) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto it = gFactories.find(id);
  return it == gFactories.end() ? nullptr : it->second;
}

void addInstance(ImageEffect* e) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  gInstances.insert(e);
}

// False means the pointer was not in the table, as with a second removal.
bool removeInstance(ImageEffect* e) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  return gInstances.erase(e) != 0;
}

// Compares the address without dereferencing it, so a stale pointer may be passed.
bool isInstance(ImageEffect* e) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  return gInstances.count(e) != 0;
}

// A refusal by the host and a null property set both come out as kOfxStatErrBadHandle, whatever
// status the host gave.
OfxPropertySetHandle effectProperties(OfxImageEffectHandle h) {
  if (!h) throw Exception::Suite(kOfxStatErrBadHandle);
  OfxPropertySetHandle props = nullptr;
  if (detail::imageEffectSuite().getPropertySet(h, &props) != kOfxStatOK || !props)
    throw Exception::Suite(kOfxStatErrBadHandle);
  return props;
}

// Resolves the handle for the actions that need an existing instance. Missing instance data reads
// as null and ends in the same bad-handle error as an unregistered pointer.
ImageEffect* instanceFor(OfxImageEffectHandle h) {
  PropertySet props(effectProperties(h));
  auto* e = static_cast<ImageEffect*>(props.getPointerOr(kOfxPropInstanceData, nullptr));
  if (!e || !isInstance(e)) throw Exception::Suite(kOfxStatErrBadHandle);
  return e;
}

bool is(const char* action, const char* name) { return std::strcmp(action, name) == 0; }

// Time, scale and window are required, so a host that omits one makes the render action fail with
// the thrown status. Field and GPU values have fallbacks.
RenderArguments renderArguments(const PropertySet& in) {
  RenderArguments a;
  a.time = in.getDouble(kOfxPropTime);
  a.renderScale.x = in.getDouble(kOfxImageEffectPropRenderScale, 0);
  a.renderScale.y = in.getDouble(kOfxImageEffectPropRenderScale, 1);
  a.renderWindow.x1 = in.getInt(kOfxImageEffectPropRenderWindow, 0);
  a.renderWindow.y1 = in.getInt(kOfxImageEffectPropRenderWindow, 1);
  a.renderWindow.x2 = in.getInt(kOfxImageEffectPropRenderWindow, 2);
  a.renderWindow.y2 = in.getInt(kOfxImageEffectPropRenderWindow, 3);
  a.fieldToRender = detail::fieldFromString(in.getStringOr(kOfxImageEffectPropFieldToRender, kOfxImageFieldNone));
  // A host without a GPU path does not set these properties at all.
  a.isEnabledOpenCLRender = in.getIntOr(kOfxImageEffectPropOpenCLEnabled, 0) != 0;
  a.isEnabledCudaRender = in.getIntOr(kOfxImageEffectPropCudaEnabled, 0) != 0;
  a.isEnabledMetalRender = in.getIntOr(kOfxImageEffectPropMetalEnabled, 0) != 0;
  // A queue or stream is read just when its flag is on; otherwise the member keeps its initial
  // value.
  if (a.isEnabledOpenCLRender) a.pOpenCLCmdQ = in.getPointerOr(kOfxImageEffectPropOpenCLCommandQueue, nullptr);
  if (a.isEnabledCudaRender) a.pCudaStream = in.getPointerOr(kOfxImageEffectPropCudaStream, nullptr);
  if (a.isEnabledMetalRender) a.pMetalCmdQ = in.getPointerOr(kOfxImageEffectPropMetalCommandQueue, nullptr);
  return a;
}

// A missing or unknown reason counts as a user edit.
InstanceChangeReason changeReason(const PropertySet& in) {
  return detail::reasonFromString(in.getStringOr(kOfxPropChangeReason, kOfxChangeUserEdited));
}

// Throws on failure and relies on mainEntryFor to turn that into a status.
OfxStatus dispatch(const std::string& pluginId, const char* action, const void* handle, OfxPropertySetHandle inArgs) {
  PluginFactory* factory = findFactory(pluginId);
  if (!factory) return kOfxStatErrUnknown;
  auto* effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  const PropertySet in(inArgs);

  if (is(action, kOfxActionLoad)) {
    factory->load();
    return kOfxStatOK;
  }
  if (is(action, kOfxActionUnload)) {
    factory->unload();
    return kOfxStatOK;
  }
  if (is(action, kOfxActionDescribe)) {
    // The descriptor lives on the stack, so clip and parameter descriptors obtained from it end
    // with this call.
    ImageEffectDescriptor desc(effect);
    factory->describe(desc);
    return kOfxStatOK;
  }
  if (is(action, kOfxImageEffectActionDescribeInContext)) {
    ImageEffectDescriptor desc(effect);
    factory->describeInContext(desc, detail::contextFromString(in.getString(kOfxImageEffectPropContext)));
    return kOfxStatOK;
  }
  if (is(action, kOfxActionCreateInstance)) {
    PropertySet props(effectProperties(effect));
    // The context comes from the effect's own properties here, whereas describe-in-context reads
    // it from the in-arguments.
    const ContextEnum context = detail::contextFromString(props.getString(kOfxImageEffectPropContext));
    std::unique_ptr<ImageEffect> instance(factory->createInstance(effect, context));
    if (!instance) return kOfxStatFailed;
    // Registered before the pointer is published in the handle, so instanceFor cannot read back a
    // pointer that is not yet in the table.
    addInstance(instance.get());
    try {
      props.setPointer(kOfxPropInstanceData, instance.get());
    } catch (...) {
      removeInstance(instance.get());
      throw;
    }
    // From here the handle's instance data refers to the object, and the destroy action deletes
    // it.
    instance.release();
    return kOfxStatOK;
  }
  if (is(action, kOfxActionDestroyInstance)) {
    ImageEffect* instance = instanceFor(effect);
    // Taken out of the table before deletion, so a later action on the same handle is refused
    // instead of reaching freed memory.
    removeInstance(instance);
    try {
      PropertySet(effectProperties(effect)).setPointer(kOfxPropInstanceData, nullptr);
    } catch (const Exception::Suite&) {
      // The instance goes anyway; the host is discarding the handle.
    }
    delete instance;
    return kOfxStatOK;
  }
  if (is(action, kOfxImageEffectActionRender)) {
    ImageEffect* instance = instanceFor(effect);
    instance->render(renderArguments(in));
    return kOfxStatOK;
  }
  if (is(action, kOfxActionBeginInstanceChanged)) {
    instanceFor(effect)->beginChanged(changeReason(in));
    return kOfxStatOK;
  }
  if (is(action, kOfxActionInstanceChanged)) {
    ImageEffect* instance = instanceFor(effect);
    InstanceChangedArgs args;
    args.reason = changeReason(in);
    args.time = in.getDoubleOr(kOfxPropTime, 0.0);
    args.renderScale.x = in.getDoubleOr(kOfxImageEffectPropRenderScale, 1.0, 0);
    args.renderScale.y = in.getDoubleOr(kOfxImageEffectPropRenderScale, 1.0, 1);
    const std::string type = in.getString(kOfxPropType);
    const std::string name = in.getString(kOfxPropName);
    if (type == kOfxTypeParameter) {
      instance->changedParam(args, name);
    } else if (type == kOfxTypeClip) {
      instance->changedClip(args, name);
    } else {
      return kOfxStatReplyDefault;
    }
    return kOfxStatOK;
  }
  if (is(action, kOfxActionEndInstanceChanged)) {
    instanceFor(effect)->endChanged(changeReason(in));
    return kOfxStatOK;
  }
  if (is(action, kOfxActionPurgeCaches)) {
    instanceFor(effect)->purgeCaches();
    return kOfxStatOK;
  }
  if (is(action, kOfxActionSyncPrivateData)) {
    instanceFor(effect)->syncPrivateData();
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

}  // namespace

// Null entries are skipped, and a repeated id replaces the earlier factory. The pointers are
// stored without taking ownership.
void registerFactories(const PluginFactoryArray& factories) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  for (PluginFactory* f : factories)
    if (f) gFactories[f->getID()] = f;
}

// The null check comes first because dispatch hands the action to strcmp.
OfxStatus mainEntryFor(const std::string& pluginId, const char* action, const void* handle, OfxPropertySetHandle inArgs,
                       OfxPropertySetHandle /*outArgs*/) {
  if (!action) return kOfxStatReplyDefault;
  // Nothing may unwind into the host's C code.
  try {
    return dispatch(pluginId, action, handle, inArgs);
  } catch (const Exception::Suite& e) {
    // A thrown status is always a failure, even one that says otherwise.
    return e.status == kOfxStatOK ? kOfxStatFailed : e.status;
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatFailed;
  }
}

}  // namespace OFX

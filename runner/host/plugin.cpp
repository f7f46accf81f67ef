// Loading, describing and unloading a plug-in binary, and creating its instances.
#include "runner/host/internal.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace mvrun {

using namespace detail;

namespace {

// Takes a plug-in binary from dlopen to dlclose. The constructor picks the first matching record,
// gives it a host, then sends load, describe and describe-in-context; when one of these steps
// fails, the earlier ones are undone by hand. Described contexts are kept in contexts, and
// createInstance copies one of them into an instance's effect, clips and parameters before sending
// the create action. The destructor goes the other way: instances, unload, host, descriptors,
// library.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A bare name gives "." and an entry of the root gives "/", so the result is never empty for a
  // non-empty path: "/opt/x.ofx" gives "/opt" and "/x.ofx" gives "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bundle directory of .../Name.ofx.bundle/Contents/<arch>/Name.ofx, else the
// binary's own directory.
std::string bundleOf(const std::string& binary) {
  // For /p/A.ofx.bundle/Contents/Linux-x86-64/A.ofx the second parent is named Contents, so the
  // result is /p/A.ofx.bundle. For /p/A.ofx it is not, and the result is /p. Only the name
  // Contents is tested, not the bundle suffix.
  const std::string arch = parentOf(binary);
  const std::string contents = parentOf(arch);
  if (nameOf(contents) == "Contents") return parentOf(contents);
  return arch;
}

std::string describeStatus(const std::string& step, OfxStatus st) { return step + " returned " + statusName(st); }

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s.empty() ? "none" : s;
}

// A parameter of a new instance: the descriptor's properties, with the default as its
// value.
std::unique_ptr<ParamObj> paramInstance(const ParamObj& dp, EffectObj& e) {
  auto q = std::make_unique<ParamObj>();
  q->name = dp.name;
  q->type = dp.type;
  q->info = dp.info;
  q->effect = &e;
  q->props = dp.props;
  // Has to follow the copy above, which brings the descriptor's own type along.
  q->props.defineString(kOfxPropType, {kOfxTypeParameterInstance});
  if (q->info.kind == ValueKind::String) {
    q->text = q->props.getString(kOfxParamPropDefault);
  } else if (q->info.kind == ValueKind::Int) {
    const std::vector<int> v = q->props.getInts(kOfxParamPropDefault);
    // The value has four slots, so further defaults are ignored.
    for (size_t k = 0; k < v.size() && k < 4; ++k) q->value[k] = v[k];
  } else if (q->info.kind == ValueKind::Double) {
    const std::vector<double> v = q->props.getDoubles(kOfxParamPropDefault);
    for (size_t k = 0; k < v.size() && k < 4; ++k) q->value[k] = v[k];
  }
  return q;
}

}  // namespace

// ---- Plugin::Impl ---------------------------------------------------------------------------
OfxStatus Plugin::Impl::call(const char* action, const void* handle, PropertySet* in, PropertySet* out) {
  try {
    return record->mainEntry(action, handle, in ? in->handle() : nullptr, out ? out->handle() : nullptr);
  } catch (...) {
    // The mutex is taken only to count the exception. Holding it during mainEntry would deadlock
    // as soon as the plug-in posted a message, because recordMessage takes the same mutex.
    std::lock_guard<std::mutex> g(mutex);
    ++escaped;
    return kOfxStatErrFatal;
  }
}

const EffectObj& Plugin::Impl::contextDescriptor(const std::string& context) const {
  // An empty name means the context from the load options. Nothing is described on demand here; a
  // context not yet described is an error.
  const std::string& c = context.empty() ? options.context : context;
  auto it = contexts.find(c);
  if (it == contexts.end()) throw Error("context " + c + " has not been described", kOfxStatErrUnknown);
  return *it->second;
}

void Plugin::Impl::recordMessage(Message m) {
  std::lock_guard<std::mutex> g(mutex);
  messages.push_back(std::move(m));
}

// ---- Plugin ------------------------------------------------------------------------------------
Plugin::Plugin(const LoadOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl& I = *impl_;
  I.owner = this;
  I.options = options;
  I.binaryPath = options.binaryPath;
  I.bundlePath = bundleOf(options.binaryPath);
  if (I.binaryPath.empty()) throw Error("no plug-in binary path given");
  if (options.numCPUs > 0) setThreadCPUs(options.numCPUs);

  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of an action, and
  // RTLD_LOCAL keeps the plug-in's symbols from being used by libraries loaded later.
  I.library = ::dlopen(I.binaryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!I.library) {
    const char* why = ::dlerror();
    throw Error("cannot load the plug-in binary " + I.binaryPath + ": " + (why ? why : "unknown error"));
  }
  // From here on the destructor does not run if we throw: undo by hand.
  auto abandon = [&](const std::string& what, OfxStatus st) {
    // Works backwards through the steps taken so far, with the library last because unload still
    // runs code in it. The Error is returned, not thrown, so that each caller throws it.
    if (I.loaded) I.call(kOfxActionUnload, nullptr, nullptr, nullptr);
    if (I.host) retireHost(I.host);
    if (I.options.unloadLibrary) ::dlclose(I.library);
    I.library = nullptr;
    return Error(what, st);
  };

  auto* count = reinterpret_cast<OfxGetNumberOfPluginsFn*>(::dlsym(I.library, "OfxGetNumberOfPlugins"));
  auto* get = reinterpret_cast<OfxGetPluginFn*>(::dlsym(I.library, "OfxGetPlugin"));
  if (!count || !get)
    throw abandon(I.binaryPath + " does not export OfxGetNumberOfPlugins and OfxGetPlugin",
                  kOfxStatErrMissingHostFeature);

  const int n = count();
  std::vector<std::string> seen;
  for (int i = 0; i < n && !I.record; ++i) {
    OfxPlugin* p = get(i);
    if (!p) continue;
    const std::string api = p->pluginApi ? p->pluginApi : "";
    const std::string id = p->pluginIdentifier ? p->pluginIdentifier : "";
    // Noted before the filters below, so that when nothing fits the error can list the rejected
    // plug-ins too.
    seen.push_back(id + " (" + api + " " + std::to_string(p->apiVersion) + ")");
    // An empty pluginId accepts any identifier, and the loop stops at the first record that passes
    // every test.
    if (!options.pluginId.empty() && id != options.pluginId) continue;
    if (api != kOfxImageEffectPluginApi) continue;
    if (p->apiVersion != kOfxImageEffectPluginApiVersion) continue;
    if (!p->setHost || !p->mainEntry) continue;
    I.record = p;
  }
  if (!I.record)
    throw abandon(I.binaryPath + " holds no usable " + std::string(kOfxImageEffectPluginApi) + " " +
                      std::to_string(kOfxImageEffectPluginApiVersion) + " plug-in" +
                      (options.pluginId.empty() ? "" : " named " + options.pluginId) + " (it offers " +
                      std::to_string(n) + ": " + joined(seen) + ")",
                  kOfxStatErrUnknown);

  I.host = createHost(&I, options);
  // The plug-in must have its host before the first action, since it fetches its suites from
  // there.
  I.record->setHost(&I.host->host);

  OfxStatus st = I.call(kOfxActionLoad, nullptr, nullptr, nullptr);
  if (!succeeded(st)) throw abandon(describeStatus(kOfxActionLoad, st), st);
  // Set only after success, so that neither abandon nor the destructor sends unload to a plug-in
  // that never loaded.
  I.loaded = true;

  I.descriptor = std::make_unique<EffectObj>();
  EffectObj& d = *I.descriptor;
  // These links must be in place before describe: the suites go from a parameter set to its
  // effect, and from an effect to its plug-in.
  d.plugin = &I;
  d.params.effect = &d;
  defineEffectDescriptorProps(d.props, identifier(), versionMajor(), versionMinor(), I.bundlePath);
  d.props.setOpen(!options.strictProperties);
  // A host with a warm plug-in cache describes the same descriptor once more.
  for (int pass = 0; pass < (options.describeTwice ? 2 : 1); ++pass) {
    st = I.call(kOfxActionDescribe, &d, nullptr, nullptr);
    // Describe has to answer exactly kOfxStatOK, while load and create are judged by succeeded().
    if (st != kOfxStatOK) throw abandon(describeStatus(kOfxActionDescribe, st), st);
  }

  try {
    // describeInContext throws without undoing the load, so its error is caught and thrown again
    // through abandon with the same text and status.
    describeInContext(options.context);
  } catch (const Error& e) {
    throw abandon(e.what(), e.status());
  }
}

Plugin::~Plugin() {
  Impl& I = *impl_;
  // Instances first, as a host closes its nodes before unloading the plug-in.
  for (InstanceImpl* inst : std::vector<InstanceImpl*>(I.instances.begin(), I.instances.end())) {
    // The loop runs over a copy of the set, so changes to instances during a destroy action cannot
    // upset it. The flag keeps an instance from being destroyed twice.
    if (!inst->destroyed) {
      inst->destroyed = true;
      inst->call(kOfxActionDestroyInstance, nullptr, nullptr);
    }
    releaseImagesOf(inst);
    // Callers own the Instance objects and may keep them longer than the Plugin, so the link back
    // is cut.
    inst->plugin = nullptr;
  }
  I.instances.clear();
  if (I.loaded) I.call(kOfxActionUnload, nullptr, nullptr, nullptr);
  retireHost(I.host);
  // The descriptors stay until unload has returned, as their addresses are the handles the plug-in
  // was given. The library closes last because record points into it.
  I.contexts.clear();
  I.descriptor.reset();
  if (I.library && I.options.unloadLibrary) ::dlclose(I.library);
}

const std::string& Plugin::binaryPath() const { return impl_->binaryPath; }
const std::string& Plugin::bundlePath() const { return impl_->bundlePath; }
std::string Plugin::identifier() const {
  return impl_->record->pluginIdentifier ? impl_->record->pluginIdentifier : "";
}
unsigned Plugin::versionMajor() const { return impl_->record->pluginVersionMajor; }
unsigned Plugin::versionMinor() const { return impl_->record->pluginVersionMinor; }
const std::string& Plugin::defaultContext() const { return impl_->options.context; }
PropertySet& Plugin::hostProperties() { return impl_->host->props; }
const PropertySet& Plugin::effectProperties() const { return impl_->descriptor->props; }

void Plugin::describeInContext(const std::string& context) {
  Impl& I = *impl_;
  // A context is described once; later calls, including the one in each createInstance, return
  // here.
  if (I.contexts.count(context)) return;
  const PropertySet& dp = I.descriptor->props;
  std::vector<std::string> supported;
  // A missing property, or one that is not a string, leaves the list empty, and the context is
  // then refused as unsupported.
  if (dp.has(kOfxImageEffectPropSupportedContexts) && dp.type(kOfxImageEffectPropSupportedContexts) == PropType::String)
    supported = dp.getStrings(kOfxImageEffectPropSupportedContexts);
  if (std::find(supported.begin(), supported.end(), context) == supported.end())
    throw Error("the plug-in does not support the context " + context + " (it supports: " + joined(supported) + ")",
                kOfxStatErrUnsupported);

  auto e = std::make_unique<EffectObj>();
  e->plugin = &I;
  e->context = context;
  e->params.effect = e.get();
  // The context starts from a copy of the general description, so what the plug-in changes for one
  // context does not reach the others.
  e->props = dp;
  PropertySet in;
  in.defineString(kOfxImageEffectPropContext, {context});
  OfxStatus st = I.call(kOfxImageEffectActionDescribeInContext, e.get(), &in, nullptr);
  if (st != kOfxStatOK)
    throw Error(describeStatus(std::string(kOfxImageEffectActionDescribeInContext) + " (" + context + ")", st), st);
  // Stored only after success, so a failed context can be tried again. Moving the pointer leaves
  // the object where it is, and handles to it stay valid.
  I.contexts[context] = std::move(e);
}

const PropertySet& Plugin::contextProperties(const std::string& context) const {
  return impl_->contextDescriptor(context).props;
}

std::vector<ClipInfo> Plugin::clips(const std::string& context) const {
  std::vector<ClipInfo> out;
  // The returned property pointers lead into the stored descriptor, so they must not be used after
  // the Plugin is gone.
  for (auto& c : impl_->contextDescriptor(context).clips) out.push_back(ClipInfo{c->name, &c->props});
  return out;
}

std::vector<ParamInfo> Plugin::params(const std::string& context) const {
  std::vector<ParamInfo> out;
  for (auto& p : impl_->contextDescriptor(context).params.list) out.push_back(ParamInfo{p->name, p->type, &p->props});
  return out;
}

bool Plugin::hasParam(const std::string& name, const std::string& context) const {
  return impl_->contextDescriptor(context).params.find(name) != nullptr;
}

ParamInfo Plugin::param(const std::string& name, const std::string& context) const {
  const ParamObj* p = impl_->contextDescriptor(context).params.find(name);
  if (!p) throw Error("the plug-in defines no parameter named " + name, kOfxStatErrUnknown);
  return ParamInfo{p->name, p->type, &p->props};
}

std::vector<Message> Plugin::messages() const {
  // The list is copied under the lock, so messages posted later do not change what the caller
  // holds.
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->messages;
}
void Plugin::clearMessages() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->messages.clear();
}
std::vector<std::string> Plugin::fetchedSuites() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->fetched;
}
int Plugin::escapedExceptions() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->escaped;
}
OfxStatus Plugin::callAction(const char* action, const void* handle, PropertySet* in, PropertySet* out) {
  return impl_->call(action, handle, in, out);
}

void Plugin::setNumCPUs(unsigned n) { setThreadCPUs(n); }
unsigned Plugin::numCPUs() { return threadCPUs(); }
std::vector<unsigned> Plugin::threadRequests() { return threadRequestLog(); }
void Plugin::clearThreadRequests() { clearThreadRequestLog(); }

// ---- instance creation ---------------------------------------------------------------------------------
std::unique_ptr<Instance> Plugin::createInstance(const InstanceOptions& o) {
  Impl& I = *impl_;
  const std::string context = o.context.empty() ? I.options.context : o.context;
  // Describes the context if that has not happened yet, so the lookup below finds it.
  describeInContext(context);
  const EffectObj& d = *I.contexts.at(context);

  auto impl = std::make_unique<Instance::Impl>();
  InstanceImpl& inst = *impl;
  inst.plugin = &I;
  inst.projectSize = o.projectSize;
  EffectObj& e = inst.effect;
  e.plugin = &I;
  e.instance = &inst;
  e.context = context;
  e.params.effect = &e;

  PropertySet& p = e.props;
  // The descriptor's properties come first, and the instance's own are then defined on top of
  // them.
  p = d.props;
  defineInstanceProps(p, context, o);

  for (auto& dc : d.clips) {
    auto c = std::make_unique<ClipObj>();
    c->name = dc->name;
    c->effect = &e;
    c->props = dc->props;
    defineClipInstanceProps(c->props, o);
    e.clips.push_back(std::move(c));
  }

  for (auto& dp : d.params.list) {
    std::unique_ptr<ParamObj> q = paramInstance(*dp, e);
    // As in pDefine, the name table points at an object owned by list, so the pointer is taken
    // before the move.
    e.params.byName[q->name] = q.get();
    e.params.list.push_back(std::move(q));
  }

  defineRenderArgs(inst.renderArgs);
  defineSequenceArgs(inst.sequenceArgs);

  const bool open = !I.options.strictProperties;
  p.setOpen(open);
  for (auto& c : e.clips) c->props.setOpen(open);
  for (auto& q : e.params.list) q->props.setOpen(open);

  std::unique_ptr<Instance> out(new Instance(std::move(impl)));
  InstanceImpl& live = *out->impl_;
  // The owner is set and the instance registered before the create action, because the plug-in can
  // already call back during it; a message posted then is recorded with this owner.
  live.owner = out.get();
  I.instances.insert(&live);
  OfxStatus st = live.call(kOfxActionCreateInstance, nullptr, nullptr);
  if (!succeeded(st)) {
    live.destroyed = true;  // a failed creation is not followed by a destroy
    throw Error(describeStatus(kOfxActionCreateInstance, st), st);
  }
  return out;
}

}  // namespace mvrun

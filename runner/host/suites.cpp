// fetchSuite, the registry of the OfxHost blocks handed to plug-ins, and the memory
// suite. fetchSuite offers each suite at the versions this host has, as the load
// options allow, and records every request with the plug-in that made it.
#include "runner/host/suite_entry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mvrun {
namespace detail {

namespace {

// ---- the host blocks ---------------------------------------------------------------------------
std::mutex gRegistryMutex;
std::vector<std::unique_ptr<HostBlock>> gHosts;  // never shrinks
Plugin::Impl* gLastHost = nullptr;               // for messages posted with no effect handle

// The host block behind a host property set handle, or null.
HostBlock* hostFor(OfxPropertySetHandle h) {
  std::lock_guard<std::mutex> g(gRegistryMutex);
  const PropertySet* p = PropertySet::fromHandle(h);
  for (auto& b : gHosts)
    if (&b->props == p) return b.get();
  return nullptr;
}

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

// ---- fetchSuite and the host blocks --------------------------------------------------------------------------------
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
  if (!std::strcmp(name, kOfxPropertySuite) && version == 1)
    suite = mvrun::propertySuite();
  else if (!std::strcmp(name, kOfxImageEffectSuite) && version == 1)
    suite = effectSuite();
  else if (!std::strcmp(name, kOfxParameterSuite) && version == 1)
    suite = paramSuite();
  else if (!std::strcmp(name, kOfxMemorySuite) && version == 1)
    suite = &kMemorySuite;
  else if (!std::strcmp(name, kOfxMultiThreadSuite) && version == 1 && threads)
    suite = threadSuite();
  else if (!std::strcmp(name, kOfxMessageSuite) && (version == 1 || (version == 2 && msgV2)))
    suite = messageSuite();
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

Plugin::Impl* lastHostPlugin() {
  std::lock_guard<std::mutex> g(gRegistryMutex);
  return gLastHost;
}

const OfxMemorySuiteV1* memSuite() { return &kMemorySuite; }

}  // namespace detail

const OfxMemorySuiteV1* memorySuite() { return detail::memSuite(); }

}  // namespace mvrun

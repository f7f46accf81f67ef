// The two functions a host looks up in the plug-in binary. They live in their own
// file so that programs linking the support library without a plug-in (and so
// without OFX::Plugin::getPluginIDs) never pull them in.
#include "ofxs_support.h"

#include <deque>
#include <string>
#include <vector>

namespace {

extern "C" {
static void mvSetHost(OfxHost* host) { OFX::setHost(host); }
}

// The plug-in records, built once from the factories and kept for the life of
// the process: the host holds on to the pointers we hand out.
struct PluginRecords {
  std::deque<std::string> ids;  // a deque keeps the identifier texts in place
  std::vector<OfxPlugin> plugins;

  PluginRecords() {
    OFX::PluginFactoryArray factories;
    OFX::Plugin::getPluginIDs(factories);
    OFX::registerFactories(factories);
    for (OFX::PluginFactory* f : factories) {
      if (!f) continue;
      ids.push_back(f->getID());
      OfxPlugin p;
      p.pluginApi = kOfxImageEffectPluginApi;
      p.apiVersion = kOfxImageEffectPluginApiVersion;
      p.pluginIdentifier = ids.back().c_str();
      p.pluginVersionMajor = f->getMajorVersion();
      p.pluginVersionMinor = f->getMinorVersion();
      p.setHost = &mvSetHost;
      p.mainEntry = f->getMainEntry();
      plugins.push_back(p);
    }
  }
};

PluginRecords& records() {
  static PluginRecords r;
  return r;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int OfxGetNumberOfPlugins(void) {
  try {
    return static_cast<int>(records().plugins.size());
  } catch (...) {
    return 0;
  }
}

extern "C" __attribute__((visibility("default"))) OfxPlugin* OfxGetPlugin(int nth) {
  try {
    std::vector<OfxPlugin>& plugins = records().plugins;
    if (nth < 0 || static_cast<size_t>(nth) >= plugins.size()) return nullptr;
    return &plugins[static_cast<size_t>(nth)];
  } catch (...) {
    return nullptr;
  }
}

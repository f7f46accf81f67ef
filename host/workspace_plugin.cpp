#include "host/workspace_plugin.h"

WorkspacePlugin::WorkspacePlugin(OfxImageEffectHandle handle)
    : OFX::ImageEffect(handle), outputClip_(fetchClip("Output")), sourceClip_(fetchClip("Source")) {}

WorkspacePlugin::~WorkspacePlugin() = default;

mv::Settings WorkspacePlugin::gather(double t) const {
  (void)t;
  return mv::Settings();
}

void WorkspacePlugin::changedParam(const OFX::InstanceChangedArgs& args, const std::string& paramName) {
  (void)args;
  (void)paramName;
}

// The plug-in's registration and the description of its single effect.
#include "ofx/ofxs_support.h"
#include "host/controls.h"
#include "host/workspace_plugin.h"
#include "pipeline/opencl_dispatch.h"

namespace {

const char* const kPluginId = "com.morvane.workspace";

class WorkspaceFactory : public OFX::PluginFactoryHelper<WorkspaceFactory> {
 public:
  WorkspaceFactory() : OFX::PluginFactoryHelper<WorkspaceFactory>(kPluginId, 1, 0) {}

  void load() override {}
  // The compiled OpenCL programs go while the OpenCL library is certainly still loaded.
  void unload() override { mv::releaseOpenCLPrograms(); }

  void describe(OFX::ImageEffectDescriptor& desc) override {
    desc.setLabels("Morvane Workspace", "Morvane Workspace", "Morvane Workspace");
    desc.setPluginGrouping("Morvane");
    desc.setPluginDescription(
        "The Morvane iPad color workspace for Resolve: camera input transforms, perceptual reference matching, "
        "Tavrel refine, primaries/curves/vectors, Marrowen palettes, stock looks and film grain, halation and "
        "gates.");
    // Whole lists: a host that describes the same descriptor again (a warm plug-in
    // cache) must not see them twice.
    desc.setSupportedContexts({OFX::eContextFilter, OFX::eContextGeneral});
    desc.setSupportedBitDepths({OFX::eBitDepthFloat});
    desc.setSingleInstance(false);
    desc.setHostFrameThreading(false);
    desc.setSupportsMultiResolution(false);
    desc.setSupportsTiles(false);
    desc.setTemporalClipAccess(false);
    desc.setRenderTwiceAlways(false);
    desc.setSupportsMultipleClipPARs(false);
    desc.setRenderThreadSafety(OFX::eRenderInstanceSafe);
    // Metal renders only where the framework is (the Linux build's Metal file is a CPU
    // stand-in for tests, not something to offer a host).
#ifdef __APPLE__
    desc.setSupportsMetalRender(true);
#else
    desc.setSupportsMetalRender(false);
#endif
    desc.setSupportsOpenCLRender(true);
  }

  void describeInContext(OFX::ImageEffectDescriptor& desc, OFX::ContextEnum /*context*/) override {
    OFX::ClipDescriptor* src = desc.defineClip("Source");
    src->setSupportedComponents({OFX::ePixelComponentRGBA});
    src->setTemporalClipAccess(false);
    src->setSupportsTiles(false);
    src->setIsMask(false);

    OFX::ClipDescriptor* dst = desc.defineClip("Output");
    dst->setSupportedComponents({OFX::ePixelComponentRGBA});
    dst->setSupportsTiles(false);

    OFX::PageParamDescriptor* page = desc.definePageParam("Controls");
    mv::describeControls(desc, *page);
  }

  OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum /*context*/) override {
    return new WorkspacePlugin(handle);
  }
};

}  // namespace

namespace OFX {
namespace Plugin {
void getPluginIDs(PluginFactoryArray& ids) {
  static WorkspaceFactory factory;
  ids.push_back(&factory);
}
}  // namespace Plugin
}  // namespace OFX

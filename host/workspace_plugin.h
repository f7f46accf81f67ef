// One instance of the effect: its clips and controls, its render action and its
// reactions to control changes.
#ifndef MV_WORKSPACE_PLUGIN_H
#define MV_WORKSPACE_PLUGIN_H

#include <mutex>
#include <string>

#include "ofx/ofxs_support.h"
#include "pipeline/builder.h"
#include "pipeline/settings.h"

class WorkspacePlugin : public OFX::ImageEffect {
 public:
  explicit WorkspacePlugin(OfxImageEffectHandle handle);
  ~WorkspacePlugin() override;

  void render(const OFX::RenderArguments& args) override;
  void changedParam(const OFX::InstanceChangedArgs& args, const std::string& paramName) override;

  // Every control's value at time t, converted for the pipeline.
  mv::Settings gather(double t) const;

 private:
  OFX::Clip* outputClip_;
  OFX::Clip* sourceClip_;

  std::mutex paramsMutex;
  mv::CubeCache cubeCache_;
};

#endif

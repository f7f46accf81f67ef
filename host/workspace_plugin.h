// One instance of the effect: its clips and controls, its render action and its
// reactions to control changes.
#ifndef MV_WORKSPACE_PLUGIN_H
#define MV_WORKSPACE_PLUGIN_H

#include <mutex>
#include <string>
#include <vector>

#include "ofx/ofxs_support.h"
#include "host/control_table.h"
#include "pipeline/builder.h"
#include "core/settings.h"

class WorkspacePlugin : public OFX::ImageEffect {
 public:
  explicit WorkspacePlugin(OfxImageEffectHandle handle);
  ~WorkspacePlugin() override;

  void render(const OFX::RenderArguments& args) override;
  void changedParam(const OFX::InstanceChangedArgs& args, const std::string& paramName) override;
  // Lets go of the render state kept between frames (the process's spare parameter
  // blocks and sampled cubes, this instance's hold on its cubes); the next frame
  // builds them again.
  void purgeCaches() override;

  // Every control's value at time t, converted for the pipeline. With problems, also
  // says which chosen file (creative LUT, reference still) cannot be used.
  mv::Settings gather(double t, std::string* problems = nullptr) const;

  // Warns once when a chosen file becomes unusable between renders (removed, or
  // rewritten into something unreadable), and again only after it was usable.
  void reportFileProblems(const std::string& problems);

  // Enables the controls that depend on other choices; with warn, also tells the
  // user when the chosen camera's view LUT cannot be used.
  void updateEnabled(bool warn);

  // Shows the state of the LUT at path in lutStatus, and reports an unusable file.
  void updateLUTStatus(const std::string& path);

  // Fits a match of the frame at time to the reference still and stores it in the
  // match controls; a failure is shown in matchStatus and posted to the host.
  void runMatch(double time);

  // Copies a host frame into packed float RGBA rows, bottom row first (the host's
  // order). False with error set when there is no frame, it is not float RGBA, it is
  // empty or a row cannot be read.
  static bool copyImage(const OFX::Image* image, std::vector<float>& out, int& width, int& height, std::string& error);

  // Asks for a file name and writes the look at time as a .cube LUT (exportType,
  // exportSize); tells the user how it went. A cancelled dialog does nothing.
  void exportLUT(double time);

 private:
  OFX::Clip* outputClip_;
  OFX::Clip* sourceClip_;

  // Fetches control `name` of the table as a P; throws when the table has no such
  // control of that kind.
  template <class P>
  P* control(const char* name);

  // The plain controls (rows with a slot) and their handles, which gather copies
  // into the snapshot.
  struct PlainControl {
    const mv::Control* row;
    OFX::Param* param;
  };
  std::vector<PlainControl> plain_;

  // The controls the explicit code below reads through a conversion, or writes in
  // its reactions.
  OFX::ChoiceParam *inputEncoding_, *outputEncoding_, *viewTransform_, *referenceEncoding_, *referenceView_,
      *matchMethod_, *lutEncoding_, *exportType_, *exportSize_, *palette_, *stockLook_, *grainStock_, *filmGate_;
  OFX::StringParam *referenceFile_, *matchStatus_, *matchProfile_, *lutFile_, *lutStatus_;
  OFX::DoubleParam *matchStrength_, *matchLuminance_, *paletteAmount_, *stockLookAmount_, *grainAmount_, *grainSize_,
      *halation_, *bloom_, *gateAspect_;
  OFX::BooleanParam *protectSkin_, *animateGrain_;
  OFX::RGBParam *paletteShadows_, *paletteMids_, *paletteHighlights_;
  OFX::IntParam* grainSeed_;

  std::mutex paramsMutex;
  mv::CubeCache cubeCache_;

  std::mutex fileProblemsMutex_;
  std::string fileProblems_;  // the problems last reported, empty while the files are usable

  // The stored match profile, parsed once per change of its text rather than on
  // every frame: the text last parsed, whether it held a profile, and the profile.
  // Renders on several threads read it, so it has its own lock.
  bool parseProfile(const std::string& text, mv::PerceptualMatch& out) const;
  mutable std::mutex profileMutex_;
  mutable bool profileRead_ = false;
  mutable std::string profileText_;
  mutable bool profileValid_ = false;
  mutable mv::PerceptualMatch profile_;
};

// The stock look menu option a grain stock selects: 0 none, 3 mono, 4 or 5 a print.
int stockLookForStock(const std::string& name);

#endif

// The effect's controls as a host sees them, a fresh instance's values, and the
// instance's reactions to control changes, all through the real bundle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "controls_table.h"
#include "runner.h"
#include "support/temp_dir.h"

namespace {

using mvtest::ExpectedControl;
using mvtest::kExpectedControls;

// A scratch folder, and the environment the plug-in reads, set before it loads.
std::string scratch() {
  // Removed with its files when the program exits.
  static const TempDir dir;
  // The folder is made on the first call, and every later call returns the same path, so all files
  // of the run share one folder.
  return dir.path();
}

// Replaces a file of the same name. The stream is a temporary, so it is flushed and closed at the
// end of its statement, before the chmod and before anyone reads or runs the file.
std::string writeFile(const std::string& name, const std::string& text, bool executable = false) {
  const std::string path = scratch() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  if (executable) chmod(path.c_str(), 0755);
  return path;
}

// A file chooser standing in for zenity: prints the answer file's text, or
// cancels when there is none.
void useChooser(const std::string& answer) {
  // The path is the same on every call, so the script prints whatever answer was stored last.
  const std::string answerFile = scratch() + "/answer";
  if (answer.empty())
    std::remove(answerFile.c_str());
  else
    writeFile("answer", answer + "\n");
  // The single quotes keep a path with spaces as one word. The script looks for the answer file
  // when it runs: without one it exits with 1 and prints nothing, which is how a cancel is played.
  const std::string script =
      writeFile("chooser.sh", "#!/bin/sh\n[ -f '" + answerFile + "' ] || exit 1\ncat '" + answerFile + "'\n", true);
  // The suite has loaded the plug-in by the time a test gets here, so these tests depend on the
  // variable being looked up when a button is pressed, not once at load.
  setenv("MV_FILE_CHOOSER", script.c_str(), 1);
}

// Builds an identity 3D LUT with red changing fastest, the row order of .cube files. n must be at
// least 2, since each index is divided by n - 1. For n = 5 that makes 125 rows in steps of 0.25,
// the second being "0.250000 0.000000 0.000000".
std::string cube3D(int n) {
  std::string s = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        s += std::to_string(r / double(n - 1)) + " " + std::to_string(g / double(n - 1)) + " " +
             std::to_string(b / double(n - 1)) + "\n";
  return s;
}

// Loads the plug-in once for the whole suite and gives each test its own instance. Googletest
// destroys the fixture object after each test, and fx_ with it, so no fixture instance is left
// when the suite's tear-down deletes the plug-in.
class Controls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty view-LUT folder: every camera maker's LUT is missing.
    mkdir((scratch() + "/luts").c_str(), 0755);
    // Must come before the plug-in is constructed on the next line, so that a value read at load
    // is already this empty folder.
    setenv("MV_LUT_DIR", (scratch() + "/luts").c_str(), 1);
    plugin_ = new mvrun::Plugin();
  }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }
  // Messages are cleared before the instance is created, not after, so that anything reported
  // during creation is still there for the test to see.
  void SetUp() override {
    plugin_->clearMessages();
    fx_ = plugin_->createInstance();
  }
  // Returns a copy, so a list taken earlier does not change when later edits add messages or the
  // log is cleared.
  std::vector<mvrun::Message> messages() const { return plugin_->messages(); }
  static mvrun::Plugin* plugin_;
  std::unique_ptr<mvrun::Instance> fx_;
};
mvrun::Plugin* Controls::plugin_ = nullptr;

TEST_F(Controls, EveryControlAsTheHostSeesIt) {
  auto params = plugin_->params();
  ASSERT_FALSE(params.empty());
  ASSERT_EQ(params[0].name, mvtest::kPageName);
  // Taken before the erase below, after which params[0] is the first real control. With the page
  // gone, params[i] and kExpectedControls[i] describe the same control.
  const mvrun::PropertySet& page = *params[0].props;
  params.erase(params.begin());
  ASSERT_EQ(params.size(), kExpectedControls.size());
  // The literal count pins the number of controls apart from the table, so removing one from both
  // the plug-in and the table still fails here.
  ASSERT_EQ(params.size(), 115u);
  std::vector<std::string> children;
  for (const ExpectedControl& e : kExpectedControls) children.push_back(e.name);
  // Compares whole lists, so the page must name every control, groups included if the table has
  // them, in exactly the table's order.
  EXPECT_EQ(page.getStrings(kOfxParamPropPageChild), children);

  for (size_t i = 0; i < params.size(); ++i) {
    const ExpectedControl& e = kExpectedControls[i];
    const mvrun::PropertySet& p = *params[i].props;
    SCOPED_TRACE(e.name);
    // Name and type are asserted, not expected: after a mismatch every further comparison would be
    // against the wrong row or read a property of the wrong kind.
    ASSERT_EQ(params[i].name, e.name);
    ASSERT_EQ(params[i].type, e.type);
    EXPECT_EQ(p.getString(kOfxPropLabel), e.label);
    EXPECT_EQ(p.getString(kOfxPropShortLabel), e.label);
    EXPECT_EQ(p.getString(kOfxPropLongLabel), e.label);
    EXPECT_EQ(p.getString(kOfxParamPropHint), e.hint);
    EXPECT_EQ(p.getString(kOfxParamPropParent), e.parent);
    // A negative value in the table means the property is not compared for this control. The
    // animates check below works the same way.
    if (e.open >= 0) EXPECT_EQ(p.getInt(kOfxParamPropGroupOpen), e.open);
    const std::string type = e.type;
    if (type == mvtest::kDouble || type == mvtest::kRGB) {
      EXPECT_EQ(p.getDoubles(kOfxParamPropDefault), e.defaults);
    } else if (type == mvtest::kChoice || type == mvtest::kBoolean || type == mvtest::kInteger) {
      // Guards the defaults[0] on the next line, which would read past the end of an empty list.
      ASSERT_EQ(e.defaults.size(), 1u);
      EXPECT_EQ(p.getInt(kOfxParamPropDefault), int(e.defaults[0]));
    } else if (type == mvtest::kString) {
      EXPECT_EQ(p.getString(kOfxParamPropDefault), e.defaultText);
      EXPECT_EQ(p.getString(kOfxParamPropStringMode), e.stringMode);
    }
    if (e.hasRange) {
      // A colour has its limits per component, while the table holds one value for all three, so
      // each component is compared with that same value.
      const int dims = type == mvtest::kRGB ? 3 : 1;
      for (int d = 0; d < dims; ++d) {
        if (type == mvtest::kInteger) {
          EXPECT_EQ(p.getInt(kOfxParamPropMin, d), int(e.min));
          EXPECT_EQ(p.getInt(kOfxParamPropMax, d), int(e.max));
          EXPECT_EQ(p.getInt(kOfxParamPropDisplayMin, d), int(e.displayMin));
          EXPECT_EQ(p.getInt(kOfxParamPropDisplayMax, d), int(e.displayMax));
        } else {
          EXPECT_EQ(p.getDouble(kOfxParamPropMin, d), e.min);
          EXPECT_EQ(p.getDouble(kOfxParamPropMax, d), e.max);
          EXPECT_EQ(p.getDouble(kOfxParamPropDisplayMin, d), e.displayMin);
          EXPECT_EQ(p.getDouble(kOfxParamPropDisplayMax, d), e.displayMax);
        }
      }
    }
    if (type == mvtest::kDouble) {
      // The step is the one number here compared with a tolerance; defaults and limits must match
      // exactly.
      EXPECT_NEAR(p.getDouble(kOfxParamPropIncrement), e.increment, 1e-12);
      EXPECT_EQ(p.getInt(kOfxParamPropDigits), e.digits);
      EXPECT_EQ(p.getString(kOfxParamPropDoubleType), e.doubleType);
    }
    if (e.animates >= 0) EXPECT_EQ(p.getInt(kOfxParamPropAnimates), e.animates);
    if (type == mvtest::kChoice) {
      std::vector<std::string> options = p.getStrings(kOfxParamPropChoiceOption);
      // Order counts as well as wording, because a choice is stored as an index into this list.
      EXPECT_EQ(options, e.options);
    }
    if (p.has(kOfxParamPropSecret)) EXPECT_EQ(p.getInt(kOfxParamPropSecret), int(e.secret));
    if (p.has(kOfxParamPropEvaluateOnChange))
      EXPECT_EQ(p.getInt(kOfxParamPropEvaluateOnChange), int(e.evaluateOnChange));
  }
}

TEST_F(Controls, AFreshInstanceHoldsTheDefaults) {
  // Types not named in the branches below are passed over, as they have no value to compare.
  for (const ExpectedControl& e : kExpectedControls) {
    SCOPED_TRACE(e.name);
    const std::string type = e.type;
    if (type == mvtest::kDouble || type == mvtest::kRGB || type == mvtest::kChoice || type == mvtest::kBoolean ||
        type == mvtest::kInteger)
      EXPECT_EQ(fx_->getValues(e.name), e.defaults);
    else if (type == mvtest::kString)
      EXPECT_EQ(fx_->getString(e.name), e.defaultText);
  }
  EXPECT_TRUE(messages().empty());
  // Enabling and visibility must be right as soon as the instance exists, before any change has
  // been reported to it.
  EXPECT_FALSE(fx_->isEnabled("gateAspect"));
  EXPECT_FALSE(fx_->isEnabled("viewTransform"));
  EXPECT_TRUE(fx_->isSecret("matchProfile"));
}

TEST_F(Controls, PalettePresetsFillColoursOnUserEditsOnly) {
  ASSERT_EQ(fx_->userSetChoiceLabel("palette", "B&W"), kOfxStatOK);
  // All three channels must be exactly equal for a black and white palette, which is why reading
  // red alone is enough in the checks that follow.
  for (const char* name : {"paletteShadows", "paletteMids", "paletteHighlights"}) {
    const OfxRGBColourD c = fx_->getRGB(name);
    EXPECT_EQ(c.r, c.g);
    EXPECT_EQ(c.g, c.b);
  }
  EXPECT_NEAR(fx_->getRGB("paletteShadows").r, 0.020320872, 1e-8);
  EXPECT_NEAR(fx_->getRGB("paletteMids").r, 0.47149792, 1e-8);
  EXPECT_NEAR(fx_->getRGB("paletteHighlights").r, 0.72127295, 1e-8);
  EXPECT_EQ(fx_->getDouble("paletteAmount"), 1.0);

  // "Off" leaves the colours as they were.
  fx_->setDouble("paletteAmount", 0.3);
  // The amount was moved to 0.3 first because a preset sets it to 1: if "Off" were handled like a
  // preset, the check below would see 1.
  ASSERT_EQ(fx_->userSetChoice("palette", 0), kOfxStatOK);
  EXPECT_NEAR(fx_->getRGB("paletteMids").r, 0.47149792, 1e-8);
  EXPECT_EQ(fx_->getDouble("paletteAmount"), 0.3);

  // The same change reported as a plug-in edit or a time change fills nothing.
  for (const char* reason : {kOfxChangePluginEdited, kOfxChangeTime}) {
    // A grey that none of the B&W colours has, so any fill by the handler shows up as a changed
    // value.
    fx_->setRGB("paletteMids", 0.5, 0.5, 0.5);
    fx_->setChoice("palette", 5);
    // The index is stored first and the change reported on its own, which lets the test choose the
    // reason the plug-in is given.
    ASSERT_EQ(fx_->sendChanged("palette", reason), kOfxStatOK);
    EXPECT_EQ(fx_->getRGB("paletteMids").r, 0.5) << reason;
    EXPECT_EQ(fx_->getDouble("paletteAmount"), 0.3);
  }
}

TEST_F(Controls, GrainStockPresets) {
  struct Case {
    const char* stock;
    double grain, size, halation, bloom;
    int look;
  } cases[] = {
      {"CineStill 800T", 0.14, 1.8, 0.35, 0.22, 4},
  };
  for (const Case& c : cases) {
    // Set away from 1 so that the 1.0 expected at the end of the loop can only come from the
    // preset.
    fx_->setDouble("stockLookAmount", 0.2);
    ASSERT_EQ(fx_->userSetChoiceLabel("grainStock", c.stock), kOfxStatOK);
    EXPECT_NEAR(fx_->getDouble("grainAmount"), c.grain, 1e-6);
    EXPECT_NEAR(fx_->getDouble("grainSize"), c.size, 1e-6);
    EXPECT_NEAR(fx_->getDouble("halation"), c.halation, 1e-6);
    EXPECT_NEAR(fx_->getDouble("bloom"), c.bloom, 1e-6);
    EXPECT_EQ(fx_->getChoice("stockLook"), c.look);
    EXPECT_EQ(fx_->getDouble("stockLookAmount"), 1.0);
  }
  ASSERT_EQ(fx_->userSetChoiceLabel("grainStock", "Kodak T-Max 3200"), kOfxStatOK);
  EXPECT_EQ(fx_->getChoiceLabel("stockLook"), "Mono");

  // "Custom" only resets the look; grain values, saturation and threshold stay.
  fx_->setDouble("grainAmount", 0.77);
  fx_->setDouble("grainSaturation", 0.4);
  fx_->setDouble("stockLookAmount", 0.2);
  // Before this edit the look is "Mono" with an amount of 0.2, so both resets checked below are
  // real changes, while 0.77 and 0.4 would be lost if grain values were written.
  ASSERT_EQ(fx_->userSetChoiceLabel("grainStock", "Custom"), kOfxStatOK);
  EXPECT_EQ(fx_->getDouble("grainAmount"), 0.77);
  EXPECT_EQ(fx_->getDouble("grainSaturation"), 0.4);
  EXPECT_EQ(fx_->getChoice("stockLook"), 0);
  EXPECT_EQ(fx_->getDouble("stockLookAmount"), 1.0);

  // Not on a plug-in edit.
  fx_->setChoice("grainStock", 3);
  // The amount still holds 0.77 from above, and would change if stock 3 were applied.
  ASSERT_EQ(fx_->sendChanged("grainStock", kOfxChangePluginEdited), kOfxStatOK);
  EXPECT_EQ(fx_->getDouble("grainAmount"), 0.77);
}

TEST_F(Controls, EnablingFollowsTheChoices) {
  ASSERT_EQ(fx_->userSetChoiceLabel("filmGate", "Custom aspect ratio"), kOfxStatOK);
  EXPECT_TRUE(fx_->isEnabled("gateAspect"));
  // Moving to another gate must disable the aspect control again, so the state is tested in both
  // directions.
  ASSERT_EQ(fx_->userSetChoice("filmGate", 3), kOfxStatOK);
  EXPECT_FALSE(fx_->isEnabled("gateAspect"));

  ASSERT_EQ(fx_->userSetChoiceLabel("inputEncoding", "Blackmagic - Film Gen 5 / WG Gen 4/5"), kOfxStatOK);
  EXPECT_TRUE(fx_->isEnabled("viewTransform"));
  ASSERT_EQ(fx_->userSetChoiceLabel("inputEncoding", "Photo / sRGB"), kOfxStatOK);
  EXPECT_FALSE(fx_->isEnabled("viewTransform"));
  EXPECT_TRUE(messages().empty()) << "inputs without a view LUT never warn";
}

TEST_F(Controls, MissingViewLUTWarnsOncePerUserEdit) {
  ASSERT_EQ(fx_->userSetChoiceLabel("inputEncoding", "Sony VENICE - S-Log3 / S-Gamut3.Cine"), kOfxStatOK);
  auto msgs = messages();
  // Stops the test when the list is empty, since the lines below read msgs[0].
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, kOfxMessageWarning);
  EXPECT_EQ(msgs[0].id, "");
  const std::string prefix = "Morvane: manufacturer view LUT unavailable, using the MV shoulder instead (";
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix. The reason in brackets is checked only for the LUT's file name and the closing
  // characters.
  EXPECT_EQ(msgs[0].text.rfind(prefix, 0), 0u) << msgs[0].text;
  EXPECT_NE(msgs[0].text.find("SL3SG3Ctos709.cube"), std::string::npos);
  EXPECT_EQ(msgs[0].text.substr(msgs[0].text.size() - 2), ").");

  // Not for a plug-in edit or the MV views, and not at construction.
  plugin_->clearMessages();
  // inputEncoding still names the camera whose LUT is missing, so the reason for the change is
  // what keeps this quiet.
  ASSERT_EQ(fx_->sendChanged("inputEncoding", kOfxChangePluginEdited), kOfxStatOK);
  ASSERT_EQ(fx_->userSetChoice("viewTransform", 1), kOfxStatOK);
  auto second = plugin_->createInstance();
  EXPECT_TRUE(messages().empty());
}

TEST_F(Controls, ClearButtonsWriteTheirTexts) {
  // Filled first so that the empty text after the press is the button's doing. The LUT half below
  // does the same.
  fx_->setString("matchProfile", "mvpm1 something");
  ASSERT_EQ(fx_->pressButton("clearMatch"), kOfxStatOK);
  EXPECT_EQ(fx_->getString("matchProfile"), "");
  EXPECT_EQ(fx_->getString("matchStatus"), "No match. Choose a reference still and press Match Reference.");

  fx_->setString("lutFile", "/somewhere/look.cube");
  ASSERT_EQ(fx_->pressButton("clearLUT"), kOfxStatOK);
  EXPECT_EQ(fx_->getString("lutFile"), "");
  EXPECT_EQ(fx_->getString("lutStatus"), "No LUT imported.");
}

TEST_F(Controls, BrowseAndImportWriteTheChosenPath) {
  // The space in the name checks that the path comes through whole. The content is no real PNG, so
  // browsing has to store the path without needing a readable picture.
  const std::string still = writeFile("ref still.png", "x");
  useChooser(still);
  ASSERT_EQ(fx_->pressButton("browseReference"), kOfxStatOK);
  // The chooser prints the path with a newline after it, so equality also shows that the newline
  // is stripped.
  EXPECT_EQ(fx_->getString("referenceFile"), still);

  const std::string look = writeFile("look.cube", cube3D(5));
  useChooser(look);
  ASSERT_EQ(fx_->pressButton("importLUT"), kOfxStatOK);
  EXPECT_EQ(fx_->getString("lutFile"), look);
  EXPECT_EQ(fx_->getString("lutStatus"), "look.cube - 5-point 3D LUT");
  EXPECT_TRUE(messages().empty());

  // A cancelled chooser changes nothing.
  useChooser("");
  // The script now exits with 1, and both fields must keep the paths from the presses above.
  ASSERT_EQ(fx_->pressButton("browseReference"), kOfxStatOK);
  ASSERT_EQ(fx_->pressButton("importLUT"), kOfxStatOK);
  EXPECT_EQ(fx_->getString("referenceFile"), still);
  EXPECT_EQ(fx_->getString("lutFile"), look);
}

// One import, one message: the host's echo of the plug-in's own edit of lutFile (at
// once or after the press) does not report the file a second time.
TEST_F(Controls, ImportingAnUnusableLUTShowsWhyOnce) {
  const std::string oneD = writeFile("curve1d.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
  const std::string why = "1D LUTs are not supported for import; use a 3D .cube";
  for (mvrun::PluginEditEvents mode : {mvrun::PluginEditEvents::Synchronous, mvrun::PluginEditEvents::Deferred}) {
    fx_->setPluginEditEvents(mode);
    // Emptied in each round so that the import really changes lutFile; otherwise the second round
    // would write the path already there. Messages are cleared afterwards, so only those of the
    // press are counted.
    fx_->setString("lutFile", "");
    plugin_->clearMessages();
    useChooser(oneD);
    ASSERT_EQ(fx_->pressButton("importLUT"), kOfxStatOK);
    EXPECT_EQ(fx_->getString("lutStatus"), "LUT not used: " + why);
    const auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u) << "edit events mode " << int(mode);
    EXPECT_EQ(msgs[0].type, kOfxMessageError);
    EXPECT_EQ(msgs[0].text, "Morvane: could not import curve1d.cube: " + why);
  }
  // Typing a path of a missing file.
  plugin_->clearMessages();
  // A typed path takes the same route to the status text and one message, without a button or a
  // chooser.
  ASSERT_EQ(fx_->userSetString("lutFile", "nofile.cube"), kOfxStatOK);
  EXPECT_EQ(fx_->getString("lutStatus"), "LUT not used: LUT file not found: nofile.cube");
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Controls, DamagedMenuIndicesAreClamped) {
  // Out-of-range indices from a damaged project must not index past a table.
  const OfxRectI b{0, 0, 8, 8};
  mvrun::Image src(b), dst(b);
  src.fill(0.4f, 0.5f, 0.6f, 1);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);
  for (const char* name : {"inputEncoding", "outputEncoding", "viewTransform", "palette", "stockLook", "filmGate",
                           "referenceView", "lutEncoding", "grainStock"}) {
    // One index below every menu and one far above, so both ends of the range are tried.
    for (int index : {-5, 99}) {
      fx_->setChoice(name, index);
      // Reports the stored index as a user's edit, so that handlers which look up a preset run
      // with the bad index. The render then uses it as well.
      EXPECT_EQ(fx_->userEdit(name), kOfxStatOK) << name << " " << index;
      EXPECT_EQ(fx_->render(mvrun::RenderArgs::full(b)), kOfxStatOK) << name << " " << index;
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(dst.pixel(3, 3)[c]));
    }
    // Put back in range so that the next menu is tested with this one no longer damaged.
    fx_->setChoice(name, 0);
  }
}

}  // namespace

namespace {

// A control the host cannot hand back makes instance creation fail cleanly, and
// the plug-in stays usable for other instances.
TEST(ControlFetch, AFailedFetchFailsInstanceCreation) {
  for (const char* name : {"inputEncoding", "curveBlue4", "grainSeed"}) {
    mvrun::LoadOptions opts;
    // Makes the host refuse this one control, so each round tests a failure at a different fetch
    // with a newly loaded plug-in.
    opts.refuseInstanceParam = name;
    mvrun::Plugin plugin(opts);
    try {
      plugin.createInstance();
      // Reached only if creation did not throw. An exception of another type is not caught below
      // and fails the test too.
      ADD_FAILURE() << name << ": instance created";
    } catch (const mvrun::Error& e) {
      EXPECT_NE(e.status(), kOfxStatOK) << name;
    }
    // The refusal has to come back as a status; none may leave the plug-in as a C++ exception.
    EXPECT_EQ(plugin.escapedExceptions(), 0);
  }
  // Loaded with default options after the refusing plug-ins are gone, to show that their failures
  // do not spoil a later load.
  mvrun::Plugin plugin;
  EXPECT_NO_THROW(plugin.createInstance());
}

}  // namespace

// The runner itself, driven through a tiny C effect built for these tests
// (runner/host/testplugin): property statuses, the description view, parameters and their
// events, rendering with holes, row bytes and failures, threads, abort and messages.
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using mvrun::Image;
using mvrun::Instance;
using mvrun::Plugin;

// Each caller gets a fresh copy and changes just the fields its case is about, so what one test
// sets cannot leak into the next.
mvrun::LoadOptions testPluginOptions() {
  mvrun::LoadOptions o;
  o.binaryPath = MV_RUNNER_TEST_PLUGIN;
  return o;
}

// ---- property store -------------------------------------------------------------------------
TEST(RunnerProperties, SuiteReturnsStandardStatuses) {
  // The C suite is called directly here, with no plug-in loaded, because a property set can stand
  // on its own.
  const OfxPropertySuiteV1* s = mvrun::propertySuite();
  mvrun::PropertySet set;
  // "i2" has a fixed dimension of two, so index 2 is refused. The false on "list" makes its
  // dimension variable, and it starts empty.
  set.defineInt("i2", {1, 2});
  set.defineString("list", {}, false);
  set.defineDouble("d", {0.5});
  const OfxPropertySetHandle h = set.handle();
  int i = 0;
  double d = 0;
  char* str = nullptr;
  // The suite calls run while this array is being initialised, and a braced list is evaluated from
  // first to last. That order matters for the two appends at the end, since index 1 can be the
  // next free one only after index 0 has been written.
  struct Case {
    const char* what;
    OfxStatus got, want;
  } cases[] = {
      {"get missing", s->propGetInt(h, "nope", 0, &i), kOfxStatErrUnknown},
      {"set missing on a closed set", s->propSetInt(h, "nope", 0, 1), kOfxStatErrUnknown},
      {"dimension of missing", s->propGetDimension(h, "nope", &i), kOfxStatErrUnknown},
      {"get past the values", s->propGetInt(h, "i2", 2, &i), kOfxStatErrBadIndex},
      {"get negative index", s->propGetInt(h, "i2", -1, &i), kOfxStatErrBadIndex},
      {"set past a fixed dimension", s->propSetInt(h, "i2", 2, 7), kOfxStatErrBadIndex},
      {"getN more than held", s->propGetIntN(h, "i2", 3, &i), kOfxStatErrBadIndex},
      {"get with the wrong type", s->propGetDouble(h, "i2", 0, &d), kOfxStatErrValue},
      {"set with the wrong type", s->propSetString(h, "d", 0, "x"), kOfxStatErrValue},
      {"get string of an int", s->propGetString(h, "i2", 0, &str), kOfxStatErrValue},
      {"a handle that is no set", s->propGetInt(reinterpret_cast<OfxPropertySetHandle>(&i), "i2", 0, &i),
       kOfxStatErrBadHandle},
      {"null handle", s->propSetInt(nullptr, "i2", 0, 1), kOfxStatErrBadHandle},
      {"append to a variable dimension", s->propSetString(h, "list", 0, "a"), kOfxStatOK},
      {"append the next index", s->propSetString(h, "list", 1, "b"), kOfxStatOK},
  };
  // Nothing is called in this loop. It compares the statuses already stored, so one mismatch does
  // not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(set.getStrings("list"), (std::vector<std::string>{"a", "b"}));
  // A string handed out stays valid while that value is unchanged.
  ASSERT_EQ(s->propGetString(h, "list", 0, &str), kOfxStatOK);
  // The pointer in str belongs to index 0. Writing index 1 must not move or free that text.
  s->propSetString(h, "list", 1, "changed");
  EXPECT_STREQ(str, "a");
  // Reset restores the defaults, dimension included.
  ASSERT_EQ(s->propSetInt(h, "i2", 1, 9), kOfxStatOK);
  // "list" was declared without values, so its reset goes from two entries back to none. "i2" held
  // 1 and 9 at this point and returns to 1 and 2.
  ASSERT_EQ(s->propReset(h, "list"), kOfxStatOK);
  ASSERT_EQ(s->propReset(h, "i2"), kOfxStatOK);
  EXPECT_EQ(set.getInts("i2"), (std::vector<int>{1, 2}));
  EXPECT_EQ(set.dimension("list"), 0);
  // An open set creates what the plug-in writes.
  set.setOpen(true);
  // Writing index 2 of an unknown name creates the property with three values, indices 0 to 2,
  // where the closed set above answered with an unknown status.
  EXPECT_EQ(s->propSetDouble(h, "new", 2, 1.5), kOfxStatOK);
  EXPECT_EQ(set.dimension("new"), 3);
  // The property holds doubles, so reading it as an int is an error. The C++ accessors throw where
  // the C suite returns a status.
  EXPECT_THROW(set.getInt("new"), mvrun::Error);
}

// ---- load and description ----------------------------------------------------------------------
TEST(RunnerLoad, DescriptionViewShowsWhatThePluginSetOverStandardDefaults) {
  // Constructing the Plugin is enough to load the binary and have it described. No instance is
  // needed for the checks in this test.
  Plugin plugin(testPluginOptions());
  EXPECT_EQ(plugin.identifier(), "org.morvane.runner.test");
  EXPECT_EQ(plugin.versionMinor(), 2u);
  const mvrun::PropertySet& fx = plugin.effectProperties();
  EXPECT_EQ(fx.getString(kOfxPropLabel), "Runner Test");
  EXPECT_EQ(fx.getStrings(kOfxImageEffectPropSupportedContexts),
            (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
  EXPECT_EQ(fx.getInt(kOfxImageEffectPluginPropHostFrameThreading), 0);
  EXPECT_EQ(fx.getString(kOfxImageEffectPropMetalRenderSupported), "true");
  EXPECT_EQ(fx.getInt(kOfxImageEffectPluginPropSingleInstance), 0);  // untouched default
  EXPECT_EQ(fx.getInt(kOfxImageEffectPropSupportsTiles), 1);

  auto clips = plugin.clips();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].name, "Source");
  EXPECT_EQ(clips[1].name, "Output");
  // Tile support is held separately for the effect and for each clip: Source says 0 while Output
  // and the effect itself say 1.
  EXPECT_EQ(clips[0].props->getInt(kOfxImageEffectPropSupportsTiles), 0);
  EXPECT_EQ(clips[1].props->getInt(kOfxImageEffectPropSupportsTiles), 1);
  EXPECT_EQ(clips[1].props->getStrings(kOfxImageEffectPropSupportedComponents),
            std::vector<std::string>{kOfxImageComponentRGBA});

  // The list is compared by index, so the order in which the view returns the parameters is
  // checked along with their names and types.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Controls", kOfxParamTypePage}, {"gain", kOfxParamTypeDouble},      {"count", kOfxParamTypeInteger},
      {"mode", kOfxParamTypeChoice},   {"flag", kOfxParamTypeBoolean},     {"note", kOfxParamTypeString},
      {"tint", kOfxParamTypeRGB},      {"press", kOfxParamTypePushButton}, {"groupMain", kOfxParamTypeGroup}};
  auto params = plugin.params();
  // This has to stop the test on a mismatch, because the loop below indexes both vectors with the
  // same counter.
  ASSERT_EQ(params.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(params[i].name, want[i].first);
    EXPECT_EQ(params[i].type, want[i].second);
    // The type is available twice, as a field of the view and as a property in the set, and the
    // two must agree.
    EXPECT_EQ(params[i].props->getString(kOfxParamPropType), want[i].second);
  }
  const mvrun::PropertySet& gain = *plugin.param("gain").props;
  EXPECT_EQ(gain.getDouble(kOfxParamPropDefault), 1.0);
  EXPECT_EQ(gain.getDouble(kOfxParamPropMax), 10.0);
  EXPECT_EQ(gain.getString(kOfxPropLabel), "Gain");
  EXPECT_EQ(gain.getString(kOfxPropShortLabel), "gain");  // defaults to the name
  EXPECT_EQ(gain.getInt(kOfxParamPropDigits), 2);
  EXPECT_EQ(gain.getInt(kOfxParamPropAnimates), 1);
  // INT_MIN is the default lower limit of an integer parameter, meaning it is unbounded below.
  EXPECT_EQ(plugin.param("count").props->getInt(kOfxParamPropMin), INT_MIN);
  EXPECT_EQ(plugin.param("mode").props->getStrings(kOfxParamPropChoiceOption),
            (std::vector<std::string>{"Multiply", "Add", "B&W"}));
  EXPECT_EQ(plugin.param("note").props->getString(kOfxParamPropStringMode), kOfxParamStringIsSingleLine);
  // Seven is the nine parameters listed above less the page itself and the group.
  EXPECT_EQ(plugin.param("Controls").props->dimension(kOfxParamPropPageChild), 7);
  // A push button carries no value, so the default property must be absent rather than present and
  // empty.
  EXPECT_FALSE(plugin.param("press").props->has(kOfxParamPropDefault));
  EXPECT_THROW(plugin.param("missing"), mvrun::Error);
}

TEST(RunnerLoad, FailuresNameTheCause) {
  mvrun::LoadOptions o = testPluginOptions();
  o.binaryPath = "/nonexistent/Nothing.ofx";
  try {
    Plugin p(o);
    // FAIL returns from the test, so the cases below do not run if this one loads.
    FAIL() << "loaded a missing binary";
  } catch (const mvrun::Error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/Nothing.ofx"), std::string::npos);
  }
  o = testPluginOptions();
  // The test effect lists the filter and general contexts, so asking for a generator is refused.
  // The error must carry the status and also name a context that would have worked.
  o.context = kOfxImageEffectContextGenerator;
  try {
    Plugin p(o);
    FAIL() << "accepted an unsupported context";
  } catch (const mvrun::Error& e) {
    EXPECT_EQ(e.status(), kOfxStatErrUnsupported);
    EXPECT_NE(std::string(e.what()).find(kOfxImageEffectContextFilter), std::string::npos);
  }
  o = testPluginOptions();
  // The path is valid in this case, so the binary can be opened, but the effect in it has another
  // identifier.
  o.pluginId = "org.example.other";
  EXPECT_THROW(Plugin p(o), mvrun::Error);
}

// ---- parameters -------------------------------------------------------------------------------------
TEST(RunnerParams, InstanceStartsFromDefaultsAndShowsPluginPropertyChanges) {
  // The plug-in is declared before its instance throughout these tests. Locals are destroyed in
  // reverse order, so the instance goes first, while the plug-in that made it is still loaded.
  Plugin plugin(testPluginOptions());
  auto fx = plugin.createInstance();
  EXPECT_EQ(fx->getDouble("gain"), 1.0);
  EXPECT_EQ(fx->getInt("count"), 3);
  EXPECT_EQ(fx->getChoiceLabel("mode"), "Add");
  EXPECT_FALSE(fx->getBool("flag"));
  EXPECT_EQ(fx->getString("note"), "hello");
  const OfxRGBColourD tint = fx->getRGB("tint");
  // These defaults are exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(tint.r, 0.25);
  EXPECT_EQ(tint.b, 0.75);
  // Set by the plug-in while creating the instance; the descriptor is unchanged.
  EXPECT_FALSE(fx->isEnabled("count"));
  EXPECT_TRUE(fx->isSecret("note"));
  // The instance has its own parameter properties. Disabling "count" there must leave the
  // descriptor at 1, or later instances would start from a changed description.
  EXPECT_EQ(plugin.param("count").props->getInt(kOfxParamPropEnabled), 1);
  EXPECT_EQ(fx->paramProperties("gain").getString(kOfxPropType), kOfxTypeParameterInstance);
  // The typed getters do not convert: "count" is an integer, and reading it as a double throws.
  EXPECT_THROW(fx->getDouble("count"), mvrun::Error);
  EXPECT_THROW(fx->setDouble("nope", 1), mvrun::Error);
}

TEST(RunnerParams, TextValuesFollowTheParameterType) {
  Plugin plugin(testPluginOptions());
  auto fx = plugin.createInstance();
  fx->setText("gain", "2.5");
  fx->setText("count", "-4");
  fx->setText("flag", "true");
  fx->setText("mode", "B&W");
  fx->setText("tint", "0.1,0.2,0.3");
  // The comma stays part of a string parameter's value. It separates components just for types
  // with several values, such as the colour above.
  fx->setText("note", "a, b");
  EXPECT_EQ(fx->getDouble("gain"), 2.5);
  EXPECT_EQ(fx->getInt("count"), -4);
  EXPECT_TRUE(fx->getBool("flag"));
  EXPECT_EQ(fx->getChoice("mode"), 2);
  EXPECT_EQ(fx->getRGB("tint").g, 0.2);
  EXPECT_EQ(fx->getString("note"), "a, b");
  // A menu accepts either one of its labels or an index written as text. "B&W" above became index
  // 2, and "0" selects the first entry.
  fx->setText("mode", "0");
  EXPECT_EQ(fx->getChoice("mode"), 0);
  // Each pair breaks one parsing rule: a decimal comma, empty text, a fraction for an integer, a
  // word that is no boolean, an index past the three entries, an unknown label, two components
  // where three are needed, and a value for a button.
  for (auto [name, text] : std::vector<std::pair<const char*, const char*>>{{"gain", "2,5"},
                                                                            {"gain", ""},
                                                                            {"count", "1.5"},
                                                                            {"flag", "yes"},
                                                                            {"mode", "3"},
                                                                            {"mode", "Screen"},
                                                                            {"tint", "1,2"},
                                                                            {"press", "1"}}) {
    EXPECT_THROW(fx->setText(name, text), mvrun::Error) << name << "=" << text;
  }
}

TEST(RunnerParams, KeyframesInterpolateLinearlyAndHoldOutside) {
  Plugin plugin(testPluginOptions());
  auto fx = plugin.createInstance();
  fx->setDoubleAt("gain", 10, 1.0);
  fx->setDoubleAt("gain", 20, 3.0);
  // Time 15 is halfway between the keys, giving 1 + (3 - 1) * 0.5 = 2. Outside the keys the
  // nearest key's value holds, with no extrapolation.
  EXPECT_EQ(fx->getDoubleAt("gain", 15), 2.0);
  EXPECT_EQ(fx->getDoubleAt("gain", 0), 1.0);
  EXPECT_EQ(fx->getDoubleAt("gain", 99), 3.0);
  EXPECT_EQ(fx->paramProperties("gain").getInt(kOfxParamPropIsAnimating), 1);

  // The same curve through the parameter suite, as the plug-in sees it.
  const OfxParameterSuiteV1* ps = mvrun::parameterSuite();
  OfxParamSetHandle set = nullptr;
  mvrun::imageEffectSuite()->getParamSet(fx->handle(), &set);
  OfxParamHandle gain = nullptr;
  ASSERT_EQ(ps->paramGetHandle(set, "gain", &gain, nullptr), kOfxStatOK);
  double v = 0, slope = 0, area = 0;
  unsigned keys = 0;
  int index = -1;
  EXPECT_EQ(ps->paramGetValueAtTime(gain, 12.5, &v), kOfxStatOK);
  // A quarter of the way from 10 to 20: 1 + 2 * 0.25 = 1.5.
  EXPECT_EQ(v, 1.5);
  EXPECT_EQ(ps->paramGetDerivative(gain, 12.5, &slope), kOfxStatOK);
  // The slope between the keys is (3 - 1) / (20 - 10) = 0.2 per unit of time.
  EXPECT_EQ(slope, 0.2);
  EXPECT_EQ(ps->paramGetIntegral(gain, 0, 20, &area), kOfxStatOK);
  // From 0 to 10 the curve holds at 1, an area of 10. From 10 to 20 it rises from 1 to 3,
  // averaging 2, which adds 20.
  EXPECT_EQ(area, 10.0 + 20.0);
  EXPECT_EQ(ps->paramGetNumKeys(gain, &keys), kOfxStatOK);
  EXPECT_EQ(keys, 2u);
  // Direction 1 asks for the next key after the given time. That is the key at 20, which has index
  // 1 because keys are numbered from zero in time order.
  EXPECT_EQ(ps->paramGetKeyIndex(gain, 15, 1, &index), kOfxStatOK);
  EXPECT_EQ(index, 1);
  // The search leaves out a key exactly at the given time, so looking back from the first key
  // finds nothing.
  EXPECT_EQ(ps->paramGetKeyIndex(gain, 10, -1, &index), kOfxStatFailed);
  double t = 0;
  EXPECT_EQ(ps->paramGetKeyTime(gain, 2, &t), kOfxStatErrBadIndex);
  // Deleting needs the time of an existing key. Time 11 is not rounded to the key at 10.
  EXPECT_EQ(ps->paramDeleteKey(gain, 11), kOfxStatErrBadIndex);
  EXPECT_EQ(ps->paramDeleteKey(gain, 20), kOfxStatOK);
  // With the key at 20 gone, the one at 10 is the last, and its value now holds at 99 where 3.0
  // was read before.
  EXPECT_EQ(fx->getDoubleAt("gain", 99), 1.0);
  OfxParamHandle note = nullptr;
  ps->paramGetHandle(set, "note", &note, nullptr);
  char* text = nullptr;
  EXPECT_EQ(ps->paramGetValue(note, &text), kOfxStatOK);
  EXPECT_STREQ(text, "hello");
  OfxParamHandle press = nullptr;
  ps->paramGetHandle(set, "press", &press, nullptr);
  EXPECT_EQ(ps->paramGetValue(press, &v), kOfxStatErrBadHandle);
  EXPECT_EQ(ps->paramGetHandle(set, "missing", &press, nullptr), kOfxStatErrUnknown);

  // Colours and integers take keys of all their values; menus, toggles and texts do not
  // animate, and a key of the wrong size is refused.
  fx->setValuesAt("tint", 0, {0, 0.5, 1});
  fx->setValuesAt("tint", 10, {1, 0.5, 0});
  // Each component is interpolated on its own: red rises from 0 to 1, green stays at 0.5 and blue
  // falls from 1 to 0, so all three meet at 0.5.
  EXPECT_EQ(fx->getValuesAt("tint", 5), (std::vector<double>{0.5, 0.5, 0.5}));
  fx->setValuesAt("count", 0, {2});
  fx->setValuesAt("count", 10, {6});
  EXPECT_EQ(fx->getValuesAt("count", 5), std::vector<double>{4});
  EXPECT_THROW(fx->setValuesAt("mode", 0, {1}), mvrun::Error);
  EXPECT_THROW(fx->setValuesAt("flag", 0, {1}), mvrun::Error);
  EXPECT_THROW(fx->setValuesAt("note", 0, {1}), mvrun::Error);
  // "tint" needs three values per key, so a single one is refused instead of being spread over the
  // components.
  EXPECT_THROW(fx->setValuesAt("tint", 0, {1}), mvrun::Error);
}

// ---- events ------------------------------------------------------------------------------------------------
std::vector<std::string> eventLog(const Instance& fx) {
  // Each entry reads name, reason, depth. Depth 0 is the host's own edit, and higher numbers are
  // events raised while the plug-in was reacting to another one.
  std::vector<std::string> out;
  for (auto& c : fx.changes())
    out.push_back(c.name + ":" + (c.reason == kOfxChangeUserEdited ? "user" : "plugin") + ":" +
                  std::to_string(c.depth));
  return out;
}

TEST(RunnerEvents, PluginEditsAreReportedBackSynchronouslyDeferredOrNotAtAll) {
  Plugin plugin(testPluginOptions());
  auto fx = plugin.createInstance();
  ASSERT_EQ(fx->userSetChoiceLabel("mode", "B&W", mvrun::EventArgs{4, {0.5, 0.5}}), kOfxStatOK);
  EXPECT_TRUE(fx->getBool("flag"));
  // The edit of "mode" makes the plug-in write "note" and then "flag", both at depth 1. The event
  // for "flag" runs at once, inside that reaction, and writes "note" again, which is why the last
  // entry has depth 2.
  EXPECT_EQ(eventLog(*fx),
            (std::vector<std::string>{"mode:user:0", "note:plugin:1", "flag:plugin:1", "note:plugin:2"}));
  EXPECT_EQ(fx->changes()[0].time, 4.0);
  EXPECT_EQ(fx->changes()[0].renderScale.x, 0.5);
  // The text gains one part for "mode" and one for "flag". Events about "note" itself append
  // nothing, so the chain of reactions ends.
  EXPECT_EQ(fx->getString("note"), "hellomode:OfxChangeUserEdited;flag:OfxChangePluginEdited;");

  fx->clearChanges();
  // Setting a value through this call raises no event: the log expected below starts with the edit
  // of "mode".
  fx->setBool("flag", false);
  fx->setPluginEditEvents(mvrun::PluginEditEvents::Deferred);
  ASSERT_EQ(fx->userSetChoice("mode", 0), kOfxStatOK);
  // The same four changes arrive in the same order, but the last has depth 1 instead of 2, since
  // deferred events are delivered after the reaction that caused them rather than nested in it.
  EXPECT_EQ(eventLog(*fx),
            (std::vector<std::string>{"mode:user:0", "note:plugin:1", "flag:plugin:1", "note:plugin:1"}));

  fx->clearChanges();
  fx->setPluginEditEvents(mvrun::PluginEditEvents::Off);
  ASSERT_EQ(fx->userSetChoice("mode", 1), kOfxStatOK);
  EXPECT_EQ(eventLog(*fx), std::vector<std::string>{"mode:user:0"});
  // With events off the plug-in's writes still take place and are listed here. They just do not
  // appear in the change log.
  EXPECT_EQ(fx->pluginSets(), (std::vector<std::string>{"note", "flag"}));
}

TEST(RunnerEvents, ButtonPressRunsTheReactionAndRecordsItsMessage) {
  Plugin plugin(testPluginOptions());
  auto fx = plugin.createInstance();
  ASSERT_EQ(fx->pressButton("press", mvrun::EventArgs{3, {1, 1}}), kOfxStatOK);
  EXPECT_EQ(fx->getDouble("gain"), 2.0);
  auto messages = plugin.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, kOfxMessageMessage);
  // The 3 is the time passed in the event arguments above, which shows that they reach the
  // plug-in's reaction.
  EXPECT_EQ(messages[0].text, "pressed at 3");
  EXPECT_EQ(messages[0].instance, fx.get());
  EXPECT_THROW(fx->pressButton("gain"), mvrun::Error);
}

// ---- rendering ----------------------------------------------------------------------------------------------
struct RenderFixture : ::testing::Test {
  void SetUp() override { build(); }
  void build() {
    // The instance is released before the plug-in that made it. Both pointers are null on the
    // first call, where this does nothing. Tests may call build() again to start from a clean
    // state.
    fx.reset();
    plugin.reset();
    // The CPU count and the list of thread requests are static, shared by all tests in the
    // process, so both are set to known values before anything renders.
    Plugin::setNumCPUs(3);
    Plugin::clearThreadRequests();
    plugin = std::make_unique<Plugin>(testPluginOptions());
    fx = plugin->createInstance();
    // The source covers only part of the output (holes) and is stored top row first.
    source = Image({2, 1, 10, 9}, -8 * 16);
    // Bounds exclude their upper edge, so x runs from 2 to 9 and y from 1 to 8. Red encodes the
    // column and green the row, which makes a shifted or flipped copy show up as wrong values.
    for (int y = 1; y < 9; ++y)
      for (int x = 2; x < 10; ++x) {
        float* p = source.pixel(x, y);
        p[0] = x * 0.01f;
        p[1] = y * 0.01f;
        p[2] = 0.5f;
        p[3] = 0.25f;
      }
    output = Image({0, 0, 12, 10}, 12 * 16 + 32);  // padded rows
    // An alpha of -1 marks a pixel as untouched. Rendering writes 0.25 from the source or 0 in a
    // hole, so neither can be mistaken for it.
    output.fill(-1, -1, -1, -1);
    fx->setImage("Source", &source);
    fx->setImage("Output", &output);
  }
  // Puts the shared CPU count back for later tests. hardware_concurrency may return 0 when it
  // cannot tell, hence the lower limit of 1.
  void TearDown() override { Plugin::setNumCPUs(std::max(1u, std::thread::hardware_concurrency())); }

  // Declared before fx so that fx is destroyed first.
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Instance> fx;
  Image source, output;
};

TEST_F(RenderFixture, WritesTheWindowOnlyWithHolesAsTransparentBlack) {
  fx->setDoubleAt("gain", 0, 1.0);
  fx->setDoubleAt("gain", 10, 3.0);
  mvrun::RenderArgs args = mvrun::RenderArgs::full({1, 0, 11, 9}, 5);  // gain 2 at t = 5
  args.sequence = true;
  ASSERT_EQ(fx->render(args), kOfxStatOK);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) {
      const float* o = output.pixel(x, y);
      // The window leaves out columns 0 and 11 and row 9 of the output, so writing past any of
      // those edges is caught.
      const bool inWindow = x >= 1 && x < 11 && y < 9;
      // pixel() gives null outside the image's bounds. Inside the window that happens in columns 1
      // and 10 and in row 0, which are the holes.
      const float* s = source.pixel(x, y);
      if (!inWindow) {
        EXPECT_EQ(o[3], -1.0f) << x << "," << y;
      } else if (!s) {
        EXPECT_EQ(o[0], 0.0f);
        EXPECT_EQ(o[3], 0.0f) << x << "," << y;
      } else {
        EXPECT_FLOAT_EQ(o[0], s[0] * 2.0f) << x << "," << y;
        EXPECT_FLOAT_EQ(o[1], s[1] * 2.0f);
        EXPECT_EQ(o[3], s[3]);
      }
    }
  // One request for three threads, matching the CPU count set in build().
  EXPECT_EQ(Plugin::threadRequests(), std::vector<unsigned>{3});
  EXPECT_EQ(fx->outstandingImages(), 0);
  EXPECT_EQ(fx->imageFetches("Source"), 1);
  EXPECT_EQ(fx->abortPolls(), 9);  // one per row
}

TEST_F(RenderFixture, FailuresReturnThePluginStatusAndReleaseImages) {
  const OfxRectI window{0, 0, 12, 10};
  struct Case {
    const char* what;
    // The changes are stored as functions because build() replaces the instance and both images.
    // Run any earlier, they would be lost. The captures are by reference, so they act on the
    // rebuilt objects.
    std::function<void()> arrange;
    OfxStatus want;
  } cases[] = {
      {"output clip not float", [&] { fx->setClipFormat("Output", kOfxBitDepthByte, kOfxImageComponentRGBA); },
       kOfxStatErrUnsupported},
      {"output unavailable", [&] { fx->setImage("Output", nullptr); }, kOfxStatFailed},
      {"source unavailable", [&] { fx->setImage("Source", nullptr); }, kOfxStatFailed},
      {"source depth differs", [&] { source.pixelDepth = kOfxBitDepthHalf; }, kOfxStatErrValue},
      {"source components differ", [&] { source.components = kOfxImageComponentRGB; }, kOfxStatErrValue},
  };
  for (const Case& c : cases) {
    build();
    c.arrange();
    EXPECT_EQ(fx->render(mvrun::RenderArgs::full(window)), c.want) << c.what;
    EXPECT_EQ(fx->outstandingImages(), 0) << c.what;
    // Pixel 5,5 lies inside both the source and the window, so a render that went ahead would have
    // overwritten the mark.
    EXPECT_EQ(output.pixel(5, 5)[3], -1.0f) << c.what;
  }
}

TEST_F(RenderFixture, AbortCallbackStopsTheBands) {
  // Atomic because the bands may poll from several threads at once.
  std::atomic<int> polls{0};
  // The first two polls return false and all later ones true. With one poll ahead of each row, two
  // rows get written, whichever threads take them.
  fx->setAbortCallback([&] { return ++polls > 2; });
  ASSERT_EQ(fx->render(mvrun::RenderArgs::full({0, 0, 12, 9})), kOfxStatOK);
  int written = 0;
  // Column 0 is outside the source, so a rendered row leaves alpha 0 there, which still differs
  // from the -1 mark.
  for (int y = 0; y < 9; ++y) written += output.pixel(0, y)[3] != -1.0f;
  EXPECT_EQ(written, 2);
  EXPECT_EQ(fx->abortPolls(), polls.load());
}

TEST_F(RenderFixture, MetalArgumentsReachThePlugin) {
  // Just the address of this variable matters: it stands in for a command queue and must come back
  // unchanged in the plug-in's message.
  int queue = 0;
  mvrun::RenderArgs args = mvrun::RenderArgs::full({0, 0, 12, 10});
  args.metalEnabled = true;
  args.metalCommandQueue = &queue;
  ASSERT_EQ(fx->render(args), kOfxStatOK);
  auto messages = plugin->messages();
  ASSERT_EQ(messages.size(), 1u);
  char expected[64];
  // The text of %p depends on the C library, so the expected string is formatted the same way
  // instead of being written out.
  std::snprintf(expected, sizeof expected, "metal %p", static_cast<void*>(&queue));
  EXPECT_EQ(messages[0].text, expected);
  EXPECT_EQ(output.pixel(5, 5)[3], -1.0f);
  // Without the GPU arguments the plug-in takes its CPU path.
  args.gpuArgs = false;
  // metalEnabled is still set here. Leaving out the GPU arguments alone must be enough to get the
  // CPU result, seen as the source's alpha of 0.25.
  ASSERT_EQ(fx->render(args), kOfxStatOK);
  EXPECT_EQ(output.pixel(5, 5)[3], 0.25f);
}

TEST(RunnerThreads, HostWithoutThreadSuiteStillRenders) {
  // The list is shared by the whole process, so without this the emptiness check below could see
  // requests from earlier tests.
  Plugin::clearThreadRequests();
  mvrun::LoadOptions o = testPluginOptions();
  o.multiThreadSuite = false;
  Plugin plugin(o);
  auto fx = plugin.createInstance();
  Image src({0, 0, 4, 4}), dst({0, 0, 4, 4});
  src.fill(0.5f, 0.5f, 0.5f, 1);
  fx->setImage("Source", &src);
  fx->setImage("Output", &dst);
  ASSERT_EQ(fx->render(mvrun::RenderArgs::full(dst.bounds())), kOfxStatOK);
  EXPECT_EQ(dst.pixel(3, 3)[0], 0.5f);
  EXPECT_TRUE(Plugin::threadRequests().empty());
  const auto fetched = plugin.fetchedSuites();
  // A refused suite is logged with its name and version, proving that the plug-in asked for it and
  // then rendered without it.
  EXPECT_NE(std::find(fetched.begin(), fetched.end(), "OfxMultiThreadSuite v1 refused"), fetched.end());
}

TEST(RunnerThreads, TasksRunOnSpawnedThreadsWithTheirIndex) {
  const OfxMultiThreadSuiteV1* mt = mvrun::multiThreadSuite();
  // Fewer CPUs than the five tasks started below, so all five indices must still be run.
  Plugin::setNumCPUs(2);
  struct Seen {
    std::mutex m;
    std::set<unsigned> indices;
    int bad = 0;
    OfxStatus nested = kOfxStatOK;
  } seen;
  // A lambda without captures converts to the plain function pointer the C suite takes, so shared
  // state has to travel through the void pointer.
  auto task = [](unsigned index, unsigned count, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    const OfxMultiThreadSuiteV1* mt = mvrun::multiThreadSuite();
    // Starts at a value no task has, so a call that fails to write the index is counted as bad.
    unsigned reported = 99;
    mt->multiThreadIndex(&reported);
    std::lock_guard<std::mutex> g(s->m);
    if (reported != index || count != 5 || !mt->multiThreadIsSpawnedThread()) ++s->bad;
    s->indices.insert(index);
    // Starting threads from a spawned thread is refused, with the status checked below.
    s->nested = mt->multiThread([](unsigned, unsigned, void*) {}, 2, nullptr);
  };
  ASSERT_EQ(mt->multiThread(task, 5, &seen), kOfxStatOK);
  // Read without the lock, which relies on multiThread returning after all its tasks have
  // finished.
  EXPECT_EQ(seen.indices, (std::set<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seen.bad, 0);
  EXPECT_EQ(seen.nested, kOfxStatErrExists);
  unsigned index = 7;
  mt->multiThreadIndex(&index);
  // The calling thread counts as index 0 and is not a spawned one. The 7 shows that the value was
  // really written.
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(mt->multiThreadIsSpawnedThread(), 0);

  // Mutexes: recursive for the owner, refused to others.
  OfxMutexHandle m = nullptr;
  // The 1 is the initial lock count, so this thread already owns the mutex. The try-lock that
  // follows raises the count to 2, and two unlocks are needed before another thread can take it.
  ASSERT_EQ(mt->mutexCreate(&m, 1), kOfxStatOK);
  EXPECT_EQ(mt->mutexTryLock(m), kOfxStatOK);
  OfxStatus other = kOfxStatOK;
  // Joined at once, so the result is complete before it is read.
  std::thread([&] { other = mt->mutexTryLock(m); }).join();
  EXPECT_EQ(other, kOfxStatFailed);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatOK);
  EXPECT_EQ(mt->mutexUnLock(m), kOfxStatOK);
  std::thread([&] { other = mt->mutexTryLock(m); }).join();
  EXPECT_EQ(other, kOfxStatOK);
  EXPECT_EQ(mt->mutexDestroy(m), kOfxStatOK);
  Plugin::setNumCPUs(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

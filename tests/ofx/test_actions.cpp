// Entry points, action dispatch, descriptors, parameters, images and messages
// of the OFX:: layer, driven through the fake host.
#include "fake_host.h"

#include <functional>
#include <new>
#include <stdexcept>

namespace {

// Stands in for a real effect. The tests never see the object the layer creates, so each override
// leaves its record in static members that a test can read even after the instance is gone.
struct TestInstance : OFX::ImageEffect {
  explicit TestInstance(OfxImageEffectHandle h) : OFX::ImageEffect(h) {}
  ~TestInstance() override { ++destroyed; }
  void render(const OFX::RenderArguments& args) override {
    lastRender = args;
    // Runs after the arguments are recorded. Whatever the hook throws leaves render unchanged and
    // reaches the dispatcher, which is how ExceptionsBecomeStatuses injects its failures.
    if (onRender) onRender();
  }
  void changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) override {
    lastChange = args;
    // Both change callbacks append to the same list under different prefixes, so one comparison
    // checks the kind, the name and the order of the calls.
    changed.push_back("param:" + name);
  }
  void changedClip(const OFX::InstanceChangedArgs&, const std::string& name) override {
    changed.push_back("clip:" + name);
  }

  // Counts over the whole program run and is not reset by SetUp, so a test has to compare it with
  // a value taken beforehand.
  static inline int destroyed = 0;
  static inline std::function<void()> onRender;
  static inline OFX::RenderArguments lastRender;
  static inline OFX::InstanceChangedArgs lastChange;
  static inline std::vector<std::string> changed;
};

// Writes fixed, distinguishable values into the descriptors and remembers the context it was
// given. DescribeAppendsValuesInCallOrder checks both, so a change here needs the matching change
// there.
struct TestFactory : OFX::PluginFactoryHelper<TestFactory> {
  TestFactory() : OFX::PluginFactoryHelper<TestFactory>("org.example.test.workspace", 1, 2) {}
  void describe(OFX::ImageEffectDescriptor& d) override {
    d.setLabels("Test", "Test", "Test");
    d.setSupportedContexts({OFX::eContextFilter, OFX::eContextGeneral});
    d.setSupportedBitDepths({OFX::eBitDepthFloat});
    d.setRenderThreadSafety(OFX::eRenderInstanceSafe);
    d.setSupportsOpenCLRender(false);
    d.setSupportsMetalRender(true);
  }
  void describeInContext(OFX::ImageEffectDescriptor& d, OFX::ContextEnum context) override {
    describedContext = context;
    d.defineClip("Source")->setSupportedComponents({OFX::ePixelComponentRGBA});
    OFX::PageParamDescriptor* page = d.definePageParam("Controls");
    OFX::ChoiceParamDescriptor* mode = d.defineChoiceParam("mode");
    // Each call adds one option, and the position in this list is the position the test expects in
    // the property.
    for (const char* o : {"first", "second", "third"}) mode->appendOption(o);
    OFX::RGBParamDescriptor* tint = d.defineRGBParam("tint");
    // Three different components, so that a swapped or repeated channel shows in the stored
    // default.
    tint->setDefault(0.25, 0.5, 0.75);
    // Children are listed on the page in the order of these calls, whatever order the parameters
    // were defined in.
    page->addChild(*mode);
    page->addChild(*tint);
  }
  OFX::ImageEffect* createInstance(OfxImageEffectHandle h, OFX::ContextEnum context) override {
    createdContext = context;
    // Ownership passes to the layer, which deletes the instance when it handles the destroy
    // action.
    return new TestInstance(h);
  }
  OFX::ContextEnum describedContext = OFX::eContextNone;
  OFX::ContextEnum createdContext = OFX::eContextNone;
};

// Needs static storage because getPluginIDs hands out its address. The two recorded contexts
// therefore also carry over from one test to the next.
TestFactory gFactory;

}  // namespace

// The test program is the plug-in as far as the entry points are concerned.
void OFX::Plugin::getPluginIDs(OFX::PluginFactoryArray& ids) { ids.push_back(&gFactory); }

extern "C" int OfxGetNumberOfPlugins(void);
extern "C" OfxPlugin* OfxGetPlugin(int nth);

namespace {

class ActionTest : public fake::HostTest {
 protected:
  // The base class must install the host first, and the count must be asked for before the record.
  // If the assertion fails, GoogleTest skips the test body.
  void SetUp() override {
    fake::HostTest::SetUp();
    ASSERT_EQ(OfxGetNumberOfPlugins(), 1);  // also registers the factory
    plugin = OfxGetPlugin(0);
    // These statics outlive a test. A hook left over from an earlier one would run in the next
    // render, and old entries would spoil the comparison of the change list.
    TestInstance::onRender = nullptr;
    TestInstance::changed.clear();
  }
  OfxStatus call(const char* action, void* handle, fake::PropSet* in = nullptr) {
    // The property set is passed by address, so it must live until the call returns. No action
    // here gets an output set.
    return plugin->mainEntry(action, handle, in ? in->handle() : nullptr, nullptr);
  }
  // Creates the instance and returns its handle's effect.
  void create(fake::Effect& e) {
    // General differs from makeInstance's default context, so a test can tell that the layer read
    // the context from the instance. The assertion below leaves only this helper; the calling test
    // carries on.
    fake::makeInstance(e, kOfxImageEffectContextGeneral);
    ASSERT_EQ(call(kOfxActionCreateInstance, e.handle()), kOfxStatOK);
  }
  // Supplies the mandatory render arguments with unequal numbers in each pair and in the window,
  // which exposes swapped coordinates. GPU properties are left out for tests to add.
  fake::PropSet renderArgs() {
    fake::PropSet in;
    in.set(kOfxPropTime, {12.5});
    in.set(kOfxImageEffectPropRenderScale, {0.5, 0.25});
    in.set(kOfxImageEffectPropRenderWindow, {1, 2, 30, 40});
    in.set(kOfxImageEffectPropFieldToRender, {std::string(kOfxImageFieldLower)});
    return in;
  }
  OfxPlugin* plugin = nullptr;
};

TEST_F(ActionTest, EntryPointsHandOutOneImageEffectRecord) {
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(plugin->pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(plugin->apiVersion, 1);
  EXPECT_STREQ(plugin->pluginIdentifier, "org.example.test.workspace");
  EXPECT_EQ(plugin->pluginVersionMajor, 1u);
  EXPECT_EQ(plugin->pluginVersionMinor, 2u);
  EXPECT_EQ(OfxGetPlugin(0), plugin);  // the same record every time
  EXPECT_EQ(OfxGetPlugin(1), nullptr);
  // With one plug-in registered, 0 is the only valid index; both neighbours must give null.
  EXPECT_EQ(OfxGetPlugin(-1), nullptr);

  // setHost fetches the suites; one the host lacks stays null.
  fake::uninstall();
  host.withMessage = false;
  fake::install(host);
  // Installing the fake host has already filled the suites. Clearing them first makes the checks
  // below prove that the plug-in record's own setHost fetches them again.
  OFX::setHost(nullptr);
  EXPECT_EQ(OFX::suites().property, nullptr);
  plugin->setHost(&host.ofxHost);
  EXPECT_NE(OFX::suites().property, nullptr);
  EXPECT_NE(OFX::suites().imageEffect, nullptr);
  EXPECT_NE(OFX::suites().parameter, nullptr);
  EXPECT_NE(OFX::suites().multiThread, nullptr);
  EXPECT_EQ(OFX::suites().message, nullptr);

  EXPECT_EQ(call(kOfxActionLoad, nullptr), kOfxStatOK);
  // An action answered with the default reply does not need a valid handle, unlike render, which
  // reports a bad handle for null.
  EXPECT_EQ(call("OfxImageEffectActionGetRegionOfDefinition", nullptr), kOfxStatReplyDefault);
  EXPECT_EQ(call(kOfxActionUnload, nullptr), kOfxStatOK);
}

TEST_F(ActionTest, DescribeAppendsValuesInCallOrder) {
  fake::Effect desc;
  ASSERT_EQ(call(kOfxActionDescribe, desc.handle()), kOfxStatOK);
  // The expected strings are spelled out instead of using the constants, so the comparison covers
  // the text the host really receives.
  EXPECT_EQ(desc.props.strings(kOfxImageEffectPropSupportedContexts),
            (std::vector<std::string>{"OfxImageEffectContextFilter", "OfxImageEffectContextGeneral"}));
  EXPECT_EQ(desc.props.strings(kOfxImageEffectPropSupportedPixelDepths),
            (std::vector<std::string>{"OfxBitDepthFloat"}));
  EXPECT_EQ(desc.props.strings(kOfxImageEffectPluginRenderThreadSafety),
            (std::vector<std::string>{"OfxImageEffectRenderInstanceSafe"}));
  EXPECT_EQ(desc.props.strings(kOfxImageEffectPropMetalRenderSupported), (std::vector<std::string>{"true"}));
  EXPECT_EQ(desc.props.strings(kOfxImageEffectPropOpenCLRenderSupported), (std::vector<std::string>{"false"}));

  fake::Effect ctxDesc;
  fake::PropSet in;
  in.set(kOfxImageEffectPropContext, {std::string(kOfxImageEffectContextGeneral)});
  ASSERT_EQ(call(kOfxImageEffectActionDescribeInContext, ctxDesc.handle(), &in), kOfxStatOK);
  EXPECT_EQ(gFactory.describedContext, OFX::eContextGeneral);
  // Looking up a missing name in the map adds an empty entry, so a clip that was never defined
  // shows up as a failed comparison and not as an error here. The parameter lookups below work the
  // same way.
  EXPECT_EQ(ctxDesc.clips["Source"].props.strings(kOfxImageEffectPropSupportedComponents),
            (std::vector<std::string>{"OfxImageComponentRGBA"}));
  EXPECT_EQ(ctxDesc.params["mode"].props.strings(kOfxParamPropChoiceOption),
            (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(ctxDesc.params["Controls"].props.strings(kOfxParamPropPageChild),
            (std::vector<std::string>{"mode", "tint"}));
  // Variants are equal only if they hold the same type, so this also checks that the defaults were
  // stored as doubles.
  EXPECT_EQ(ctxDesc.params["tint"].props.get(kOfxParamPropDefault), (std::vector<fake::Value>{0.25, 0.5, 0.75}));
  EXPECT_EQ(ctxDesc.params["tint"].props.strings(kOfxParamPropType), (std::vector<std::string>{"OfxParamTypeRGB"}));
}

TEST_F(ActionTest, InstanceLivesFromCreateToDestroyAndReceivesItsActions) {
  fake::Effect e;
  create(e);
  EXPECT_EQ(gFactory.createdContext, OFX::eContextGeneral);
  ASSERT_EQ(e.props.get(kOfxPropInstanceData).size(), 1u);

  fake::PropSet in = renderArgs();
  // Only the address matters; it serves as an opaque queue handle that must arrive unchanged.
  int queue = 0;
  in.set(kOfxImageEffectPropMetalEnabled, {1});
  in.set(kOfxImageEffectPropMetalCommandQueue, {static_cast<void*>(&queue)});
  ASSERT_EQ(call(kOfxImageEffectActionRender, e.handle(), &in), kOfxStatOK);
  // Refers to the static record, so it stays readable after the instance is destroyed further
  // down.
  const OFX::RenderArguments& a = TestInstance::lastRender;
  EXPECT_EQ(a.time, 12.5);
  EXPECT_EQ(a.renderScale.x, 0.5);
  EXPECT_EQ(a.renderScale.y, 0.25);
  EXPECT_EQ(a.renderWindow.x1, 1);
  EXPECT_EQ(a.renderWindow.y1, 2);
  EXPECT_EQ(a.renderWindow.x2, 30);
  EXPECT_EQ(a.renderWindow.y2, 40);
  EXPECT_EQ(a.fieldToRender, OFX::eFieldLower);
  EXPECT_TRUE(a.isEnabledMetalRender);
  EXPECT_EQ(a.pMetalCmdQ, &queue);
  EXPECT_FALSE(a.isEnabledOpenCLRender);  // properties the host did not set mean off
  EXPECT_FALSE(a.isEnabledCudaRender);
  EXPECT_EQ(a.pOpenCLCmdQ, nullptr);

  // The type property selects the callback: a parameter leads to changedParam, a clip to
  // changedClip. The name is passed on as it is.
  fake::PropSet changed;
  changed.set(kOfxPropChangeReason, {std::string(kOfxChangePluginEdited)});
  changed.set(kOfxPropType, {std::string(kOfxTypeParameter)});
  changed.set(kOfxPropName, {std::string("gain")});
  changed.set(kOfxPropTime, {3.0});
  EXPECT_EQ(call(kOfxActionInstanceChanged, e.handle(), &changed), kOfxStatOK);
  // Setting a property replaces its values, while the reason and time from the first call stay in
  // the set.
  changed.set(kOfxPropType, {std::string(kOfxTypeClip)});
  changed.set(kOfxPropName, {std::string("Source")});
  EXPECT_EQ(call(kOfxActionInstanceChanged, e.handle(), &changed), kOfxStatOK);
  EXPECT_EQ(TestInstance::changed, (std::vector<std::string>{"param:gain", "clip:Source"}));
  // Only changedParam stores its arguments, so these values come from the first of the two calls.
  EXPECT_EQ(TestInstance::lastChange.reason, OFX::eChangePluginEdit);
  EXPECT_EQ(TestInstance::lastChange.time, 3.0);

  const int destroyedBefore = TestInstance::destroyed;
  EXPECT_EQ(call(kOfxActionDestroyInstance, e.handle()), kOfxStatOK);
  EXPECT_EQ(TestInstance::destroyed, destroyedBefore + 1);
  // The effect behind the handle still exists; what is gone is its instance. Later actions must
  // notice that, and a second destroy is an error, not a silent success.
  EXPECT_EQ(call(kOfxImageEffectActionRender, e.handle(), &in), kOfxStatErrBadHandle);
  EXPECT_EQ(call(kOfxActionDestroyInstance, e.handle()), kOfxStatErrBadHandle);
}

TEST_F(ActionTest, ExceptionsBecomeStatuses) {
  fake::Effect e;
  create(e);
  fake::PropSet in = renderArgs();
  // A thrown suite status is passed on, except OK, which becomes a failure because an aborted
  // render must not look successful. The thrown int is not derived from std::exception, so it
  // needs a catch-all handler. The last case throws nothing and shows that the render itself
  // works.
  struct Case {
    const char* what;
    std::function<void()> thrower;
    OfxStatus expected;
  } cases[] = {
      {"suite status", [] { OFX::throwSuiteStatusException(kOfxStatErrUnsupported); }, kOfxStatErrUnsupported},
      {"status OK thrown", [] { OFX::throwSuiteStatusException(kOfxStatOK); }, kOfxStatFailed},
      {"bad_alloc", [] { throw std::bad_alloc(); }, kOfxStatErrMemory},
      {"runtime_error", [] { throw std::runtime_error("x"); }, kOfxStatFailed},
      {"not an exception class", [] { throw 42; }, kOfxStatFailed},
      {"nothing", [] {}, kOfxStatOK},
  };
  for (const Case& c : cases) {
    TestInstance::onRender = c.thrower;
    EXPECT_EQ(call(kOfxImageEffectActionRender, e.handle(), &in), c.expected) << c.what;
  }
  // Missing mandatory render arguments fail the action instead of rendering garbage.
  fake::PropSet empty;
  // The hook left by the last case does nothing, so the failure can only come from the missing
  // arguments.
  EXPECT_NE(call(kOfxImageEffectActionRender, e.handle(), &empty), kOfxStatOK);
  // The instance survives all the failed renders and can still be destroyed normally.
  EXPECT_EQ(call(kOfxActionDestroyInstance, e.handle()), kOfxStatOK);
}

TEST_F(ActionTest, UnknownInstanceHandlesAreRejected) {
  fake::PropSet in = renderArgs();
  EXPECT_EQ(call(kOfxImageEffectActionRender, nullptr, &in), kOfxStatErrBadHandle);
  fake::Effect never;  // no instance was created for it
  fake::makeInstance(never);
  EXPECT_EQ(call(kOfxImageEffectActionRender, never.handle(), &in), kOfxStatErrBadHandle);
  // The pointer is not null but does not lead to an instance, so the layer has to recognise its
  // own instances before using the pointer as one.
  int stranger = 0;  // instance data the layer did not put there
  never.props.set(kOfxPropInstanceData, {static_cast<void*>(&stranger)});
  EXPECT_EQ(call(kOfxImageEffectActionRender, never.handle(), &in), kOfxStatErrBadHandle);
  EXPECT_EQ(call(kOfxActionPurgeCaches, never.handle()), kOfxStatErrBadHandle);
}

// ---- instance objects ----

class InstanceTest : public fake::HostTest {
 protected:
  // Builds the instance directly, without action dispatch. The effect's properties must be set
  // first because the constructor reads them.
  void SetUp() override {
    fake::HostTest::SetUp();
    fake::makeInstance(handle);
    instance = std::make_unique<TestInstance>(handle.handle());
  }
  // Declared before the instance so that it is destroyed after it. Both outlive TearDown, which
  // uninstalls the host while they still exist.
  fake::Effect handle;
  std::unique_ptr<TestInstance> instance;
};

TEST_F(InstanceTest, ParametersAreTypeCheckedCachedAndPassedByTheirCTypes) {
  for (auto [name, type] : {std::pair{"on", kOfxParamTypeBoolean},
                            {"path", kOfxParamTypeString},
                            {"tint", kOfxParamTypeRGB},
                            {"gain", kOfxParamTypeDouble}}) {
    // Creates the parameter on the host side with its type, which fetching checks. No entry is
    // made for "missing", so fetching that name has to throw.
    handle.params[name].props.set(kOfxParamPropType, {std::string(type)});
  }
  // The failed fetch must leave nothing behind that blocks the name, since "on" is fetched with
  // its proper type further down.
  try {
    instance->fetchDoubleParam("on");
    FAIL() << "a boolean fetched as double";
  } catch (const OFX::Exception::Suite&) {
  }
  EXPECT_THROW(instance->fetchIntParam("missing"), OFX::Exception::Suite);

  OFX::BooleanParam* on = instance->fetchBooleanParam("on");
  EXPECT_EQ(instance->fetchBooleanParam("on"), on);
  EXPECT_THROW(instance->fetchDoubleParam("on"), OFX::Exception::Suite);  // cached, still checked
  on->setValue(true);
  // The boolean crosses the C interface as an int, and the fake host keeps it in its int field.
  EXPECT_EQ(handle.params["on"].i, 1);
  EXPECT_TRUE(on->getValueAtTime(7.0));
  // The field starts at -1, so 7 shows that the requested time was passed through.
  EXPECT_EQ(handle.params["on"].lastTime, 7.0);

  OFX::StringParam* path = instance->fetchStringParam("path");
  path->setValue("/tmp/a b.cube");
  EXPECT_EQ(path->getValue(), "/tmp/a b.cube");

  OFX::RGBParam* tint = instance->fetchRGBParam("tint");
  tint->setValue(0.1, 0.2, 0.3);
  double r = 0, g = 0, b = 0;
  tint->getValue(r, g, b);
  // Exact comparison is fine here: the doubles are stored and returned without arithmetic.
  EXPECT_EQ(r, 0.1);
  EXPECT_EQ(g, 0.2);
  EXPECT_EQ(b, 0.3);

  OFX::DoubleParam* gain = instance->fetchDoubleParam("gain");
  gain->setValue(1.5);
  EXPECT_EQ(gain->getValue(), 1.5);
  gain->setEnabled(false);
  EXPECT_FALSE(gain->getIsEnabled());
  gain->setIsSecret(true);
  EXPECT_EQ(handle.params["gain"].props.get(kOfxParamPropSecret), (std::vector<fake::Value>{1}));
}

TEST_F(InstanceTest, PixelAddressesStayInsideTheBounds) {
  alignas(16) unsigned char buffer[4096] = {};
  // The upper bounds are exclusive, so valid x runs from 10 to 13 and valid y from 20 to 22. The
  // origin is not zero, so it has to be subtracted.
  const OfxRectI bounds{10, 20, 14, 23};  // 4 x 3 pixels
  // 4 pixels of 16 bytes plus 8 bytes of padding give 72. Code that derived the stride from the
  // width would get 64 and miss the second row.
  const int rowBytes = 4 * 16 + 8;        // padded rows
  struct Case {
    const char* what;
    unsigned char* data;
    // A negative stride means the data pointer is at the last row in memory. Here y 20 lies at
    // byte 144, y 21 at 72 and y 22 at 0.
    int rowBytes;
  } layouts[] = {
      {"rows upwards", buffer, rowBytes}, {"rows downwards", buffer + 2 * rowBytes, -rowBytes},  // top-down host memory
  };
  for (const Case& c : layouts) {
    SCOPED_TRACE(c.what);
    fake::PropSet props;
    fake::makeImage(props, c.data, bounds, c.rowBytes);
    {
      OFX::Image img(props.handle());
      EXPECT_EQ(img.getPixelAddress(10, 20), c.data);
      // Last valid pixel: byte 2 * 72 + 48 = 192 with rows upwards, and 144 - 144 + 48 = 48 with
      // rows downwards.
      EXPECT_EQ(img.getPixelAddress(13, 22), c.data + 2 * c.rowBytes + 3 * 16);
      EXPECT_EQ(img.getPixelAddress(11, 21), c.data + c.rowBytes + 16);
      // The first two points lie exactly on the exclusive upper bounds, the next two just below
      // the lower ones. The last has a valid row but a column far outside.
      for (auto [x, y] : {std::pair{14, 20}, {10, 23}, {9, 20}, {10, 19}, {14, 23}, {-100000, 21}})
        EXPECT_EQ(img.getPixelAddress(x, y), nullptr) << x << "," << y;
    }
  }
  EXPECT_EQ(host.releasedImages, 2);  // each image is released when destroyed
}

TEST_F(InstanceTest, ClipImagesAreNullWhenTheHostHasNone) {
  fake::Clip& source = handle.clips["Source"];
  source.props.set(kOfxImageEffectPropPixelDepth, {std::string(kOfxBitDepthFloat)});
  source.props.set(kOfxImageEffectPropComponents, {std::string(kOfxImageComponentRGBA)});
  OFX::Clip* clip = instance->fetchClip("Source");
  EXPECT_EQ(instance->fetchClip("Source"), clip);
  EXPECT_EQ(clip->getPixelDepth(), OFX::eBitDepthFloat);
  EXPECT_EQ(clip->getPixelComponents(), OFX::ePixelComponentRGBA);
  // The host has no image yet. That is an ordinary result, reported as null and not by an
  // exception.
  EXPECT_EQ(clip->fetchImage(1.0), nullptr);

  float pixels[8] = {};
  fake::PropSet imageProps;
  // Two RGBA float pixels in one row: 2 * 16 = 32 bytes, which is the 8 floats above.
  fake::makeImage(imageProps, pixels, OfxRectI{0, 0, 2, 1}, 32);
  source.image = &imageProps;
  // The caller owns the fetched image; deleting it gives it back to the host.
  std::unique_ptr<OFX::Image> img(clip->fetchImage(1.0));
  ASSERT_NE(img, nullptr);
  // One pixel to the right is 16 bytes, or 4 floats.
  EXPECT_EQ(img->getPixelAddress(1, 0), pixels + 4);
  img.reset();
  // Only the real image counts; the fetch that returned null released nothing.
  EXPECT_EQ(host.releasedImages, 1);
}

TEST_F(InstanceTest, MessagesGoThroughTheMessageSuiteVerbatim) {
  // The suite's message function takes a printf-style format. Passed as the format itself, "% d"
  // in this text would be read as a conversion with no argument, so the text has to travel as an
  // argument.
  EXPECT_EQ(instance->sendMessage(OFX::Message::eMessageError, "", "Morvane: 50% done"), OFX::Message::eMessageReplyOK);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].type, "OfxMessageError");
  EXPECT_EQ(host.messages[0].id, "");
  EXPECT_EQ(host.messages[0].text, "Morvane: 50% done");

  host.withMessage = false;
  // Installing again makes the layer fetch its suites anew, now without the message suite. Sending
  // must then report failure instead of calling through a null pointer.
  fake::install(host);
  EXPECT_EQ(instance->sendMessage(OFX::Message::eMessageError, "", "x"), OFX::Message::eMessageReplyFailed);
  EXPECT_EQ(host.messages.size(), 1u);

  EXPECT_FALSE(instance->abort());
  // Flipping the flag between two calls shows that the host is asked each time and the first
  // answer is not kept.
  host.abortFlag = true;
  EXPECT_TRUE(instance->abort());
}

}  // namespace

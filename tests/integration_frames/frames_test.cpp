// Frames rendered through the real bundle with the controls moved from their
// defaults, checked pixel by pixel against the double-precision reference of the
// pipeline (tests/support), written independently of the pipeline's own code.
// Display-encoded input and output keep the decode and encode known; the frames are
// small, so the texture and gate formulas are checked at every pixel position.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/perceptual_match.h"
#include "runner.h"
#include "support/pipeline_reference.h"
#include "support/temp_dir.h"

namespace {

using mvrun::Image;
using mvrun::Instance;
using mvrun::RenderArgs;

constexpr int kW = 16, kH = 8;
const OfxRectI kBounds{0, 0, kW, kH};

// ---- the formulas, in double precision ------------------------------------------------

using mvref::clampD;
using mvref::D3;
using mvref::kelvin;
using mvref::mix3;
using mvref::mixD;
using mvref::srgbEncode;

// The control values a frame is rendered with, read back from the instance.
struct Controls {
  const Instance& fx;
  double d(const std::string& n) const { return fx.getDouble(n); }
  int i(const std::string& n) const { return fx.getInt(n); }
  D3 rgb(const std::string& n) const {
    const OfxRGBColourD c = fx.getRGB(n);
    return {c.r, c.g, c.b};
  }
};

const double kGateAspects[12] = {0, 1.33, 1.78, 1.85, 2.35, 2.35, 2.35, 1.66, 1.44, 1.5, 2.2, 1.41};

// One pixel of a display-encoded input through every stage the controls switch on.
D3 expectedPixel(const Controls& k, D3 src, double fx, double fy, double time) {
  // Input decode to ACEScg.
  D3 c = mvref::decodeDisplay(src, k.i("inputEncoding") == 1);

  // White balance.
  if (float(k.d("temperature")) != 6500.0f) c = mvref::mul(kelvin(float(k.d("temperature"))), c);

  // Refine: exposure, slope, contrast, saturation, tints (0.5 is no tint).
  const D3 half{0.5, 0.5, 0.5}, ts = k.rgb("shadowTint"), tm = k.rgb("midTint"), th = k.rgb("highlightTint");
  auto offset = [&half](D3 t) { return D3{t.r - half.r, t.g - half.g, t.b - half.b}; };
  c = mvref::refine(
      c, {k.d("exposure"), k.d("slope"), k.d("contrast"), k.d("saturation"), offset(ts), offset(tm), offset(th)});

  // Tone response: one luminance ratio.
  c = mvref::toneResponse(c, k.d("highlightRolloff"), k.d("shadowKnee"));

  // MV view without the shoulder (display inputs): compress toward luma, encode.
  c = mvref::mvView(c);

  // Grade: primaries, curves, six vectors; master and channel controls combine in float.
  {
    static const char* const chan[4] = {"Master", "Red", "Green", "Blue"};
    static const char* const curveKeys[4] = {"Luma", "Red", "Green", "Blue"};
    static const char* const vec[6] = {"Red", "Yellow", "Green", "Cyan", "Blue", "Magenta"};
    mvref::Grade g;
    for (int cv = 0; cv < 4; ++cv)
      for (int n = 0; n < 5; ++n)
        g.curves[cv][n] = float(k.d(std::string("curve") + curveKeys[cv] + std::to_string(n)));
    for (int ch = 0; ch < 3; ++ch) {
      const std::string m = chan[0], x = chan[ch + 1];
      g.gain[ch] = float(k.d("gain" + m)) * float(k.d("gain" + x));
      g.lift[ch] = float(k.d("lift" + m)) + float(k.d("lift" + x));
      g.gamma[ch] = double(float(k.d("gamma" + m)) * float(k.d("gamma" + x)));
    }
    for (int v = 0; v < 6; ++v) {
      g.hue[v] = float(k.d(std::string("hue") + vec[v]));
      g.sat[v] = float(k.d(std::string("sat") + vec[v]));
    }
    c = mvref::grade(c, g);
  }

  // Palette: only the neutral black-and-white one is evaluated here (no cube).
  const int palette = k.i("palette");
  const double paletteAmount = mvref::clampD(k.d("paletteAmount"), 0, 2);
  if (palette >= 1 && palette <= 21 && paletteAmount > 0) {
    EXPECT_EQ(palette, 2) << "only the B&W palette has a closed form";
    c = mvref::blackAndWhite(c, paletteAmount);
  }

  // Stock look.
  const int look = k.i("stockLook");
  if (look >= 1 && look <= 5 && k.d("stockLookAmount") > 0) {
    const bool cool = look == 2 || look == 5, mono = look == 3;
    mvref::Stock stock;
    stock.contrast = look == 4 ? 0.65 : (look == 5 ? 0.4 : 0.25);
    stock.sat = mono ? 0 : (cool ? 0.92 : 1.04);
    stock.tint = cool ? D3{-0.014, 0.008, 0.012} : D3{0.016, 0.002, -0.014};
    stock.mono = mono;
    stock.amount = k.d("stockLookAmount");
    c = mvref::stockLook(c, stock);
  }

  // Texture: grain, halation, bloom, gate.
  {
    mvref::Texture t;
    const double seedSum = k.i("grainSeed") + (k.i("animateGrain") ? std::round(time) : 0.0);
    t.seed = seedSum < 0 ? 0u : uint32_t(int64_t(seedSum)) & 0xFFFFFFu;
    t.amount = k.d("grainAmount");
    t.size = k.d("grainSize");
    t.saturation = k.d("grainSaturation");
    t.halation = k.d("halation");
    t.threshold = k.d("halationThreshold");
    t.bloom = k.d("bloom");
    const int gate = k.i("filmGate");
    t.aspect = gate >= 12 ? float(k.d("gateAspect")) : float(kGateAspects[std::max(gate, 0)]);
    t.radius = k.d("gateRadius");
    t.tangent = k.d("gateTangent");
    t.blur = k.d("gateBlur");
    t.opacity = k.d("gateOpacity");
    t.glow = k.d("gateGlow");
    t.overGate = k.i("grainOverGate") != 0;
    c = mvref::texture(c, t, fx, fy, kW, kH);
  }

  // Output encode.
  return mvref::outputEncode(c, k.i("outputEncoding") == 1);
}

// ---- frames through the bundle ---------------------------------------------------------

// Display code values chosen to cross every zone: greys, skin, primaries, black, white.
const std::vector<D3> kColours = {{0.5, 0.5, 0.5},   {0.2, 0.2, 0.2}, {0.8, 0.8, 0.8},  {0.7, 0.45, 0.3},
                                  {0.2, 0.5, 0.8},   {0.9, 0.2, 0.1}, {0.05, 0.3, 0.1}, {1, 0, 0},
                                  {0, 0, 0},         {1, 1, 1},       {0.95, 0.9, 0.2}, {0.35, 0.1, 0.6},
                                  {0.46, 0.46, 0.46}};

void fill(Image& img, const std::vector<D3>& colours) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const D3& c = colours[size_t(y * kW + x) % colours.size()];
      float* p = img.pixel(x, y);
      p[0] = float(c.r);
      p[1] = float(c.g);
      p[2] = float(c.b);
      p[3] = 0.25f + 0.05f * float(x);
    }
}

std::vector<float> pixels(const Image& img) {
  std::vector<float> out;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) out.insert(out.end(), img.pixel(x, y), img.pixel(x, y) + 4);
  return out;
}

bool finiteAndClamped(const Image& dst, const Image& src, std::string& where) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float* d = dst.pixel(x, y);
      for (int ch = 0; ch < 3; ++ch)
        if (!(d[ch] >= 0.0f && d[ch] <= 1.0f)) {
          where = std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(ch) + " = " +
                  std::to_string(d[ch]);
          return false;
        }
      if (d[3] != src.pixel(x, y)[3]) {
        where = "alpha at " + std::to_string(x) + "," + std::to_string(y);
        return false;
      }
    }
  return true;
}

std::string scratch() {
  // Removed with its files when the program exits.
  static const TempDir dir;
  return dir.path();
}

// Writes a file and gives it its own modification time, so every version is new to
// a cache keyed by time however fast the writes follow each other.
void writeFile(const std::string& path, const std::string& text) {
  static long seconds = 1500000000;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  seconds += 10;
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A file chooser that answers with `path`.
void chooserAnswers(const std::string& path) {
  const std::string script = scratch() + "/chooser.sh";
  std::ofstream(script) << "#!/bin/sh\necho '" << path << "'\n";
  chmod(script.c_str(), 0755);
  setenv("MV_FILE_CHOOSER", script.c_str(), 1);
}

// An affine map of the code values: trilinear lattices reproduce it exactly.
D3 lutTransform(D3 v) { return {0.1 + 0.8 * v.b, 0.2 + 0.5 * v.g + 0.2 * v.r, 0.9 - 0.7 * v.r}; }

std::string cubeFile(int n) {
  std::string s = "TITLE \"affine\"\nLUT_3D_SIZE " + std::to_string(n) + "\n";
  s.reserve(size_t(n) * n * n * 30);
  char line[96];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const D3 o = lutTransform({r / double(n - 1), g / double(n - 1), b / double(n - 1)});
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", o.r, o.g, o.b);
        s += line;
      }
  return s;
}

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_ = new mvrun::Plugin(); }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override { freshInstance(); }
  // A new instance on display-encoded sRGB in and out, grain frozen.
  void freshInstance() {
    plugin_->clearMessages();
    fx_ = plugin_->createInstance();
    fx_->setChoiceLabel("inputEncoding", "Photo / sRGB");
    fx_->setChoiceLabel("outputEncoding", "sRGB");
    fx_->setBool("animateGrain", false);
    fill(src_, kColours);
    fx_->setImage("Source", &src_);
    fx_->setImage("Output", &dst_);
  }
  // Renders and returns the RGBA floats, bottom row first.
  std::vector<float> render(double time = 0) {
    EXPECT_EQ(fx_->render(RenderArgs::full(kBounds, time)), kOfxStatOK);
    return pixels(dst_);
  }
  // Renders and compares every pixel with the formulas.
  void renderAndCompare(double tolerance, double time = 0) {
    EXPECT_EQ(fx_->render(RenderArgs::full(kBounds, time)), kOfxStatOK);
    const Controls k{*fx_};
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const float* s = src_.pixel(x, y);
        const float* d = dst_.pixel(x, y);
        const D3 e = expectedPixel(k, {s[0], s[1], s[2]}, x, kH - 1 - y, time);
        for (int ch = 0; ch < 3; ++ch) {
          if (std::fabs(d[ch] - e[ch]) > tolerance) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": rendered " << d[ch] << ", expected "
                          << e[ch] << " (source " << s[0] << " " << s[1] << " " << s[2] << ")";
            return;
          }
        }
        if (d[3] != s[3]) ADD_FAILURE() << "alpha changed at " << x << "," << y;
      }
  }
  // Every channel of the last render within 0..1 and the alpha unchanged.
  void expectFiniteFrame(const std::string& what) {
    std::string where;
    EXPECT_TRUE(finiteAndClamped(dst_, src_, where)) << what << ": " << where;
  }

  static mvrun::Plugin* plugin_;
  std::unique_ptr<Instance> fx_;
  Image src_{kBounds}, dst_{kBounds};
};
mvrun::Plugin* Frames::plugin_ = nullptr;

using Values = std::vector<std::pair<std::string, std::vector<double>>>;

struct GradeCase {
  std::string what;
  Values values;
  std::function<void(Instance&)> userEdits = nullptr;
  double time = 0;
};

TEST_F(Frames, OwnBradfordMatrixHasTheDocumentedValues) {
  EXPECT_NEAR(kelvin(3200)[8], 2.604046, 1e-6);
  EXPECT_NEAR(kelvin(3200)[0], 0.836273, 1e-6);
  EXPECT_NEAR(kelvin(2000)[8], 8.627954, 1e-6);
  EXPECT_NEAR(kelvin(6500)[4], 1.0, 1e-12);
}

// Each control group, alone and together, changes the frame exactly as its formulas say.
TEST_F(Frames, EveryControlGroupRendersItsFormula) {
  std::vector<GradeCase> cases = {
      {"exposure", {{"exposure", {1}}}},
      {"slope", {{"slope", {1}}}},
      {"contrast and saturation", {{"contrast", {0.4}}, {"saturation", {-0.5}}}},
      {"tints", {{"shadowTint", {0.55, 0.5, 0.4}}, {"midTint", {0.5, 0.6, 0.5}}, {"highlightTint", {0.4, 0.5, 0.6}}}},
      {"refine together",
       {{"exposure", {-0.5}},
        {"slope", {0.3}},
        {"contrast", {-0.2}},
        {"saturation", {0.4}},
        {"midTint", {0.6, 0.5, 0.45}}}},
      {"highlight rolloff", {{"exposure", {1.5}}, {"highlightRolloff", {1}}}},
      {"shadow knee", {{"shadowKnee", {1}}, {"highlightRolloff", {0.3}}}},
      {"warm white balance", {{"temperature", {3200}}}},
      {"cool white balance", {{"temperature", {9000}}}},
      {"primaries",
       {{"liftMaster", {0.05}},
        {"liftBlue", {-0.03}},
        {"gammaMaster", {1.2}},
        {"gammaRed", {0.8}},
        {"gainMaster", {0.9}},
        {"gainGreen", {1.1}}}},
      {"curves", {{"curveLuma2", {0.6}}, {"curveRed1", {0.2}}, {"curveBlue3", {0.8}}, {"curveGreen4", {0.9}}}},
      {"vectors", {{"hueRed", {30}}, {"satBlue", {-0.5}}, {"hueCyan", {-20}}, {"satYellow", {0.5}}}},
      {"grain", {{"grainAmount", {0.6}}, {"grainSize", {2}}, {"grainSaturation", {0.5}}, {"grainSeed", {42}}}},
      {"fine colour grain", {{"grainAmount", {1}}, {"grainSize", {1}}, {"grainSeed", {7}}}},
      {"animated grain at frame 99.5", {{"grainAmount", {0.8}}, {"grainSeed", {7}}, {"animateGrain", {1}}}, {}, 99.5},
      {"halation and bloom", {{"halation", {0.8}}, {"halationThreshold", {0.3}}, {"bloom", {0.5}}}},
      {"scope gate bars top and bottom", {{"filmGate", {4}}}},
      {"custom gate, bars left and right",
       {{"filmGate", {12}},
        {"gateAspect", {1.0}},
        {"gateRadius", {0.5}},
        {"gateTangent", {0.75}},
        {"gateBlur", {0.5}},
        {"gateOpacity", {0.7}},
        {"gateGlow", {0.8}},
        {"halation", {0.3}},
        {"grainAmount", {0.3}},
        {"grainOverGate", {1}}}},
      {"chamfered gate",
       {{"filmGate", {12}},
        {"gateAspect", {1.2}},
        {"gateRadius", {1}},
        {"gateTangent", {0.2}},
        {"gateOpacity", {0.5}},
        {"bloom", {0.2}}}},
  };
  for (double amount : {1.0, 0.5, 1.6})
    cases.push_back({"B&W palette, amount " + std::to_string(amount), {}, [amount](Instance& fx) {
                       ASSERT_EQ(fx.userSetChoiceLabel("palette", "B&W"), kOfxStatOK);
                       fx.setDouble("paletteAmount", amount);
                     }});
  for (int look = 1; look <= 5; ++look)
    cases.push_back(
        {"stock look " + std::to_string(look), {{"stockLook", {double(look)}}, {"stockLookAmount", {0.7}}}});
  cases.push_back({"Rec.709 in and out, every group at once",
                   {{"inputEncoding", {1}},
                    {"outputEncoding", {1}},
                    {"temperature", {4300}},
                    {"exposure", {0.3}},
                    {"contrast", {0.2}},
                    {"saturation", {0.2}},
                    {"slope", {-0.2}},
                    {"shadowTint", {0.45, 0.5, 0.55}},
                    {"highlightRolloff", {0.5}},
                    {"gainRed", {1.1}},
                    {"liftMaster", {0.02}},
                    {"curveLuma1", {0.22}},
                    {"hueYellow", {-10}},
                    {"satRed", {0.2}},
                    {"paletteAmount", {0.8}},
                    {"stockLook", {4}},
                    {"stockLookAmount", {0.6}},
                    {"grainAmount", {0.2}},
                    {"grainSeed", {3}},
                    {"halation", {0.2}},
                    {"bloom", {0.1}},
                    {"filmGate", {4}},
                    {"gateOpacity", {0.8}}},
                   [](Instance& fx) { ASSERT_EQ(fx.userSetChoiceLabel("palette", "B&W"), kOfxStatOK); }});

  const std::vector<float> plain = render();
  for (const GradeCase& c : cases) {
    SCOPED_TRACE(c.what);
    freshInstance();
    if (c.userEdits) c.userEdits(*fx_);
    for (const auto& [name, v] : c.values) fx_->setValues(name, v);
    renderAndCompare(1e-5, c.time);
    const std::vector<float> graded = pixels(dst_);
    int changed = 0;
    for (size_t i = 0; i < plain.size(); ++i) changed += std::fabs(graded[i] - plain[i]) > 1e-3f;
    EXPECT_GT(changed, 0) << "the controls change the frame";
  }
}

// Two documented numbers: exposure +1 doubles scene-linear 0.18, a 30 degree red hue
// turns pure red half-way to yellow.
TEST_F(Frames, DocumentedValues) {
  const float grey = float(srgbEncode(0.18));
  src_.fill(grey, grey, grey, 1);
  fx_->setDouble("exposure", 1);
  render();
  EXPECT_NEAR(dst_.pixel(3, 3)[1], srgbEncode(0.36), 1e-5);
  fx_->setDouble("exposure", 0);
  src_.fill(1, 0, 0, 1);
  fx_->setDouble("hueRed", 30);
  render();
  EXPECT_NEAR(dst_.pixel(3, 3)[0], 1.0, 1e-5);
  EXPECT_NEAR(dst_.pixel(3, 3)[1], 0.5, 1e-4);
  EXPECT_NEAR(dst_.pixel(3, 3)[2], 0.0, 1e-5);
}

mv::PerceptualMatch nineKnotMatch() {
  mv::PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = 0.12f + 0.1f * i;
    m.dstL[i] = m.srcL[i] + (i == 0 || i == 8 ? 0.0f : 0.06f * std::sin(3.14159f * i / 8));
  }
  m.shadowAB[1] = -0.02f;
  m.midAB[0] = 0.025f;
  m.highlightAB[1] = 0.02f;
  m.midChroma = 1.2f;
  return m;
}

// A host's purge of caches frees the render state the instance keeps between frames
// (its 4.6 MB parameter block, the sampled match cube); the next frame renders the
// same pixels.
TEST_F(Frames, PurgingCachesFreesTheRenderStateAndTheNextFrameIsTheSame) {
  mv::PerceptualMatch m;
  for (int i = 0; i < 9; ++i) m.srcL[i] = m.dstL[i] = 0.05f + 0.11f * i;
  m.dstL[4] += 0.05f;
  fx_->setString("matchProfile", m.serialize());
  const std::vector<float> before = render();
  const auto heap = [] {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd);  // in use on the heap and in mapped blocks
  };
  const long long held = heap();
  ASSERT_EQ(fx_->callAction(kOfxActionPurgeCaches, nullptr, nullptr), kOfxStatOK);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own allocator is not the C library's
  EXPECT_GE(held - heap(), 4ll << 20);
#else
  (void)held;
#endif
  EXPECT_EQ(render(), before);
}

TEST_F(Frames, StoredMatchProfileRendersTheModel) {
  const mv::PerceptualMatch model = nineKnotMatch();
  const std::vector<float> plain = render();
  fx_->setString("matchProfile", model.serialize());
  fx_->setBool("protectSkin", false);
  for (double strength : {1.0, 0.5}) {
    SCOPED_TRACE(strength);
    fx_->setDouble("matchStrength", strength);
    render();
    double moved = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const float* s = src_.pixel(x, y);
        const float* d = dst_.pixel(x, y);
        // The display value is the source itself (sRGB in, MV view, sRGB out).
        const std::array<float, 3> m = model.apply({s[0], s[1], s[2]});
        for (int ch = 0; ch < 3; ++ch) {
          // The cube's 33 points follow the model to within a few thousandths.
          EXPECT_NEAR(d[ch], mixD(s[ch], m[ch], strength), 0.006) << x << "," << y << " channel " << ch;
          moved = std::max(moved, std::fabs(double(d[ch]) - s[ch]));
        }
      }
    EXPECT_GT(moved, 0.03 * strength) << "the match changes the frame";
  }
  // Black lies below the model's black point: untouched.
  EXPECT_EQ(dst_.pixel(8, 0)[0], 0.0f);
  EXPECT_EQ(dst_.pixel(8, 0)[2], 0.0f);
  // Strength 0 bypasses the match exactly.
  fx_->setDouble("matchStrength", 0);
  EXPECT_EQ(render(), plain);
}

TEST_F(Frames, DamagedMatchProfilesRenderFiniteFrames) {
  const std::vector<float> plain = render();
  const std::string good = nineKnotMatch().serialize();
  std::string nan27 = "mvpm1";
  for (int i = 0; i < 27; ++i) nan27 += " nan";
  std::string huge = "mvpm1 0";
  for (int i = 1; i < 27; ++i) huge += i == 8 ? " inf" : " 1e38";
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2), false},
      {"wrong magic", "mvpm3" + good.substr(5), false},
      {"lattice promised, none given", "mvpm2" + good.substr(5), false},
      {"binary noise", "mvpm1 \x01\xff\x80 0.5", false},
      {"every number NaN", nan27, true},
      {"infinite white point, huge values", huge, true},
  };
  for (const Case& c : cases) {
    fx_->setString("matchProfile", c.text);
    const std::vector<float> frame = render();
    expectFiniteFrame(c.what);
    if (!c.parses) {
      EXPECT_EQ(frame, plain) << c.what << ": an unreadable profile means no match";
    }
  }
}

TEST_F(Frames, StockLookOutOfRangeIsOff) {
  const std::vector<float> plain = render();
  for (int look : {6, 99, -1, -40}) {
    fx_->setChoice("stockLook", look);
    EXPECT_EQ(render(), plain) << look;
  }
}

TEST_F(Frames, ImportedLUTRendersAndFollowsItsFile) {
  // No pure primary: its zero channels come out of the float view at about 1e-8,
  // which the Rec.709 option's power of 1/2.4 lifts far above the rounding here.
  std::vector<D3> colours = kColours;
  colours.erase(std::find_if(colours.begin(), colours.end(), [](D3 c) { return c.r == 1 && c.g == 0; }));
  fill(src_, colours);
  const std::string path = scratch() + "/affine65.cube";
  writeFile(path, cubeFile(65));
  chooserAnswers(path);
  ASSERT_EQ(fx_->pressButton("importLUT"), kOfxStatOK);
  EXPECT_EQ(fx_->getString("lutFile"), path);
  EXPECT_EQ(fx_->getString("lutStatus"), "affine65.cube - 65-point 3D LUT");
  EXPECT_TRUE(plugin_->messages().empty());

  const std::vector<float> plain = [&] {
    fx_->setDouble("lutAmount", 0);
    return render();
  }();
  // The LUT on display values, in either encoding it may expect.
  auto expected = [](D3 v, bool rec709, double amount) {
    D3 in = v;
    if (rec709)
      for (int ch = 0; ch < 3; ++ch) in[ch] = mvref::srgbTo709(std::max(v[ch], 0.0));
    D3 o = lutTransform(mvref::clamp01(in));
    if (rec709)
      for (int ch = 0; ch < 3; ++ch) o[ch] = mvref::rec709ToSrgb(o[ch]);
    return mix3(v, o, amount);
  };
  struct Case {
    int encoding;
    double amount;
  } cases[] = {{0, 1.0}, {1, 0.5}, {1, 1.0}};
  std::vector<float> full;
  for (const Case& c : cases) {
    fx_->setChoice("lutEncoding", c.encoding);
    fx_->setDouble("lutAmount", c.amount);
    const std::vector<float> frame = render();
    if (c.encoding == 0) full = frame;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const float* s = src_.pixel(x, y);
        const D3 e = expected({s[0], s[1], s[2]}, c.encoding == 1, c.amount);
        for (int ch = 0; ch < 3; ++ch)
          EXPECT_NEAR(dst_.pixel(x, y)[ch], clampD(e[ch], 0, 1), 2e-4)
              << "encoding " << c.encoding << " amount " << c.amount << " at " << x << "," << y;
      }
  }
  fx_->setChoice("lutEncoding", 0);
  fx_->setDouble("lutAmount", 1);

  // Deleted: the next frame has no LUT. Restored under a new time: back.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(render(), plain);
  writeFile(path, cubeFile(65));
  EXPECT_EQ(render(), full);

  // Replaced by garbage between frames: off, and the frame stays finite.
  writeFile(path, "LUT_3D_SIZE 65\n0.5 0.5 banana\n");
  EXPECT_EQ(render(), plain);
  expectFiniteFrame("garbage LUT");
  writeFile(path, cubeFile(65));
  EXPECT_EQ(render(), full);
}

TEST_F(Frames, OneDimensionalLUTIsRefusedWithAMessage) {
  const std::vector<float> plain = render();
  const std::string path = scratch() + "/curve1d.cube";
  writeFile(path, "LUT_1D_SIZE 3\n0 0 0\n0.6 0.6 0.6\n1 1 1\n");
  chooserAnswers(path);
  ASSERT_EQ(fx_->pressButton("importLUT"), kOfxStatOK);
  const std::string why = "1D LUTs are not supported for import; use a 3D .cube";
  EXPECT_EQ(fx_->getString("lutStatus"), "LUT not used: " + why);
  const auto messages = plugin_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, kOfxMessageError);
  EXPECT_EQ(messages[0].id, "");
  EXPECT_EQ(messages[0].text, "Morvane: could not import curve1d.cube: " + why);
  EXPECT_EQ(render(), plain);
}

TEST_F(Frames, GrainSeedAndAnimation) {
  fx_->setDouble("grainAmount", 0.8);
  src_.fill(0.5f, 0.5f, 0.5f, 1);
  auto frame = [&](int seed, bool animate, double time) {
    fx_->setInt("grainSeed", seed);
    fx_->setBool("animateGrain", animate);
    return render(time);
  };
  auto differing = [](const std::vector<float>& a, const std::vector<float>& b) {
    int n = 0;
    for (size_t i = 0; i < a.size(); i += 4) n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
    return n;
  };
  const std::vector<float> seed3 = frame(3, false, 0);
  EXPECT_EQ(frame(3, false, 0), seed3) << "the same seed renders the same grain";
  EXPECT_EQ(frame(3, false, 57), seed3) << "a frozen seed ignores the time";
  EXPECT_GT(differing(frame(4, false, 0), seed3), kW * kH * 3 / 4) << "another seed, another pattern";

  // Animated: the frame number is added to the seed (rounded half away from zero).
  const std::vector<float> t0 = frame(5, true, 0), t1 = frame(5, true, 1);
  EXPECT_GT(differing(t0, t1), kW * kH * 3 / 4) << "the pattern changes from frame to frame";
  EXPECT_EQ(frame(5, true, 3), frame(8, false, 0));
  EXPECT_EQ(frame(5, true, 2.5), frame(8, false, 0));
  EXPECT_EQ(frame(5, true, -2.5), frame(2, false, 0));
  // A negative sum is seed 0.
  const std::vector<float> zero = frame(0, false, 0);
  EXPECT_EQ(frame(-5, true, -3.5), zero);
  expectFiniteFrame("negative seed");
  EXPECT_EQ(frame(-5, false, 0), zero);
  EXPECT_EQ(frame(2, true, -7), zero);
  // A time that is no frame keeps the user's seed (an infinite one once turned the
  // seed into a NaN converted to int).
  const std::vector<float> seed5 = frame(5, false, 0);
  for (double t : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(frame(5, true, t), seed5) << t;
}

// A NaN in any double or colour control (a damaged project) renders a finite frame
// clamped to 0..1, with every stage switched on around it.
TEST_F(Frames, NaNInAnyControlRendersAFiniteFrame) {
  const std::string lut = scratch() + "/small.cube";
  writeFile(lut, cubeFile(5));
  fx_->setString("lutFile", lut);
  fx_->setString("matchProfile", nineKnotMatch().serialize());
  ASSERT_EQ(fx_->userSetChoiceLabel("palette", "WARM"), kOfxStatOK);
  const Values busy = {{"temperature", {4300}}, {"exposure", {0.2}},   {"midTint", {0.52, 0.5, 0.48}},
                       {"gainRed", {1.05}},     {"hueBlue", {10}},     {"stockLook", {2}},
                       {"grainAmount", {0.3}},  {"halation", {0.2}},   {"bloom", {0.1}},
                       {"filmGate", {12}},      {"gateRadius", {0.3}}, {"highlightRolloff", {0.2}}};
  for (const auto& [name, v] : busy) fx_->setValues(name, v);
  render();
  expectFiniteFrame("busy grade");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  int tried = 0;
  for (const std::string& name : fx_->paramNames()) {
    const std::string type = fx_->paramType(name);
    if (type != kOfxParamTypeDouble && type != kOfxParamTypeRGB) continue;
    const std::vector<double> before = fx_->getValues(name);
    fx_->setValues(name, std::vector<double>(before.size(), nan));
    render();
    expectFiniteFrame(name);
    fx_->setValues(name, before);
    ++tried;
  }
  EXPECT_GT(tried, 50);
}

}  // namespace

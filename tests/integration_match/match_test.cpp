// Match Reference and the reference view through the real bundle: the status texts
// and host messages of every outcome, the controls a match writes, the stored profile
// rendering, and the reference still shown beside the grade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/perceptual_match.h"
#include "core/still_decoder.h"
#include "runner.h"
#include "support/cpu_path.h"
#include "support/png.h"
#include "support/temp_dir.h"

namespace {

using mvrun::Image;
using mvrun::Instance;
using mvrun::RenderArgs;

// The still as a frame, decoded as the effect decodes its reference stills, so a match
// of the frame to the same file compares identical pixels.
Image frameOf(const std::string& path) {
  std::string reason;
  const mv::DecodedStill still = mv::decodeStillFile(path, reason);
  if (!still.pixels) throw std::runtime_error("cannot decode " + path + ": " + reason);
  Image img({0, 0, still.width, still.height});
  for (int row = 0; row < still.height; ++row)
    for (int i = 0; i < still.width * 4; ++i)
      img.pixel(0, still.height - 1 - row)[i] = still.pixels.get()[size_t(row) * still.width * 4 + i] / 255.0f;
  return img;
}

const std::string kCoffee = std::string(MV_SOURCE_DIR) + "/examples/coffee.jpg";
const std::string kChelsea = std::string(MV_SOURCE_DIR) + "/examples/chelsea.jpg";
const char* const kMethodNames[6] = {"region match", "classic",    "distribution match",
                                     "scene match",  "shot match", "auto"};
constexpr int kMethods = 6;
const std::string kReadTail = "). Use JPEG, PNG, TGA, BMP or PSD.";

class Match : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_ = new mvrun::Plugin(); }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override {
    plugin_->clearMessages();
    fx_ = plugin_->createInstance();
    fx_->setChoiceLabel("inputEncoding", "Photo / sRGB");
    fx_->setChoiceLabel("referenceEncoding", "Photo / sRGB");
    fx_->setChoiceLabel("outputEncoding", "sRGB");
    use(frameOf(kCoffee));
  }
  void use(Image frame) {
    src_ = std::move(frame);
    dst_ = Image(src_.bounds());
    fx_->setImage("Source", &src_);
    fx_->setImage("Output", &dst_);
  }
  void press(const std::string& reference) {
    fx_->setString("referenceFile", reference);
    EXPECT_EQ(fx_->pressButton("matchReference"), kOfxStatOK);
  }
  std::vector<float> render() {
    EXPECT_EQ(fx_->render(RenderArgs::full(dst_.bounds())), kOfxStatOK);
    std::vector<float> out;
    for (int y = 0; y < dst_.height(); ++y)
      for (int x = 0; x < dst_.width(); ++x) out.insert(out.end(), dst_.pixel(x, y), dst_.pixel(x, y) + 4);
    return out;
  }

  static mvrun::Plugin* plugin_;
  std::unique_ptr<Instance> fx_;
  Image src_, dst_;
};
mvrun::Plugin* Match::plugin_ = nullptr;

TEST_F(Match, FailuresAreShownPostedAndLeaveTheMatch) {
  TempDir dir;
  const std::string text = dir.write("notes.png", "not a picture\n");
  Image grey16({0, 0, 8, 8});
  grey16.pixelDepth = kOfxBitDepthShort;
  struct Case {
    const char* what;
    std::string reference;
    Image* frame;  // null: no frame at the time
    std::string error;
  } cases[] = {
      {"no reference", "", &src_, "Choose a reference still (Reference Image) before matching."},
      {"missing file", dir.file("gone.jpg"), &src_, "Could not read the reference image (can't fopen" + kReadTail},
      {"text named .png", text, &src_, "Could not read the reference image (unknown image type" + kReadTail},
      {"no frame", kChelsea, nullptr, "No frame is available at the current time."},
      {"16-bit frame", kChelsea, &grey16, "Only 32-bit float RGBA frames are supported."},
  };
  const std::string profile =
      "mvpm1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 0 0 0 0 0 0 1 1 1";
  // Every case under every method.
  for (size_t run = 0; run < kMethods * std::size(cases); ++run) {
    const Case& c = cases[run % std::size(cases)];
    fx_->setChoice("matchMethod", static_cast<int>(run / std::size(cases)));
    fx_->setString("matchProfile", profile);
    fx_->setDouble("matchStrength", 0.25);
    fx_->setImage("Source", c.frame);
    plugin_->clearMessages();
    press(c.reference);
    EXPECT_EQ(fx_->getString("matchStatus"), "Match failed: " + c.error) << c.what;
    const std::vector<mvrun::Message> messages = plugin_->messages();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].type, kOfxMessageError);
    EXPECT_EQ(messages[0].id, "");
    EXPECT_EQ(messages[0].text, "Morvane match failed: " + c.error);
    EXPECT_EQ(fx_->getString("matchProfile"), profile) << c.what;
    EXPECT_EQ(fx_->getDouble("matchStrength"), 0.25) << c.what;
  }
}

TEST_F(Match, EveryMethodStoresAProfileAndResetsTheAmounts) {
  for (int method = 0; method < kMethods; ++method) {
    fx_->setChoice("matchMethod", method);
    fx_->setDouble("matchStrength", 0.3);
    fx_->setDouble("matchLuminance", 0.5);
    fx_->setBool("protectSkin", true);
    plugin_->clearMessages();
    press(kChelsea);
    // Auto finds nothing of the cat in the coffee cup and borrows the look.
    const std::string name = method == 5 ? "auto: scene match" : kMethodNames[method];
    EXPECT_EQ(fx_->getString("matchStatus"), "Matched (" + name + ", AI exposure prior)");
    EXPECT_TRUE(plugin_->messages().empty());
    mv::PerceptualMatch m;
    ASSERT_TRUE(mv::PerceptualMatch::parse(fx_->getString("matchProfile"), m));
    EXPECT_TRUE(m.usable());
    // Classic keeps the zone chroma model; the other methods fit the chroma lattice.
    EXPECT_EQ(fx_->getString("matchProfile").substr(0, 6), method == 1 ? "mvpm1 " : "mvpm2 ");
    EXPECT_EQ(m.abLattice.size(), method == 1 ? 0u : 1458u);
    EXPECT_EQ(fx_->getDouble("matchStrength"), 1.0);
    EXPECT_EQ(fx_->getDouble("matchLuminance"), method == 3 || method == 5 ? 0.0 : 1.0);
    // Only Shot Match takes the look on skin too.
    EXPECT_EQ(fx_->getBool("protectSkin"), method != 4);
  }
  // The stored profile changes the render; clearing it gives the plain grade back.
  const std::vector<float> matched = render();
  fx_->pressButton("clearMatch");
  const std::vector<float> plain = render();
  double change = 0;
  for (size_t i = 0; i < plain.size(); ++i) change = std::max(change, std::fabs(double(matched[i]) - plain[i]));
  EXPECT_GT(change, 0.05);
}

// An Auto press sets Luminance Match and Protect Skin Tones as its choice wants them, so
// the same press on the same still renders the same picture whatever came before: here
// after a Shot Match press and after the user's own change, both of which turn skin
// protection off.
TEST_F(Match, AnAutoPressRendersTheSameWhateverWasPressedBefore) {
  fx_->setChoice("matchMethod", 4);
  press(kChelsea);
  EXPECT_FALSE(fx_->getBool("protectSkin"));
  fx_->setChoice("matchMethod", 5);
  press(kChelsea);
  EXPECT_EQ(fx_->getString("matchStatus"), "Matched (auto: scene match, AI exposure prior)");
  EXPECT_TRUE(fx_->getBool("protectSkin"));
  EXPECT_EQ(fx_->getDouble("matchLuminance"), 0.0);
  const std::vector<float> first = render();
  fx_->setBool("protectSkin", false);
  fx_->setDouble("matchLuminance", 0.7);
  press(kChelsea);
  EXPECT_EQ(render(), first);
  // The frame against its own still is one scene: Shot Match's settings.
  press(kCoffee);
  EXPECT_EQ(fx_->getString("matchStatus"), "Matched (auto: shot match, AI exposure prior)");
  EXPECT_FALSE(fx_->getBool("protectSkin"));
  EXPECT_EQ(fx_->getDouble("matchLuminance"), 1.0);
}

// The analysis images are made on the CPU path renders use; every path gives the
// scalar kernel's values, so every method stores the same profile on each.
TEST_F(Match, EveryCpuPathFitsTheSameProfile) {
  for (int method = 0; method < kMethods; ++method) {
    fx_->setChoice("matchMethod", method);
    std::string scalar;
    for (const char* path : {"scalar", "avx2", "avx512"}) {
      const ScopedCpuPath use(path);
      press(kChelsea);
      if (scalar.empty())
        scalar = fx_->getString("matchProfile");
      else
        EXPECT_TRUE(fx_->getString("matchProfile") == scalar) << kMethodNames[method] << ", " << path;
    }
  }
}

TEST_F(Match, FrameLayoutDoesNotChangeTheMatch) {
  // The same frame packed, with padded rows, and stored top row first.
  const Image packed = frameOf(kCoffee);
  const OfxRectI b = packed.bounds();
  std::string profiles[3];
  const int rowBytes[3] = {0, b.x2 * 16 + 48, -b.x2 * 16};
  for (int k = 0; k < 3; ++k) {
    Image frame(b, rowBytes[k]);
    for (int y = 0; y < b.y2; ++y)
      for (int x = 0; x < b.x2; ++x) std::copy(packed.pixel(x, y), packed.pixel(x, y) + 4, frame.pixel(x, y));
    use(std::move(frame));
    press(kChelsea);
    profiles[k] = fx_->getString("matchProfile");
  }
  EXPECT_FALSE(profiles[0].empty());
  EXPECT_EQ(profiles[1], profiles[0]);
  EXPECT_EQ(profiles[2], profiles[0]);
}

TEST_F(Match, APressIsRepeatableAndItsProfileRendersInAnotherInstance) {
  for (int method = 0; method < kMethods; ++method) {
    fx_->setChoice("matchMethod", method);
    press(kChelsea);
    const std::string first = fx_->getString("matchProfile");
    press(kChelsea);
    EXPECT_EQ(fx_->getString("matchProfile"), first) << kMethodNames[method];
    const std::vector<float> matched = render();

    // A project reloaded: a new instance holding the same control values.
    auto again = plugin_->createInstance();
    for (const char* name : {"inputEncoding", "referenceEncoding", "outputEncoding", "matchMethod"})
      again->setChoice(name, fx_->getChoice(name));
    again->setString("matchProfile", first);
    again->setDouble("matchStrength", fx_->getDouble("matchStrength"));
    again->setDouble("matchLuminance", fx_->getDouble("matchLuminance"));
    again->setBool("protectSkin", fx_->getBool("protectSkin"));
    Image out(src_.bounds());
    again->setImage("Source", &src_);
    again->setImage("Output", &out);
    ASSERT_EQ(again->render(RenderArgs::full(out.bounds())), kOfxStatOK);
    bool same = true;
    for (int y = 0; y < out.height() && same; ++y)
      same = std::equal(out.pixel(0, y), out.pixel(0, y) + 4 * out.width(), &matched[size_t(y) * out.width() * 4]);
    EXPECT_TRUE(same) << kMethodNames[method];
  }
}

TEST_F(Match, FlatFrameGivesTheIdentityCurve) {
  Image flat({0, 0, 64, 36});
  flat.fill(0.4f, 0.4f, 0.4f, 1);
  use(std::move(flat));
  fx_->setChoice("matchMethod", 1);
  press(kChelsea);
  EXPECT_EQ(fx_->getString("matchStatus").substr(0, 18), "Matched (classic, ");
  mv::PerceptualMatch m;
  ASSERT_TRUE(mv::PerceptualMatch::parse(fx_->getString("matchProfile"), m));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.srcL[i], m.dstL[i]);
  EXPECT_FALSE(m.usable());
}

TEST_F(Match, DegenerateFramesGiveFiniteProfilesUnderEveryMethod) {
  TempDir dir;
  const std::string black = dir.file("black.png");
  ASSERT_TRUE(writeSolidPNG(black, 32, 32, 0, 0, 0));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    OfxRectI bounds;
    float value;
    std::string reference;
  } cases[] = {
      {"1 x 1", {0, 0, 1, 1}, 0.5f, kChelsea},          {"1 x 5000 strip", {0, 0, 1, 5000}, 0.3f, kChelsea},
      {"all black", {0, 0, 64, 36}, 0.0f, kChelsea},    {"all NaN", {0, 0, 64, 36}, nan, kChelsea},
      {"black reference", {0, 0, 64, 36}, 0.5f, black},
  };
  for (const Case& c : cases) {
    Image frame(c.bounds);
    frame.fill(c.value, c.value, c.value, 1);
    use(std::move(frame));
    for (int method = 0; method < kMethods; ++method) {
      fx_->setChoice("matchMethod", method);
      press(c.reference);
      EXPECT_EQ(fx_->getString("matchStatus").substr(0, 9), "Matched (") << c.what << ", " << kMethodNames[method];
      mv::PerceptualMatch m;
      ASSERT_TRUE(mv::PerceptualMatch::parse(fx_->getString("matchProfile"), m)) << c.what;
      for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(m.dstL[i])) << c.what;
      for (float v : m.abLattice) ASSERT_EQ(v, 0.0f) << c.what << ", " << kMethodNames[method];
      render();
    }
  }
}

TEST_F(Match, MatchToItselfBarelyChangesTheFrame) {
  const std::vector<float> plain = render();
  for (int method = 0; method < kMethods; ++method) {
    fx_->setChoice("matchMethod", method);
    press(kCoffee);
    ASSERT_EQ(fx_->getString("matchStatus").substr(0, 8), "Matched ");
    // Auto sees one scene in both and takes the look whole.
    if (method == 5) EXPECT_EQ(fx_->getString("matchStatus").substr(0, 27), "Matched (auto: shot match, ");
    mv::PerceptualMatch m;
    ASSERT_TRUE(mv::PerceptualMatch::parse(fx_->getString("matchProfile"), m));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.srcL[i], m.dstL[i], 0.01f) << "knot " << i;
    const std::vector<float> matched = render();
    // Colours well inside the gamut move by cube interpolation alone; colours at its
    // edge are eased inward by the model's gamut knee.
    double inner = 0, edge = 0, sum = 0;
    for (size_t i = 0; i < plain.size(); i += 4) {
      const float* p = &plain[i];
      const bool inside = std::min({p[0], p[1], p[2]}) >= 0.1f && std::max({p[0], p[1], p[2]}) <= 0.9f;
      for (int ch = 0; ch < 3; ++ch) {
        const double d = std::fabs(double(matched[i + ch]) - p[ch]);
        (inside ? inner : edge) = std::max(inside ? inner : edge, d);
        sum += d;
      }
    }
    // Measured: mean 0.25/255 and in-gamut 0.4/255 for Classic and Distribution,
    // 0.3/255 and 0.5/255 for Scene; Region Match, whose neighbouring regions of a
    // smooth gradient pair with each other in part, 1/255 and 2.2/255.
    EXPECT_LT(sum / (plain.size() * 0.75), 1.5 / 255) << kMethodNames[method];
    EXPECT_LT(inner, 3.0 / 255) << kMethodNames[method];
    EXPECT_LT(edge, 0.04) << kMethodNames[method];
  }
}

TEST_F(Match, ReferenceViewShowsTheStill) {
  TempDir dir;
  const std::string still = dir.file("red.png");
  ASSERT_TRUE(writeSolidPNG(still, 40, 30, 200, 40, 40));
  Image grey({0, 0, 64, 36});
  grey.fill(0.5f, 0.5f, 0.5f, 1);
  use(std::move(grey));
  fx_->setString("referenceFile", still);
  auto isReference = [](const float* p) {
    return std::fabs(p[0] - 200 / 255.0f) < 1.5f / 255 && std::fabs(p[1] - 40 / 255.0f) < 1.5f / 255;
  };
  auto isGrade = [](const float* p) { return std::fabs(p[0] - p[1]) < 1e-3f && p[0] > 0.1f; };
  auto isBlack = [](const float* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0; };
  // Three points of the 64 x 36 frame (OFX coordinates, y up): inside the top-right
  // inset, left of the middle, and in the left bar of the fitted 4:3 still.
  const int points[3][2] = {{52, 27}, {10, 18}, {2, 18}};
  struct Case {
    int mode;
    const char* shown;  // per point: g grade, r reference, k black bar
  } cases[] = {{0, "ggg"}, {1, "rgg"}, {2, "rgg"}, {3, "rrk"}};
  for (const Case& c : cases) {
    fx_->setChoice("referenceView", c.mode);
    render();
    for (int k = 0; k < 3; ++k) {
      const float* p = dst_.pixel(points[k][0], points[k][1]);
      const bool ok = c.shown[k] == 'g' ? isGrade(p) : (c.shown[k] == 'r' ? isReference(p) : isBlack(p));
      EXPECT_TRUE(ok) << "mode " << c.mode << " point " << k << ": " << p[0] << " " << p[1] << " " << p[2];
    }
  }
  // An unreadable reference leaves the view off.
  fx_->setString("referenceFile", dir.file("gone.png"));
  render();
  EXPECT_TRUE(isGrade(dst_.pixel(52, 27)));
}

}  // namespace

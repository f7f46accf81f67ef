// A fixed set of grades rendered through the bundle, each frame's bytes hashed and
// compared with the hashes in renders.txt, recorded from an earlier build. Any change
// to a single bit of any of these frames fails, so a change meant to keep every pixel
// (a move, a rename, a table in place of code) is checked as a whole here. Set
// MV_GOLDEN_WRITE to a file's path to write the current hashes there instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/presets.h"
#include "runner.h"
#include "support/busy_grade.h"
#include "support/png.h"
#include "support/shot_match.h"
#include "support/temp_dir.h"

namespace {

using mvrun::Image;
using mvrun::Instance;
using mvrun::RenderArgs;

// Every image here has this size, and the expected hashes depend on it: another width or height
// changes the bytes of every frame and calls for a new recording.
constexpr OfxRectI kBounds{0, 0, 96, 54};

// Code values across and beyond 0..1, with a few negative and bright pixels.
void fillSource(Image& img) {
  for (int y = kBounds.y1; y < kBounds.y2; ++y)
    for (int x = kBounds.x1; x < kBounds.x2; ++x) {
      float* p = img.pixel(x, y);
      // The remainder runs from 0 to 96, so red spans -0.05 to 1.15 and dips below zero for
      // remainders 0 to 3. Green tops out at 88/84, about 1.05, and blue at 82/70, about 1.17. The
      // pattern is pure integer arithmetic on x and y, so the input is the same on every run.
      p[0] = float((x * 37 + y * 11) % 97) / 80.0f - 0.05f;
      p[1] = float((x * 13 + y * 29) % 89) / 84.0f;
      p[2] = float((x * 7 + y * 3) % 83) / 70.0f;
      p[3] = 1;
    }
  // These two outliers must come after the loop, which would otherwise overwrite them.
  img.pixel(3, 4)[0] = 4.0f;
  img.pixel(5, 6)[1] = -0.2f;
}

// Folds the raw float bytes into one number, row by row: 96 pixels of 4 floats make 1536 bytes a
// row. Working on bytes rather than values means even 0.0 and -0.0 hash differently. The start
// value, multiplier and byte order are baked into the recorded hashes, so changing one invalidates
// them all.
uint64_t fnv1a(const Image& img) {
  uint64_t h = 1469598103934665603ull;
  for (int y = kBounds.y1; y < kBounds.y2; ++y) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(img.pixel(kBounds.x1, y));
    for (std::size_t i = 0; i < std::size_t(kBounds.x2 - kBounds.x1) * 4 * sizeof(float); ++i)
      h = (h ^ bytes[i]) * 1099511628211ull;
  }
  return h;
}

std::string hex(uint64_t v) {
  // Sixteen digits and the terminating null. The zero padding keeps the width fixed, which the
  // parsing of renders.txt relies on.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

struct Grade {
  // The key that pairs a frame with its recorded hash. It must be unique, since a duplicate would
  // collapse in the map of recorded hashes and make the two counts differ.
  std::string name;
  std::function<void(Instance&)> set;
};

// The options of each menu are read from an instance, so every option is covered.
std::vector<Grade> grades(const Instance& menus, const std::string& referencePNG) {
  std::vector<Grade> out;
  out.push_back({"default", [](Instance&) {}});
  out.push_back({"busy", [](Instance& fx) { mvbench::setBusyGrade(fx); }});
  // The lambdas here run after this function has returned, so they capture labels by value. Menu
  // labels are part of the grade names, so renaming an option also changes the key its hash is
  // looked up by.
  for (const std::string& input : menus.choiceOptions("inputEncoding"))
    out.push_back({"input " + input, [input](Instance& fx) {
                     fx.setChoiceLabel("inputEncoding", input);
                     fx.setDouble("exposure", 0.4);
                   }});
  for (const std::string& palette : menus.choiceOptions("palette"))
    out.push_back({"palette " + palette, [palette](Instance& fx) { fx.userSetChoiceLabel("palette", palette); }});
  for (const std::string& stock : menus.choiceOptions("stockLook"))
    out.push_back({"stock " + stock, [stock](Instance& fx) {
                     fx.setChoiceLabel("stockLook", stock);
                     fx.setDouble("grainAmount", 0.2);
                     fx.setDouble("halation", 0.3);
                   }});
  // Each method is crossed with both kinds of profile, giving two grades per method; only the
  // lattice one also sets the strength.
  const std::vector<std::string> methods = menus.choiceOptions("matchMethod");
  for (const std::string& method : methods) {
    out.push_back({"match " + method + " / classic profile", [method](Instance& fx) {
                     fx.setChoiceLabel("matchMethod", method);
                     fx.setString("matchProfile", mvbench::busyMatch().serialize());
                   }});
    out.push_back({"match " + method + " / lattice profile", [method](Instance& fx) {
                     fx.setChoiceLabel("matchMethod", method);
                     fx.setString("matchProfile", mvtest::shotShapedMatch().serialize());
                     fx.setDouble("matchStrength", 0.8);
                   }});
  }
  for (const std::string& view : menus.choiceOptions("referenceView"))
    out.push_back({"reference view " + view, [view, referencePNG](Instance& fx) {
                     fx.setString("referenceFile", referencePNG);
                     fx.setChoiceLabel("referenceView", view);
                     fx.setDouble("referenceWipe", 0.3);
                   }});
  return out;
}

TEST(GoldenRenders, EveryGradeRendersTheRecordedBytes) {
  TempDir dir;
  std::vector<unsigned char> rgba(40 * 30 * 4);
  for (int i = 0; i < 40 * 30; ++i) {
    // The cast wraps modulo 256, so i = 37 gives 259 and stores 3: a repeating ramp in red beside
    // a slow one in green, which reaches 239.
    rgba[i * 4] = static_cast<unsigned char>(i * 7);
    rgba[i * 4 + 1] = static_cast<unsigned char>(i / 5);
    rgba[i * 4 + 2] = static_cast<unsigned char>(200 - i % 150);
    rgba[i * 4 + 3] = 255;
  }
  const std::string referencePNG = dir.file("reference.png");
  ASSERT_TRUE(writeTestPNG(referencePNG, 40, 30, rgba));

  mvrun::Plugin plugin;
  Image src(kBounds);
  fillSource(src);
  std::vector<std::pair<std::string, std::string>> rendered;
  const std::unique_ptr<Instance> menus = plugin.createInstance();
  for (const Grade& grade : grades(*menus, referencePNG)) {
    // A new instance for each grade, so no control set by one grade carries over into the next.
    std::unique_ptr<Instance> fx = plugin.createInstance();
    grade.set(*fx);
    Image dst(kBounds);
    fx->setImage("Source", &src);
    fx->setImage("Output", &dst);
    ASSERT_EQ(fx->render(RenderArgs::full(kBounds)), kOfxStatOK) << grade.name;
    rendered.emplace_back(grade.name, hex(fnv1a(dst)));
  }

  // Checked before renders.txt is opened, so a first recording works without one. The skip also
  // leaves the test here, and nothing is compared.
  if (const char* out = std::getenv("MV_GOLDEN_WRITE")) {
    std::ofstream file(out, std::ios::trunc);
    for (const auto& [name, h] : rendered) file << h << ' ' << name << '\n';
    GTEST_SKIP() << "wrote " << rendered.size() << " hashes to " << out;
  }

  std::map<std::string, std::string> recorded;
  std::ifstream file(std::string(MV_SOURCE_DIR) + "/tests/integration_golden/renders.txt");
  ASSERT_TRUE(file) << "renders.txt is missing";
  std::string line;
  while (std::getline(file, line))
    if (line.size() > 17) recorded[line.substr(17)] = line.substr(0, 16);
  // Catches recorded entries that no grade renders any more, which the loop below would not
  // notice. It does not stop the test, so the individual mismatches are still listed.
  EXPECT_EQ(recorded.size(), rendered.size()) << "the recorded set and the rendered set differ";
  for (const auto& [name, h] : rendered) {
    const auto it = recorded.find(name);
    if (it == recorded.end()) {
      ADD_FAILURE() << "no recorded hash for " << name;
      continue;
    }
    EXPECT_EQ(it->second, h) << name;
  }
}

}  // namespace

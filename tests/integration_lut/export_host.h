// What the LUT export tests share: the real bundle loaded once per program, a save
// dialog standing in as a script, a busy grade set as controls, and our own render
// of any list of colours through the same instance.
#ifndef MV_TESTS_EXPORT_HOST_H
#define MV_TESTS_EXPORT_HOST_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"
#include "support/busy_grade.h"
#include "support/cpu_path.h"
#include "support/temp_dir.h"

namespace mvtest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The data lines of a .cube file we wrote, as floats (after the 8 header lines).
inline std::vector<float> cubeValues(const std::string& text) {
  std::vector<float> v;
  const std::vector<std::string> ls = lines(text);
  for (size_t i = 8; i < ls.size(); ++i) {
    float r, g, b;
    if (std::sscanf(ls[i].c_str(), "%f %f %f", &r, &g, &b) == 3) v.insert(v.end(), {r, g, b});
  }
  return v;
}

// The lattice inputs in file order: blue outermost, red fastest.
inline std::vector<float> latticeInputs(int n) {
  std::vector<float> in;
  in.reserve(size_t(n) * n * n * 3);
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        in.insert(in.end(), {float(r) / float(n - 1), float(g) / float(n - 1), float(b) / float(n - 1)});
  return in;
}

class ExportHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir;
    // The save dialog: records its arguments, NUL separated, and answers with the
    // answer file's text; without one it cancels.
    const std::string script = suite_->file("chooser.sh");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << suite_->file("args") << "'\n[ -f '"
                          << suite_->file("answer") << "' ] || exit 1\ncat '" << suite_->file("answer") << "'\n";
    chmod(script.c_str(), 0755);
    chmod(suite_->path().c_str(), 0755);  // a child running as another user reaches the script
    setenv("MV_FILE_CHOOSER", script.c_str(), 1);
    plugin_ = new mvrun::Plugin();
  }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
    unsetenv("MV_FILE_CHOOSER");
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    std::remove(suite_->file("answer").c_str());
    std::remove(suite_->file("args").c_str());
    plugin_->clearMessages();
    fx_ = plugin_->createInstance();
  }

  // Presses Export LUT with the dialog answering path (empty: cancel) and returns
  // the messages the press posted.
  std::vector<mvrun::Message> exportTo(mvrun::Instance& fx, const std::string& path) {
    answer(path);
    return press(fx);
  }
  // The dialog's next answer (empty: cancel).
  static void answer(const std::string& path) {
    if (path.empty())
      std::remove(suite_->file("answer").c_str());
    else
      std::ofstream(suite_->file("answer"), std::ios::binary) << path << "\n";
  }
  // Presses Export LUT and returns the messages the press posted.
  static std::vector<mvrun::Message> press(mvrun::Instance& fx) {
    plugin_->clearMessages();
    EXPECT_EQ(fx.pressButton("exportLUT"), kOfxStatOK);
    return plugin_->messages();
  }
  std::vector<mvrun::Message> exportTo(const std::string& path) { return exportTo(*fx_, path); }

  // The arguments the dialog received at the last press.
  std::vector<std::string> dialogArgs() const {
    std::ifstream in(suite_->file("args"), std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
  }

  static std::string okText(const std::string& path) {
    return "Morvane: LUT exported to " + path + "\n(Grain, halation and gates are not included.)";
  }

  // The benchmarks' busy grade (camera log in through the MV shoulder, match,
  // creative LUT, refine, primaries, curves, vectors, a palette and a print look)
  // without its grain, halation, bloom and gate, so that our render of any colour,
  // wherever it sits in the frame, is what the LUT should give.
  static void setBusyGrade(mvrun::Instance& fx) {
    mvbench::setBusyGrade(fx);
    for (const char* name : {"grainAmount", "halation", "bloom"}) fx.setDouble(name, 0);
    fx.setChoiceLabel("filmGate", "Off");
  }

  // Our render of the colours rgb (three floats each) through fx, as one image.
  static std::vector<float> render(mvrun::Instance& fx, const std::vector<float>& rgb) {
    const int count = static_cast<int>(rgb.size() / 3);
    const int width = std::min(count, 4096);
    const int height = (count + width - 1) / width;
    mvrun::Image src({0, 0, width, height}), dst({0, 0, width, height});
    for (int i = 0; i < count; ++i) {
      float* p = src.pixel(i % width, i / width);
      p[0] = rgb[3 * i];
      p[1] = rgb[3 * i + 1];
      p[2] = rgb[3 * i + 2];
      p[3] = 1;
    }
    fx.setImage("Source", &src);
    fx.setImage("Output", &dst);
    EXPECT_EQ(fx.render(mvrun::RenderArgs::full(dst.bounds())), kOfxStatOK);
    fx.setImage("Source", nullptr);
    fx.setImage("Output", nullptr);
    std::vector<float> out(rgb.size());
    for (int i = 0; i < count; ++i) {
      const float* p = dst.pixel(i % width, i / width);
      std::copy(p, p + 3, out.begin() + 3 * i);
    }
    return out;
  }

  static TempDir* suite_;
  static mvrun::Plugin* plugin_;
  std::unique_ptr<mvrun::Instance> fx_;
  TempDir dir_;
};

inline TempDir* ExportHost::suite_ = nullptr;
inline mvrun::Plugin* ExportHost::plugin_ = nullptr;

}  // namespace mvtest

#endif

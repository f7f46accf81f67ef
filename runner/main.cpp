// mv-run: renders one still through the plug-in bundle, as a host would.
//
//   mv-run [--bundle PATH] [--context filter|general] [--time T] [--threads N]
//          [--set name=value]... [--reference STILL [--save-profile FILE]]
//          [--profile FILE] [--opencl] input.(png|jpg) output.png
//   mv-run [--bundle PATH] [--time T] [--set name=value]... [--profile FILE]
//          --export-lut OUT.cube [--lut-size 33|65] [--look-only]
//
// The input is read as 8-bit RGBA and handed to the effect as float 0..1; the output
// has the same size (render window = full frame, render scale 1) and is written as an
// 8-bit PNG. Each --set is applied as a user edit, in order, so the effect reacts as it
// does to a change in the host's panel. Every message the effect posts is printed as
// "type: text". With --reference, Match Reference is pressed on the input before the
// render and the match status is printed as "match: text"; a failed match ends the
// program with a non-zero status. Any failure ends the program with a non-zero status
// and a message. With --opencl the host renders in its OpenCL mode, on the first
// OpenCL platform, handing the effect a command queue and cl_mem image buffers.
//
// With --export-lut no image is read or written: the controls are set as above, then
// the effect's own Export LUT button is pressed, so the file holds exactly the look
// those controls render. The effect asks for the file name through its save chooser,
// which on Linux runs the program named by MV_FILE_CHOOSER; mv-run names itself there
// and, started that way (its first argument is the chooser's --file-selection),
// answers with the path from MV_RUN_CHOSEN_FILE. The effect's messages are printed;
// an error message ends the program with a non-zero status.
#include "runner.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: mv-run [--bundle PATH] [--context filter|general] [--time T] [--threads N]\n"
               "              [--set name=value]... [--reference STILL [--save-profile FILE]]\n"
               "              [--profile FILE] [--opencl] input.(png|jpg) output.png\n"
               "       mv-run [--bundle PATH] [--time T] [--set name=value]... [--profile FILE]\n"
               "              --export-lut OUT.cube [--lut-size 33|65] [--look-only]\n"
               "\n"
               "  --bundle PATH     the plug-in binary (default: the built bundle)\n"
               "  --context C       filter (default) or general\n"
               "  --time T          the frame time to render (default 0)\n"
               "  --threads N       the CPU count the host reports (default: this machine's)\n"
               "  --set name=value  set a control before rendering, as a user edit; the value is\n"
               "                    read by the control's type: a number, an integer, 0/1/true/false,\n"
               "                    a choice's option label or index, text, or \"r,g,b\"\n"
               "  --reference STILL match the input to this still (JPEG, PNG, TGA, BMP or PSD)\n"
               "                    with Match Reference before rendering; the method is the\n"
               "                    matchMethod control (--set matchMethod=1 for Classic)\n"
               "  --save-profile F  write the fitted match profile text to F\n"
               "  --profile F       render with the match profile saved in F\n"
               "  --opencl          render through OpenCL on the first OpenCL platform\n"
               "  --export-lut F    write the look as a .cube LUT to F (Export LUT), no images\n"
               "  --lut-size N      the LUT's points per axis, 33 or 65 (default: exportSize)\n"
               "  --look-only       display code values in and out (default: exportType)\n");
}

struct UsageError {
  std::string what;
};

bool endsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[s.size() - n + i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// "OfxMessageWarning" -> "warning"
std::string shortType(const std::string& type) {
  std::string t = type.rfind("OfxMessage", 0) == 0 ? type.substr(10) : type;
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t.empty() ? "message" : t;
}

void printMessages(const std::vector<mvrun::Message>& messages, size_t from) {
  for (size_t i = from; i < messages.size(); ++i)
    std::printf("%s: %s\n", shortType(messages[i].type).c_str(), messages[i].text.c_str());
  std::fflush(stdout);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw mvrun::Error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw mvrun::Error("cannot write " + path);
}

struct Options {
  mvrun::LoadOptions load;
  double time = 0;
  unsigned threads = 0;
  std::vector<std::pair<std::string, std::string>> sets;
  std::string reference, saveProfile, profile;
  std::string input, output;
  std::string exportLUT;
  int lutSize = 0;  // 0: as the exportSize control says
  bool lookOnly = false;
  bool openCL = false;
};

// The environment variable that carries the export's file name to mv-run started as
// the effect's save chooser.
constexpr const char* kChosenFileVariable = "MV_RUN_CHOSEN_FILE";

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  auto value = [&](int& i, const char* flag) -> std::string {
    if (i + 1 >= argc) throw UsageError{std::string(flag) + " needs a value"};
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (a == "--bundle") {
      o.load.binaryPath = value(i, "--bundle");
    } else if (a == "--context") {
      const std::string c = value(i, "--context");
      if (c == "filter")
        o.load.context = kOfxImageEffectContextFilter;
      else if (c == "general")
        o.load.context = kOfxImageEffectContextGeneral;
      else
        throw UsageError{"--context must be filter or general, not \"" + c + "\""};
    } else if (a == "--time") {
      const std::string t = value(i, "--time");
      auto r = std::from_chars(t.data(), t.data() + t.size(), o.time);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) throw UsageError{"--time needs a number, not \"" + t + "\""};
    } else if (a == "--threads") {
      const std::string t = value(i, "--threads");
      auto r = std::from_chars(t.data(), t.data() + t.size(), o.threads);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size() || o.threads == 0)
        throw UsageError{"--threads needs a positive whole number, not \"" + t + "\""};
    } else if (a == "--set") {
      const std::string s = value(i, "--set");
      const size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError{"--set needs name=value, not \"" + s + "\""};
      o.sets.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    } else if (a == "--reference") {
      o.reference = value(i, "--reference");
    } else if (a == "--save-profile") {
      o.saveProfile = value(i, "--save-profile");
    } else if (a == "--profile") {
      o.profile = value(i, "--profile");
    } else if (a == "--export-lut") {
      o.exportLUT = value(i, "--export-lut");
      if (o.exportLUT.empty()) throw UsageError{"--export-lut needs a file name"};
    } else if (a == "--lut-size") {
      const std::string n = value(i, "--lut-size");
      if (n != "33" && n != "65") throw UsageError{"--lut-size must be 33 or 65, not \"" + n + "\""};
      o.lutSize = n == "65" ? 65 : 33;
    } else if (a == "--look-only") {
      o.lookOnly = true;
    } else if (a == "--opencl") {
      o.openCL = true;
      o.load.openCLRenderSupported = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError{"unknown option " + a};
    } else {
      positional.push_back(a);
    }
  }
  if (!o.exportLUT.empty()) {
    if (!positional.empty()) throw UsageError{"--export-lut takes no images"};
    if (!o.reference.empty()) throw UsageError{"--export-lut and --reference exclude each other"};
    if (o.openCL) throw UsageError{"--export-lut renders no image; --opencl does not apply"};
    // The chooser answers with one line, and the effect's chooser adds ".cube" to a
    // name without it; asking for the extension keeps the file where it was named.
    if (o.exportLUT.find('\n') != std::string::npos) throw UsageError{"the LUT's file name holds a line break"};
    if (!endsWithNoCase(o.exportLUT, ".cube")) throw UsageError{"the LUT must be a .cube file: " + o.exportLUT};
    return o;
  }
  if (o.lutSize != 0 || o.lookOnly) throw UsageError{"--lut-size and --look-only need --export-lut"};
  if (positional.size() != 2) throw UsageError{"expected an input image and an output PNG"};
  o.input = positional[0];
  o.output = positional[1];
  if (!endsWithNoCase(o.input, ".png") && !endsWithNoCase(o.input, ".jpg") && !endsWithNoCase(o.input, ".jpeg"))
    throw UsageError{"the input must be a .png or .jpg file: " + o.input};
  if (!endsWithNoCase(o.output, ".png")) throw UsageError{"the output must be a .png file: " + o.output};
  if (!o.saveProfile.empty() && o.reference.empty()) throw UsageError{"--save-profile needs --reference"};
  if (!o.profile.empty() && !o.reference.empty()) throw UsageError{"--profile and --reference exclude each other"};
  return o;
}

// Presses Export LUT with the effect's save chooser answering o.exportLUT (mv-run
// itself, see main), and fails when the effect reports an error or writes nothing.
void exportLUT(const Options& o, mvrun::Plugin& plugin, mvrun::Instance& fx, const std::function<void()>& flush) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw mvrun::Error("cannot find mv-run's own program file");
  self[n] = '\0';
  setenv("MV_FILE_CHOOSER", self, 1);
  setenv(kChosenFileVariable, o.exportLUT.c_str(), 1);
  if (o.lookOnly) fx.setChoice("exportType", 1);
  if (o.lutSize != 0) fx.setChoice("exportSize", o.lutSize == 65 ? 1 : 0);
  const size_t before = plugin.messages().size();
  mvrun::EventArgs ev;
  ev.time = o.time;
  const OfxStatus pressed = fx.pressButton("exportLUT", ev);
  flush();
  const std::vector<mvrun::Message> messages = plugin.messages();
  if (!mvrun::succeeded(pressed)) throw mvrun::Error("Export LUT failed (" + mvrun::statusName(pressed) + ")", pressed);
  bool written = false;
  for (size_t i = before; i < messages.size(); ++i) {
    if (messages[i].type == kOfxMessageError) throw mvrun::Error("the LUT export failed");
    written = written || messages[i].type == kOfxMessageMessage;
  }
  if (!written) throw mvrun::Error("the effect wrote no LUT");
}

int run(const Options& o) {
  const bool exporting = !o.exportLUT.empty();
  mvrun::Image source;
  OfxRectI frame{0, 0, 1920, 1080};  // the project size when no image is read
  if (!exporting) {
    source = mvrun::loadImage(o.input);
    frame = source.bounds();
  }

  mvrun::LoadOptions load = o.load;
  load.numCPUs = o.threads;
  mvrun::Plugin plugin(load);
  size_t printed = 0;
  auto flush = [&] {
    const std::vector<mvrun::Message> m = plugin.messages();
    printMessages(m, printed);
    printed = m.size();
  };

  mvrun::InstanceOptions io;
  io.projectSize = OfxPointD{static_cast<double>(frame.x2), static_cast<double>(frame.y2)};
  std::unique_ptr<mvrun::Instance> fx;
  try {
    fx = plugin.createInstance(io);
  } catch (...) {
    flush();
    throw;
  }
  fx->setTime(o.time);
  for (const auto& [name, text] : o.sets) {
    if (!fx->hasParam(name)) {
      flush();
      throw mvrun::Error("the effect has no control named " + name);
    }
    mvrun::EventArgs ev;
    ev.time = o.time;
    const OfxStatus st = fx->userSetText(name, text, ev);
    flush();
    if (!mvrun::succeeded(st))
      throw mvrun::Error("the effect rejected --set " + name + "=" + text + " (" + mvrun::statusName(st) + ")", st);
  }

  if (exporting) {
    if (!o.profile.empty()) fx->setString("matchProfile", readText(o.profile));
    exportLUT(o, plugin, *fx, flush);
    fx.reset();
    flush();
    return 0;
  }

  mvrun::Image output(frame);
  fx->setImage("Source", &source);
  fx->setImage("Output", &output);
  const OfxRectD rod{0, 0, static_cast<double>(frame.x2), static_cast<double>(frame.y2)};
  fx->setRegionOfDefinition("Source", rod);
  fx->setRegionOfDefinition("Output", rod);

  if (!o.profile.empty()) fx->setString("matchProfile", readText(o.profile));
  if (!o.reference.empty()) {
    mvrun::EventArgs ev;
    ev.time = o.time;
    fx->setString("referenceFile", o.reference);
    const OfxStatus pressed = fx->pressButton("matchReference", ev);
    flush();
    const std::string status = fx->getString("matchStatus");
    std::printf("match: %s\n", status.c_str());
    std::fflush(stdout);
    if (!mvrun::succeeded(pressed)) throw mvrun::Error("Match Reference failed (" + mvrun::statusName(pressed) + ")", pressed);
    if (status.rfind("Matched (", 0) != 0) throw mvrun::Error("the match failed");
    if (!o.saveProfile.empty()) writeText(o.saveProfile, fx->getString("matchProfile") + "\n");
  }

  mvrun::RenderArgs args = mvrun::RenderArgs::full(frame, o.time);
  args.sequence = true;
  args.interactiveRenderStatus = false;
  OfxStatus st;
  if (o.openCL) {
    mvrun::OpenCLDevice device;
    std::printf("OpenCL: %s\n", device.name().c_str());
    st = device.render(*fx, source, output, args);
  } else {
    st = fx->render(args);
  }
  flush();
  if (!mvrun::succeeded(st)) throw mvrun::Error("the render failed (" + mvrun::statusName(st) + ")", st);
  if (fx->outstandingImages() != 0) throw mvrun::Error("the effect did not release every image it fetched");

  mvrun::writePNG(o.output, output);
  fx.reset();
  flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by the effect as its save chooser during --export-lut: answer with the
  // file name the export was asked for.
  if (const char* chosen = std::getenv(kChosenFileVariable);
      chosen && argc > 1 && std::strcmp(argv[1], "--file-selection") == 0) {
    std::printf("%s\n", chosen);
    return 0;
  }
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "mv-run: %s\n\n", e.what.c_str());
    usage(stderr);
    return kExitUsage;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "mv-run: error: %s\n", e.what());
    return kExitFailure;
  } catch (...) {
    std::fprintf(stderr, "mv-run: error: unexpected failure\n");
    return kExitFailure;
  }
}

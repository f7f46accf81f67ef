// mv-run: renders a still or a sequence of frames through the plug-in bundle, as a
// host would.
//
//   mv-run [--bundle PATH] [--context filter|general] [--time T] [--threads N]
//          [--set name=value]... [--reference STILL [--save-profile FILE]]
//          [--profile FILE] [--depth D] [--force] [--opencl] input output
//   mv-run [options as above, without --time] [--strict] [--quiet]
//          in.%04d.exr out.%04d.exr --frames FIRST-LAST
//   mv-run [--bundle PATH] [--time T] [--set name=value]... [--profile FILE]
//          --export-lut OUT.cube [--lut-size 33|65] [--look-only]
//
// Images are read and written through OpenImageIO (image_io.h): OpenEXR, DPX, TIFF,
// PNG and JPEG, float values kept as they are, the output's depth from its type or
// --depth. The output has the input's size (render window = full frame, render scale
// 1). An existing output is replaced only with --force, and then in one step (written
// beside it and renamed over it). Each --set is applied as a user edit, in order, so
// the effect reacts as it does to a change in the host's panel. Every message the
// effect posts is printed as "type: text". With --reference, Match Reference is
// pressed on the input (a sequence's first frame) before the render and the match
// status is printed as "match: text"; a failed match ends the program with a
// non-zero status. Any failure ends the program with a non-zero status and a message.
//
// With --frames the input and output names hold a frame field (%04d) and each frame
// renders at its own number as the frame time, through one instance, reading the
// next frame and writing the last one while this one renders (sequence.h). A missing
// input frame is reported by number and skipped (--strict stops there instead, with a
// failing status); a frame that cannot be read, rendered or written is reported and
// the run goes on (or stops, with --strict), ending with a failing status. A progress
// bar runs on standard error when it is a terminal, and a summary line ends the run
// (--quiet leaves out both). With --opencl the host renders in its OpenCL mode, on
// the first OpenCL platform, handing the effect a command queue and cl_mem image
// buffers.
//
// With --export-lut no image is read or written: the controls are set as above, then
// the effect's own Export LUT button is pressed, so the file holds exactly the look
// those controls render. The effect asks for the file name through its save chooser,
// which on Linux runs the program named by MV_FILE_CHOOSER; mv-run names itself there
// and, started that way (its first argument is the chooser's --file-selection),
// answers with the path from MV_RUN_CHOSEN_FILE. The effect's messages are printed;
// an error message ends the program with a non-zero status.
#include "runner/cli/image_io.h"
#include "runner/cli/sequence.h"
#include "runner/host/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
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
               "              [--profile FILE] [--depth D] [--force] [--opencl] input output\n"
               "       mv-run [the same, without --time] [--strict] [--quiet]\n"
               "              in.%%04d.exr out.%%04d.exr --frames FIRST-LAST\n"
               "       mv-run [--bundle PATH] [--time T] [--set name=value]... [--profile FILE]\n"
               "              --export-lut OUT.cube [--lut-size 33|65] [--look-only]\n"
               "\n"
               "  images: OpenEXR, DPX, TIFF, PNG or JPEG (and, to read, what OpenImageIO reads)\n"
               "  --bundle PATH     the plug-in bundle folder (NAME.ofx.bundle) or the binary in it\n"
               "                    (default: the built bundle)\n"
               "  --context C       filter (default) or general\n"
               "  --time T          the frame time to render a still at (default 0)\n"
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
               "  --depth D         the output's samples: 8, 10, 12, 16, half or float (default:\n"
               "                    float for .exr, 10 for .dpx, 16 for .tif, 8 for .png and .jpg)\n"
               "  --compression C   an EXR output's compression: none, rle, zips, zip, piz, pxr24,\n"
               "                    b44, b44a, dwaa or dwab (default: zip)\n"
               "  --force           replace existing output files (never done without it)\n"
               "  --frames A-B      render frames A to B, each at its own frame time; the input\n"
               "                    and output names hold the frame number as %%04d (or %%d)\n"
               "  --strict          stop at the first missing or failed frame\n"
               "  --quiet           no progress bar and no summary line\n"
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

// A folder NAME.ofx.bundle names the binary Contents/Linux-x86-64/NAME.ofx inside it,
// as OFX hosts find a plug-in; any other path is taken as the binary itself.
std::string bundleBinary(std::string path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string suffix = ".ofx.bundle";
  const std::string base = path.substr(path.find_last_of('/') + 1);
  if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0) return path;
  return path + "/Contents/Linux-x86-64/" + base.substr(0, base.size() - suffix.size() + 4);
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
  mvrun::Depth depth = mvrun::Depth::Auto;
  std::string compression;
  bool force = false, strict = false, quiet = false;
  bool sequence = false;  // --frames given
  mvrun::FrameRange frames;
  mvrun::FramePattern inputPattern, outputPattern;
  bool timeSet = false;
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
      o.load.binaryPath = bundleBinary(value(i, "--bundle"));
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
      o.timeSet = true;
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
    } else if (a == "--depth") {
      const std::string d = value(i, "--depth");
      if (!mvrun::parseDepth(d, o.depth)) throw UsageError{"--depth must be 8, 10, 12, 16, half or float, not \"" + d + "\""};
    } else if (a == "--compression") {
      o.compression = value(i, "--compression");
    } else if (a == "--frames") {
      try {
        o.frames = mvrun::parseFrameRange(value(i, "--frames"));
      } catch (const mvrun::Error& e) {
        throw UsageError{e.what()};
      }
      o.sequence = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--quiet") {
      o.quiet = true;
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
    if (!o.compression.empty()) throw UsageError{"--export-lut writes no image; --compression does not apply"};
    // The chooser answers with one line, and the effect's chooser adds ".cube" to a
    // name without it; asking for the extension keeps the file where it was named.
    if (o.exportLUT.find('\n') != std::string::npos) throw UsageError{"the LUT's file name holds a line break"};
    if (!endsWithNoCase(o.exportLUT, ".cube")) throw UsageError{"the LUT must be a .cube file: " + o.exportLUT};
    return o;
  }
  if (o.lutSize != 0 || o.lookOnly) throw UsageError{"--lut-size and --look-only need --export-lut"};
  if (positional.size() != 2) throw UsageError{"expected an input image and an output image"};
  o.input = positional[0];
  o.output = positional[1];
  if (!o.saveProfile.empty() && o.reference.empty()) throw UsageError{"--save-profile needs --reference"};
  if (!o.profile.empty() && !o.reference.empty()) throw UsageError{"--profile and --reference exclude each other"};
  try {
    mvrun::checkWritable(o.output, o.depth);
    if (!o.compression.empty()) mvrun::checkCompression(o.output, o.compression);
  } catch (const mvrun::Error& e) {
    throw UsageError{e.what()};
  }
  if (o.sequence) {
    if (o.timeSet) throw UsageError{"--time and --frames exclude each other: each frame renders at its number"};
    try {
      o.inputPattern = mvrun::FramePattern(o.input);
      o.outputPattern = mvrun::FramePattern(o.output);
    } catch (const mvrun::Error& e) {
      throw UsageError{e.what()};
    }
    for (const mvrun::FramePattern* p : {&o.inputPattern, &o.outputPattern})
      if (!p->hasField())
        throw UsageError{"\"" + p->text() + "\" has no frame field: with --frames, name the frames as in.%04d.exr"};
    if (o.inputPattern.path(o.frames.first) == o.outputPattern.path(o.frames.first))
      throw UsageError{"the output names the input's files: " + o.output};
  } else {
    if (o.strict) throw UsageError{"--strict needs --frames"};
    // A name with a frame field that names no file is a sequence given without --frames.
    struct stat st;
    try {
      if (mvrun::FramePattern(o.input).hasField() && ::stat(o.input.c_str(), &st) != 0)
        throw UsageError{"\"" + o.input + "\" names a sequence: give its frames with --frames FIRST-LAST"};
    } catch (const mvrun::Error&) {
      // not a pattern: the name is taken as it is
    }
    if (o.input == o.output) throw UsageError{"the output names the input: " + o.output};
  }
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

// Frame i of the run: the still, or frame first + i of the sequence.
mvrun::FrameJob frameJob(const Options& o, size_t i) {
  mvrun::FrameJob j;
  if (!o.sequence) {
    j.time = o.time;
    j.input = o.input;
    j.output = o.output;
    return j;
  }
  j.number = o.frames.first + static_cast<long>(i);
  j.time = static_cast<double>(j.number);
  j.input = o.inputPattern.path(j.number);
  j.output = o.outputPattern.path(j.number);
  return j;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "1:05" or "1:02:05"
std::string clock(double seconds) {
  const long s = static_cast<long>(std::lround(seconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// What a run tells on standard error: each missing or failed frame, a progress bar
// for a sequence when standard error is a terminal, and a summary line at the end of
// a sequence. --quiet keeps the bar and the summary away, never the failures.
class Progress {
 public:
  Progress(const Options& o, long total)
      : sequence_(o.sequence), bar_(o.sequence && !o.quiet && isatty(2)), summary_(o.sequence && !o.quiet),
        total_(total), start_(std::chrono::steady_clock::now()) {}

  void frame(const mvrun::FrameJob& job, mvrun::FrameOutcome outcome, const std::string& why) {
    ++done_;
    if (outcome != mvrun::FrameOutcome::Written) {
      clearBar();
      if (!sequence_)
        std::fprintf(stderr, "mv-run: error: %s\n", why.c_str());
      else if (outcome == mvrun::FrameOutcome::Missing)
        std::fprintf(stderr, "mv-run: frame %ld: missing input %s\n", job.number, job.input.c_str());
      else
        std::fprintf(stderr, "mv-run: frame %ld failed: %s\n", job.number, why.c_str());
    }
    drawBar();
  }

  void finish(const mvrun::SequenceResult& r) {
    clearBar();
    if (!summary_) return;
    std::fprintf(stderr, "mv-run: %ld of %ld frames written, %ld missing, %ld failed%s in %.1f s (%.2f frames/s)\n",
                 r.written, total_, r.missing, r.failed, r.stopped ? ", stopped" : "", r.seconds,
                 r.seconds > 0 ? static_cast<double>(r.written) / r.seconds : 0.0);
  }

 private:
  void clearBar() {
    if (bar_) std::fputs("\r\033[K", stderr);
  }
  void drawBar() {
    if (!bar_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(kWidth * done_ / std::max(1L, total_));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    const std::string left = rate > 0 ? clock(static_cast<double>(total_ - done_) / rate) : "?";
    std::fprintf(stderr, "\r\033[K[%s] %ld/%ld frames  %.1f fps  %s left", bar.c_str(), done_, total_, rate,
                 left.c_str());
    std::fflush(stderr);
  }

  bool sequence_, bar_, summary_;
  long total_, done_ = 0;
  std::chrono::steady_clock::time_point start_;
};

int run(const Options& o) {
  const bool exporting = !o.exportLUT.empty();
  const size_t count = exporting ? 0 : o.sequence ? static_cast<size_t>(o.frames.count()) : 1;
  const auto job = [&o](size_t i) { return frameJob(o, i); };
  OfxRectI frame{0, 0, 1920, 1080};  // the project size when no image is read
  size_t first = 0;  // the first frame whose input is there
  if (exporting && !o.force && exists(o.exportLUT))
    throw mvrun::Error(o.exportLUT + " exists; nothing was written: give --force to replace existing files");
  if (!exporting) {
    // Nothing is rendered while any output is in the way.
    if (!o.force) {
      size_t taken = 0;
      std::string name;
      for (size_t i = 0; i < count; ++i)
        if (const std::string out = job(i).output; exists(out) && taken++ == 0) name = out;
      if (taken > 0)
        throw mvrun::Error(name + " exists" +
                           (taken > 1 ? " (and " + std::to_string(taken - 1) + " more of the run's outputs)" : "") +
                           "; nothing was written: give --force to replace existing files");
    }
    if (o.sequence) {
      while (first < count && !exists(job(first).input)) ++first;
      if (first == count)
        throw mvrun::Error("no input frame of " + o.input + " exists in frames " + std::to_string(o.frames.first) +
                           "-" + std::to_string(o.frames.last));
    }
    frame = mvrun::readImageBounds(job(first).input);
  }
  const double startTime = job(first).time;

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
  if (o.sequence) io.duration = static_cast<double>(o.frames.count());
  std::unique_ptr<mvrun::Instance> fx;
  try {
    fx = plugin.createInstance(io);
  } catch (...) {
    flush();
    throw;
  }
  fx->setTime(exporting ? o.time : startTime);
  for (const auto& [name, text] : o.sets) {
    if (!fx->hasParam(name)) {
      flush();
      throw mvrun::Error("the effect has no control named " + name);
    }
    mvrun::EventArgs ev;
    ev.time = fx->time();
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

  if (!o.profile.empty()) fx->setString("matchProfile", readText(o.profile));
  if (!o.reference.empty()) {
    // The match looks at the first frame, bound as a host binds the frame it shows.
    mvrun::Image source = mvrun::loadImage(job(first).input);
    mvrun::Image output(source.bounds());
    fx->setImage("Source", &source);
    fx->setImage("Output", &output);
    const OfxRectD rod{0, 0, static_cast<double>(source.width()), static_cast<double>(source.height())};
    fx->setRegionOfDefinition("Source", rod);
    fx->setRegionOfDefinition("Output", rod);
    mvrun::EventArgs ev;
    ev.time = startTime;
    fx->setString("referenceFile", o.reference);
    const OfxStatus pressed = fx->pressButton("matchReference", ev);
    fx->setImage("Source", nullptr);
    fx->setImage("Output", nullptr);
    flush();
    const std::string status = fx->getString("matchStatus");
    std::printf("match: %s\n", status.c_str());
    std::fflush(stdout);
    if (!mvrun::succeeded(pressed)) throw mvrun::Error("Match Reference failed (" + mvrun::statusName(pressed) + ")", pressed);
    if (status.rfind("Matched (", 0) != 0) throw mvrun::Error("the match failed");
    if (!o.saveProfile.empty()) writeText(o.saveProfile, fx->getString("matchProfile") + "\n");
  }

  Progress progress(o, static_cast<long>(count));
  mvrun::SequenceOptions so;
  so.depth = o.depth;
  so.compression = o.compression;
  so.strict = o.strict;
  so.report = [&](const mvrun::FrameJob& j, mvrun::FrameOutcome outcome, const std::string& why) {
    progress.frame(j, outcome, why);
  };
  so.afterRender = flush;
  std::unique_ptr<mvrun::OpenCLDevice> device;
  if (o.openCL) {
    device = std::make_unique<mvrun::OpenCLDevice>();
    std::printf("OpenCL: %s\n", device->name().c_str());
    so.render = [&device](mvrun::Instance& effect, mvrun::Image& source, mvrun::Image& output,
                          const mvrun::RenderArgs& args) { return device->render(effect, source, output, args); };
  }
  const mvrun::SequenceResult result = mvrun::renderSequence(*fx, count, job, so);
  fx.reset();
  flush();
  progress.finish(result);
  return result.failed > 0 || result.stopped ? kExitFailure : 0;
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
  mvrun::useAllCoresForFiles();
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

// The run: the plug-in and its instance, the --set edits, then Export LUT, or Match
// Reference and the frames. The effect's messages are printed as "type: text" as
// they come.
#include "runner/cli/run.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runner/cli/export_lut.h"
#include "runner/cli/image_io.h"
#include "runner/cli/progress.h"
#include "runner/cli/sequence.h"

namespace mvrun {
namespace cli {

namespace {

// "OfxMessageWarning" -> "warning"
std::string shortType(const std::string& type) {
  std::string t = type.rfind("OfxMessage", 0) == 0 ? type.substr(10) : type;
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t.empty() ? "message" : t;
}

void printMessages(const std::vector<Message>& messages, size_t from) {
  for (size_t i = from; i < messages.size(); ++i)
    std::printf("%s: %s\n", shortType(messages[i].type).c_str(), messages[i].text.c_str());
  std::fflush(stdout);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path);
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
  if (!out) throw Error("cannot write " + path);
}

// Frame i of the run: the still, or frame first + i of the sequence.
FrameJob frameJob(const Options& o, size_t i) {
  FrameJob j;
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

// The plug-in loaded as the options say, with one instance of the effect whose project
// is the run's frame size. flush prints the messages the effect posted since the last
// flush.
struct Effect {
  Effect(const Options& o, OfxRectI frame);
  void flush();

  Plugin plugin;
  std::unique_ptr<Instance> fx;
  size_t printed = 0;
};

LoadOptions loadOptions(const Options& o) {
  LoadOptions load = o.load;
  load.numCPUs = o.threads;
  return load;
}

Effect::Effect(const Options& o, OfxRectI frame) : plugin(loadOptions(o)) {
  InstanceOptions io;
  io.projectSize = OfxPointD{static_cast<double>(frame.x2), static_cast<double>(frame.y2)};
  if (o.sequence) io.duration = static_cast<double>(o.frames.count());
  try {
    fx = plugin.createInstance(io);
  } catch (...) {
    flush();
    throw;
  }
}

void Effect::flush() {
  const std::vector<Message> m = plugin.messages();
  printMessages(m, printed);
  printed = m.size();
}

// Each --set as a user edit at the instance's time, in order.
void applySets(const Options& o, Effect& e) {
  for (const auto& [name, text] : o.sets) {
    if (!e.fx->hasParam(name)) {
      e.flush();
      throw Error("the effect has no control named " + name);
    }
    EventArgs ev;
    ev.time = e.fx->time();
    const OfxStatus st = e.fx->userSetText(name, text, ev);
    e.flush();
    if (!succeeded(st)) throw Error("the effect rejected --set " + name + "=" + text + " (" + statusName(st) + ")", st);
  }
}

// Nothing is rendered while any output is in the way.
void refuseTakenOutputs(const Options& o, size_t count) {
  size_t taken = 0;
  std::string name;
  for (size_t i = 0; i < count; ++i)
    if (const std::string out = frameJob(o, i).output; exists(out) && taken++ == 0) name = out;
  if (taken > 0)
    throw Error(name + " exists" +
                (taken > 1 ? " (and " + std::to_string(taken - 1) + " more of the run's outputs)" : "") +
                "; nothing was written: give --force to replace existing files");
}

// The first frame of a sequence whose input is there; fails when there is none.
size_t firstInputFrame(const Options& o, size_t count) {
  size_t first = 0;
  while (first < count && !exists(frameJob(o, first).input)) ++first;
  if (first == count)
    throw Error("no input frame of " + o.input + " exists in frames " + std::to_string(o.frames.first) + "-" +
                std::to_string(o.frames.last));
  return first;
}

// Presses Match Reference on the run's first frame, bound as a host binds the frame it
// shows, prints the match status, and saves the fitted profile when asked; fails when
// the match does.
void matchReference(const Options& o, Effect& e, const FrameJob& first) {
  Image source = loadImage(first.input);
  Image output(source.bounds());
  e.fx->setImage("Source", &source);
  e.fx->setImage("Output", &output);
  const OfxRectD rod{0, 0, static_cast<double>(source.width()), static_cast<double>(source.height())};
  e.fx->setRegionOfDefinition("Source", rod);
  e.fx->setRegionOfDefinition("Output", rod);
  EventArgs ev;
  ev.time = first.time;
  e.fx->setString("referenceFile", o.reference);
  const OfxStatus pressed = e.fx->pressButton("matchReference", ev);
  e.fx->setImage("Source", nullptr);
  e.fx->setImage("Output", nullptr);
  e.flush();
  const std::string status = e.fx->getString("matchStatus");
  std::printf("match: %s\n", status.c_str());
  std::fflush(stdout);
  if (!succeeded(pressed)) throw Error("Match Reference failed (" + statusName(pressed) + ")", pressed);
  if (status.rfind("Matched (", 0) != 0) throw Error("the match failed");
  if (!o.saveProfile.empty()) writeText(o.saveProfile, e.fx->getString("matchProfile") + "\n");
}

// Renders the run's frames through the instance, reading and writing as it goes, and
// reports them; returns the exit status.
int renderFrames(const Options& o, Effect& e, size_t count) {
  Progress progress(o, static_cast<long>(count));
  SequenceOptions so;
  so.depth = o.depth;
  so.compression = o.compression;
  so.strict = o.strict;
  so.report = [&](const FrameJob& j, FrameOutcome outcome, const std::string& why) { progress.frame(j, outcome, why); };
  so.afterRender = [&e] { e.flush(); };
  std::unique_ptr<OpenCLDevice> device;
  if (o.openCL) {
    device = std::make_unique<OpenCLDevice>();
    std::printf("OpenCL: %s\n", device->name().c_str());
    so.render = [&device](Instance& effect, Image& source, Image& output, const RenderArgs& args) {
      return device->render(effect, source, output, args);
    };
  }
  const SequenceResult result = renderSequence(
      *e.fx, count, [&o](size_t i) { return frameJob(o, i); }, so);
  e.fx.reset();
  e.flush();
  progress.finish(result);
  return result.failed > 0 || result.stopped ? kExitFailure : 0;
}

int runExport(const Options& o) {
  if (!o.force && exists(o.exportLUT))
    throw Error(o.exportLUT + " exists; nothing was written: give --force to replace existing files");
  Effect e(o, OfxRectI{0, 0, 1920, 1080});  // no image is read: the project has this size
  e.fx->setTime(o.time);
  applySets(o, e);
  if (!o.profile.empty()) e.fx->setString("matchProfile", readText(o.profile));
  exportLUT(o, e.plugin, *e.fx, [&e] { e.flush(); });
  e.fx.reset();
  e.flush();
  return 0;
}

int runImages(const Options& o) {
  const size_t count = o.sequence ? static_cast<size_t>(o.frames.count()) : 1;
  if (!o.force) refuseTakenOutputs(o, count);
  const FrameJob first = frameJob(o, o.sequence ? firstInputFrame(o, count) : 0);
  Effect e(o, readImageBounds(first.input));
  e.fx->setTime(first.time);
  applySets(o, e);
  if (!o.profile.empty()) e.fx->setString("matchProfile", readText(o.profile));
  if (!o.reference.empty()) matchReference(o, e, first);
  return renderFrames(o, e, count);
}

}  // namespace

int run(const Options& o) { return o.exportLUT.empty() ? runImages(o) : runExport(o); }

}  // namespace cli
}  // namespace mvrun

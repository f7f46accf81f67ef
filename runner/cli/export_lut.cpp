// Export LUT through the effect, with mv-run named as its save chooser.
#include "runner/cli/export_lut.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mvrun {
namespace cli {

namespace {

// The environment variable that carries the export's file name to mv-run started as
// the effect's save chooser.
constexpr const char* kChosenFileVariable = "MV_RUN_CHOSEN_FILE";

}  // namespace

bool answerAsChooser(int argc, char** argv) {
  const char* chosen = std::getenv(kChosenFileVariable);
  if (!chosen || argc <= 1 || std::strcmp(argv[1], "--file-selection") != 0) return false;
  std::printf("%s\n", chosen);
  return true;
}

void exportLUT(const Options& o, Plugin& plugin, Instance& fx, const std::function<void()>& flush) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw Error("cannot find mv-run's own program file");
  self[n] = '\0';
  setenv("MV_FILE_CHOOSER", self, 1);
  setenv(kChosenFileVariable, o.exportLUT.c_str(), 1);
  if (o.lookOnly) fx.setChoice("exportType", 1);
  if (o.lutSize != 0) fx.setChoice("exportSize", o.lutSize == 65 ? 1 : 0);
  const size_t before = plugin.messages().size();
  EventArgs ev;
  ev.time = o.time;
  const OfxStatus pressed = fx.pressButton("exportLUT", ev);
  flush();
  const std::vector<Message> messages = plugin.messages();
  if (!succeeded(pressed)) throw Error("Export LUT failed (" + statusName(pressed) + ")", pressed);
  bool written = false;
  for (size_t i = before; i < messages.size(); ++i) {
    if (messages[i].type == kOfxMessageError) throw Error("the LUT export failed");
    written = written || messages[i].type == kOfxMessageMessage;
  }
  if (!written) throw Error("the effect wrote no LUT");
}

}  // namespace cli
}  // namespace mvrun

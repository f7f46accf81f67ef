// mv-run's command line: the options it takes, their usage text, and reading them
// from the arguments with every check that needs no plug-in.
#ifndef MV_RUN_ARGUMENTS_H
#define MV_RUN_ARGUMENTS_H

#include "runner/cli/image_io.h"
#include "runner/cli/sequence.h"
#include "runner/host/runner.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace mvrun {
namespace cli {

struct Options {
  LoadOptions load;
  double time = 0;
  unsigned threads = 0;
  std::vector<std::pair<std::string, std::string>> sets;
  std::string reference, saveProfile, profile;
  std::string input, output;
  std::string exportLUT;
  int lutSize = 0;  // 0: as the exportSize control says
  bool lookOnly = false;
  bool openCL = false;
  Depth depth = Depth::Auto;
  std::string compression;
  bool force = false, strict = false, quiet = false;
  bool sequence = false;  // --frames given
  FrameRange frames;
  FramePattern inputPattern, outputPattern;
  bool timeSet = false;
};

// Arguments mv-run cannot run with; main prints the reason and the usage text.
struct UsageError {
  std::string what;
};

// The usage text, as --help prints it to standard output and a usage error to
// standard error.
void printUsage(FILE* out);

// The options the arguments (argv[1] on) ask for; throws UsageError for arguments that
// do not fit together or name no usable output. --help prints the usage text and
// ends the program.
Options parseArguments(int argc, char** argv);

}  // namespace cli
}  // namespace mvrun

#endif

// mv-run's run once its arguments are read: the plug-in loaded, one instance with the
// --set edits, then the export or the match and the frames.
#ifndef MV_RUN_RUN_H
#define MV_RUN_RUN_H

#include "runner/cli/arguments.h"

namespace mvrun {
namespace cli {

// mv-run's exit statuses besides 0.
constexpr int kExitFailure = 1;  // a failure of the run
constexpr int kExitUsage = 2;    // arguments it cannot run with

// Runs what the options ask for and returns the exit status: kExitFailure when a frame
// failed or a strict run stopped, else 0. Other failures throw (Error, or what the
// libraries throw).
int run(const Options& o);

}  // namespace cli
}  // namespace mvrun

#endif

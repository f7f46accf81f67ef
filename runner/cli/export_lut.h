// mv-run --export-lut: the effect's own Export LUT button pressed, with mv-run itself
// as the effect's save chooser answering the file name asked for.
#ifndef MV_RUN_EXPORT_LUT_H
#define MV_RUN_EXPORT_LUT_H

#include "runner/cli/arguments.h"
#include "runner/host/runner.h"

#include <functional>

namespace mvrun {
namespace cli {

// Started by the effect as its save chooser during --export-lut (the first argument
// is the chooser's --file-selection): prints the file name the export was asked for
// and returns true. False for any other start.
bool answerAsChooser(int argc, char** argv);

// Presses Export LUT with the effect's save chooser answering o.exportLUT, and fails
// when the effect reports an error or writes nothing; flush prints the messages the
// effect posted.
void exportLUT(const Options& o, Plugin& plugin, Instance& fx, const std::function<void()>& flush);

}  // namespace cli
}  // namespace mvrun

#endif

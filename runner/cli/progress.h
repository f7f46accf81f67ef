// What an mv-run run tells on standard error as its frames finish: each missing or
// failed frame, a progress bar, and a summary line.
#ifndef MV_RUN_PROGRESS_H
#define MV_RUN_PROGRESS_H

#include "runner/cli/arguments.h"
#include "runner/cli/sequence.h"

#include <chrono>
#include <string>

namespace mvrun {
namespace cli {

// What a run tells on standard error: each missing or failed frame, a progress bar
// for a sequence when standard error is a terminal, and a summary line at the end of
// a sequence. --quiet keeps the bar and the summary away, never the failures.
class Progress {
 public:
  // total: the run's frames (1 for a still).
  Progress(const Options& o, long total);

  void frame(const FrameJob& job, FrameOutcome outcome, const std::string& why);
  void finish(const SequenceResult& r);

 private:
  void clearBar();
  void drawBar();

  bool sequence_, bar_, summary_;
  long total_, done_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cli
}  // namespace mvrun

#endif

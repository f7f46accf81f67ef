// The progress bar and summary of a sequence, and the reports of missing and failed
// frames, on standard error.
#include "runner/cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mvrun {
namespace cli {

namespace {

// "1:05" or "1:02:05"
std::string clock(double seconds) {
  // Rounding to whole seconds comes first, so a carry reaches the minutes: 59.6 becomes 60 and
  // reads "1:00", and 3725 reads "1:02:05".
  const long s = static_cast<long>(std::lround(seconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(const Options& o, long total)
    : sequence_(o.sequence),
      bar_(o.sequence && !o.quiet && isatty(2)),
      summary_(o.sequence && !o.quiet),
      total_(total),
      start_(std::chrono::steady_clock::now()) {}

// Counts each outcome, missing and failed ones too, so the bar reaches the total even when frames
// are skipped. renderSequence calls this under its report lock, from the rendering thread or the
// writer thread, so done_ needs no lock of its own.
void Progress::frame(const FrameJob& job, FrameOutcome outcome, const std::string& why) {
  ++done_;
  if (outcome != FrameOutcome::Written) {
    // The bar's line ends without a newline, so it is erased before a report and drawn again on
    // the line below it.
    clearBar();
    if (!sequence_)
      std::fprintf(stderr, "mv-run: error: %s\n", why.c_str());
    else if (outcome == FrameOutcome::Missing)
      std::fprintf(stderr, "mv-run: frame %ld: missing input %s\n", job.number, job.input.c_str());
    else
      std::fprintf(stderr, "mv-run: frame %ld failed: %s\n", job.number, why.c_str());
  }
  drawBar();
}

void Progress::finish(const SequenceResult& r) {
  clearBar();
  if (!summary_) return;
  std::fprintf(stderr, "mv-run: %ld of %ld frames written, %ld missing, %ld failed%s in %.1f s (%.2f frames/s)\n",
               r.written, total_, r.missing, r.failed, r.stopped ? ", stopped" : "", r.seconds,
               r.seconds > 0 ? static_cast<double>(r.written) / r.seconds : 0.0);
}

void Progress::clearBar() {
  if (bar_) std::fputs("\r\033[K", stderr);
}
void Progress::drawBar() {
  if (!bar_) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  constexpr int kWidth = 30;
  // Integer division rounds down: 45 of 100 frames gives 30 * 45 / 100 = 13 marks and 17 dots. The
  // max keeps a total of 0 from dividing by zero.
  const int filled = static_cast<int>(kWidth * done_ / std::max(1L, total_));
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  // The mean rate so far is taken to hold: 50 frames left at 2 a second reads "0:25".
  const std::string left = rate > 0 ? clock(static_cast<double>(total_ - done_) / rate) : "?";
  std::fprintf(stderr, "\r\033[K[%s] %ld/%ld frames  %.1f fps  %s left", bar.c_str(), done_, total_, rate,
               left.c_str());
  std::fflush(stderr);
}

}  // namespace cli
}  // namespace mvrun

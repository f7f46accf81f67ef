// Rendering a run of frames through one effect instance, as a host renders a clip:
// file name patterns with a frame field, frame ranges, and the loop that reads the
// next frame and writes the last one while this one renders.
#ifndef MV_RUNNER_SEQUENCE_H
#define MV_RUNNER_SEQUENCE_H

#include <cstddef>
#include <functional>
#include <string>

#include "runner/cli/image_io.h"
#include "runner/host/runner.h"

namespace mvrun {

// A file name with at most one frame field, printf's "%d" or "%0Nd" (N from 1 to 9:
// the frame number padded with zeros to N digits); "%%" stands for a "%". Throws
// Error naming the text for a second field or any other "%".
class FramePattern {
 public:
  FramePattern() = default;
  explicit FramePattern(const std::string& text);
  bool hasField() const { return width_ >= 0; }
  const std::string& text() const { return text_; }
  // The name of frame number (the text itself, "%%" undone, without a field).
  std::string path(long frame) const;

 private:
  std::string text_, head_, tail_;
  int width_ = -1;  // -1: no field; 0: "%d"
};

// The longest run of frames one call renders (over 11 hours at 24 frames a second).
constexpr long kMaxSequenceFrames = 1000000;

// First and last frame, both rendered.
struct FrameRange {
  long first = 0, last = 0;
  long count() const { return last - first + 1; }
};
// "first-last" or one frame number, non-negative whole numbers with first <= last
// and at most kMaxSequenceFrames frames; throws Error naming --frames otherwise.
FrameRange parseFrameRange(const std::string& text);

// One frame of a run: the time it renders at and its files.
struct FrameJob {
  long number = 0;
  double time = 0;
  std::string input, output;
};

enum class FrameOutcome {
  Written,  // rendered and its file in place
  Missing,  // no input file: nothing rendered or written
  Failed    // unreadable input, a failed render or a failed write (why says which)
};

struct SequenceResult {
  long written = 0, missing = 0, failed = 0;
  bool stopped = false;  // a strict run ended at a missing or failed frame
  double seconds = 0;
};

struct SequenceOptions {
  Depth depth = Depth::Auto;
  std::string compression;  // OpenEXR outputs; empty: kDefaultExrCompression
  bool strict = false;      // stop at the first missing or failed frame
  // Called once per frame (in frame order for frames that do not reach the writer, so
  // not always in order overall), never by two threads at once, with a reason for a
  // failure.
  std::function<void(const FrameJob&, FrameOutcome, const std::string& why)> report;
  // Called on the calling thread after each render action, to show the effect's
  // messages.
  std::function<void()> afterRender;
  // Renders a frame whose images are bound to the instance's clips; fx.render(args)
  // when empty (another render mode, such as OpenCL, can take its place).
  std::function<OfxStatus(Instance&, Image& source, Image& output, const RenderArgs&)> render;
};

// Renders count frames, job(i) giving frame i, through fx with images of the input's
// size (render window the whole frame, render scale 1), inside one begin / end
// sequence render over the frames' times. A reader thread decodes the next frame
// while this one renders, and a writer thread writes the last one, each frame's
// buffers coming back for later frames of the same size. Outputs are written with
// writeImage (so an existing file is replaced whole or kept). Missing inputs are
// skipped; without strict the run goes on past missing and failed frames. Frames
// that were rendered before a strict stop are still written.
SequenceResult renderSequence(Instance& fx, size_t count, const std::function<FrameJob(size_t)>& job,
                              const SequenceOptions& options);

}  // namespace mvrun

#endif

/*
 * Turns frame patterns and ranges into file names and numbers, and runs the overlapped read,
 * render and write loop. A reader thread decodes frames into one bounded queue, the calling thread
 * renders them and passes the results through a second queue, and a writer thread saves them.
 * Spent buffers return through two pools, one for sources and one for outputs. The counts and the
 * stop flag are shared by all three threads under one mutex. Shutdown depends on order: the queues
 * are closed before the threads are joined, and the sequence render ends after both joins.
 */
#include "runner/cli/sequence.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mvrun {

// ---- names and ranges ---------------------------------------------------------------------

FramePattern::FramePattern(const std::string& text) : text_(text) {
  // Literal text goes to head_ until a field is found, then to tail_: "in.%04d.exr" gives "in.",
  // width 4 and ".exr".
  std::string* part = &head_;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *part += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *part += '%';
      ++i;
      continue;
    }
    // "%d" or "%0Nd"
    size_t j = i + 1;
    int width = 0;
    // For "%04d", j moves from the 0 to the d. Forms such as "%0d" or "%12d" do not match here,
    // leave j on a digit and are refused by the next test.
    if (j + 2 < text.size() && text[j] == '0' && text[j + 1] >= '1' && text[j + 1] <= '9' && text[j + 2] == 'd') {
      width = text[j + 1] - '0';
      j += 2;
    }
    if (j >= text.size() || text[j] != 'd')
      throw Error("\"" + text + "\" has a \"%\" that is not a frame field (%d or %04d; %% for a % sign)");
    // This has to run before width_ is set, since hasField() reads width_.
    if (hasField()) throw Error("\"" + text + "\" has more than one frame field");
    width_ = width;
    part = &tail_;
    i = j;
  }
}

std::string FramePattern::path(long frame) const {
  if (!hasField()) return head_;
  std::string digits = std::to_string(frame);
  // The width is a minimum: with width 4, frame 7 becomes "0007" and 12345 keeps its five digits.
  if (static_cast<int>(digits.size()) < width_) digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  return head_ + digits + tail_;
}

FrameRange parseFrameRange(const std::string& text) {
  const std::string bad = "--frames needs first-last (such as 1001-1100) or one frame number, not \"" + text + "\"";
  // The whole span must be one unsigned number. from_chars accepts a minus sign and stops quietly
  // at trailing text, so both are tested: "-5" fails on the empty part before its dash, "1-2-3"
  // because parsing the second part stops at "2".
  auto number = [&](const char* from, const char* to, long& v) {
    const auto r = std::from_chars(from, to, v);
    if (from == to || *from == '-' || *from == '+' || r.ec != std::errc() || r.ptr != to) throw Error(bad);
  };
  FrameRange range;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* dash = static_cast<const char*>(std::memchr(begin, '-', text.size()));
  number(begin, dash ? dash : end, range.first);
  range.last = range.first;
  if (dash) number(dash + 1, end, range.last);
  if (range.last < range.first)
    throw Error("--frames " + text + " runs backwards: the first frame must not come after the last");
  // The difference is one less than the count, hence >=: 1-1000000 passes, while 0-1000000 holds
  // 1000001 frames and is refused.
  if (range.last - range.first >= kMaxSequenceFrames)
    throw Error("--frames " + text + " holds " + std::to_string(range.last - range.first + 1) +
                " frames, more than the " + std::to_string(kMaxSequenceFrames) + " one run renders");
  return range;
}

// ---- the overlapped loop ------------------------------------------------------------------

namespace {

// A queue of at most capacity items between two threads. close() ends it: pushes then
// fail, and pops return nothing once it is empty.
template <class T>
class Handoff {
 public:
  explicit Handoff(size_t capacity) : capacity_(capacity) {}
  // Blocks while the queue is full, which holds a fast producer to its consumer's pace. False
  // means the queue was closed and the item was dropped.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(m_);
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  // Items queued before close() are still handed out; an empty result therefore means closed and
  // drained.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(m_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    // Both sides are woken, since either thread may be asleep in its wait.
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

// Frame buffers handed back for later frames: filling a buffer the process already
// holds is much quicker than taking fresh memory for each frame.
class ImagePool {
 public:
  // A buffer of these bounds when one is free, else any free one (readImage replaces
  // it when its size differs), else an empty image.
  Image take(OfxRectI bounds) {
    std::lock_guard<std::mutex> lock(m_);
    if (free_.empty()) return Image();
    size_t pick = free_.size() - 1;
    for (size_t i = 0; i < free_.size(); ++i) {
      const OfxRectI b = free_[i].bounds();
      if (b.x1 == bounds.x1 && b.y1 == bounds.y1 && b.x2 == bounds.x2 && b.y2 == bounds.y2) pick = i;
    }
    Image image = std::move(free_[pick]);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(pick));
    return image;
  }
  // Beyond kKept free buffers, an image is released instead of kept, which bounds the memory held
  // when frame sizes vary.
  void give(Image image) {
    std::lock_guard<std::mutex> lock(m_);
    if (free_.size() < kKept) free_.push_back(std::move(image));
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex m_;
  std::vector<Image> free_;
};

bool sameBounds(OfxRectI a, OfxRectI b) { return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2; }

// What passes through both queues. In the decoded queue, Written only means that the input was
// read and the frame can be rendered; it is counted as written once the writer has saved it.
struct Frame {
  FrameJob job;
  FrameOutcome outcome = FrameOutcome::Written;
  std::string why;
  Image image;
};

}  // namespace

SequenceResult renderSequence(Instance& fx, size_t count, const std::function<FrameJob(size_t)>& job,
                              const SequenceOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  SequenceResult result;
  std::mutex reportMutex;
  // Runs on the calling thread and on the writer thread, so the lock covers the counters, the stop
  // flag and the callback together.
  auto report = [&](const FrameJob& j, FrameOutcome outcome, const std::string& why) {
    std::lock_guard<std::mutex> lock(reportMutex);
    (outcome == FrameOutcome::Written   ? result.written
     : outcome == FrameOutcome::Missing ? result.missing
                                        : result.failed)++;
    if (outcome != FrameOutcome::Written && options.strict) result.stopped = true;
    if (options.report) options.report(j, outcome, why);
  };
  auto stopped = [&] {
    std::lock_guard<std::mutex> lock(reportMutex);
    return result.stopped;
  };

  // One frame waits on each side of the render: the next one decoded, the last one
  // rendered; with the one on each thread, three buffers a side are in use.
  Handoff<Frame> decoded(1), rendered(1);
  ImagePool sources, outputs;

  std::thread reader([&] {
    OfxRectI last{0, 0, 0, 0};
    for (size_t i = 0; i < count && !stopped(); ++i) {
      Frame f;
      f.job = job(i);
      struct stat st;
      // Only a path that does not exist counts as missing. Any other stat error is left to
      // readImage, so that it is not passed off as a gap in the sequence.
      if (::stat(f.job.input.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        f.outcome = FrameOutcome::Missing;
      } else {
        try {
          // The previous frame's bounds serve as a guess, because this frame's size is not known
          // until it is read.
          f.image = sources.take(last);
          readImage(f.job.input, f.image);
          last = f.image.bounds();
        } catch (const std::exception& e) {
          f.outcome = FrameOutcome::Failed;
          f.why = e.what();
        }
      }
      // The push fails only after the calling thread has closed the queue on a strict stop.
      if (!decoded.push(std::move(f))) break;
    }
    decoded.close();
  });

  // Runs until the rendered queue is closed and drained. A failed write does not end it, and the
  // buffer goes back to the pool either way.
  std::thread writer([&] {
    while (std::optional<Frame> f = rendered.pop()) {
      try {
        writeImage(f->job.output, f->image, options.depth, options.compression);
        report(f->job, FrameOutcome::Written, "");
      } catch (const std::exception& e) {
        report(f->job, FrameOutcome::Failed, e.what());
      }
      outputs.give(std::move(f->image));
    }
  });

  RenderArgs sequence;
  if (count > 0) {
    sequence.time = job(0).time;
    sequence.frameRange = OfxRangeD{job(0).time, job(count - 1).time};
  }
  sequence.sequentialRenderStatus = true;
  sequence.interactiveRenderStatus = false;
  bool begun = false;
  while (std::optional<Frame> f = decoded.pop()) {
    if (f->outcome != FrameOutcome::Written) {
      report(f->job, f->outcome, f->why);
    } else {
      try {
        // The sequence begins at the first frame that was decoded, so a run with no readable input
        // never begins one. If beginning fails, that frame is reported as failed and the next one
        // tries again.
        if (!begun) {
          const OfxStatus st = fx.beginSequenceRender(sequence);
          if (!succeeded(st)) throw Error("begin sequence render failed (" + statusName(st) + ")", st);
          begun = true;
        }
        const OfxRectI bounds = f->image.bounds();
        Image output = outputs.take(bounds);
        // Replaces the empty image of a fresh pool, or a buffer left from a frame of another size.
        if (!sameBounds(output.bounds(), bounds)) output = Image(bounds);
        const OfxRectD rod{0, 0, double(bounds.x2), double(bounds.y2)};
        fx.setImage("Source", &f->image);
        fx.setImage("Output", &output);
        fx.setRegionOfDefinition("Source", rod);
        fx.setRegionOfDefinition("Output", rod);
        RenderArgs args = RenderArgs::full(bounds, f->job.time);
        args.sequentialRenderStatus = true;
        args.interactiveRenderStatus = false;
        const OfxStatus st = options.render ? options.render(fx, f->image, output, args) : fx.render(args);
        // The clips are unbound before the status is checked, because both buffers are then moved
        // on or destroyed.
        fx.setImage("Source", nullptr);
        fx.setImage("Output", nullptr);
        if (options.afterRender) options.afterRender();
        if (!succeeded(st)) throw Error("the render failed (" + statusName(st) + ")", st);
        if (fx.outstandingImages() != 0) throw Error("the effect did not release every image it fetched");
        sources.give(std::move(f->image));
        Frame done;
        done.job = std::move(f->job);
        done.image = std::move(output);
        // Waits while an earlier frame is still queued for the writer. The frame is not reported
        // here: its outcome is known only after the write.
        rendered.push(std::move(done));
      } catch (const std::exception& e) {
        report(f->job, FrameOutcome::Failed, e.what());
      }
    }
    // Checked after each frame, so a strict stop raised by the writer is noticed here too. Closing
    // the queue also frees a reader blocked in push.
    if (stopped()) {
      decoded.close();  // the reader stops; frames already rendered are still written
      break;
    }
  }
  // By now decoded is closed, by the reader or by the stop above, so the reader can finish.
  // Without this close the writer would wait for frames forever and its join would never return.
  rendered.close();
  reader.join();
  writer.join();
  if (begun) {
    sequence.time = sequence.frameRange.max;
    fx.endSequenceRender(sequence);  // the frames are written: its status changes nothing
    if (options.afterRender) options.afterRender();
  }
  // Read after the joins, so the time includes the last writes.
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace mvrun

// Threads and image processing: the host's CPU count, the multi-thread
// trampoline, and the image processor's path choice and row-band split.
#include "ofxs_private.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace OFX {

namespace {

// Diagnostic lines about the chosen processing path. Logging is off in this
// build, so the line goes nowhere.
inline void logLine(const char*) {}

// Each thread should get at least about this many pixels.
constexpr long long kPixelsPerThread = 4096;

struct ThreadRun {
  MultiThread::Processor* processor;
  std::atomic<bool> failed{false};
  std::exception_ptr error;
};

}  // namespace

extern "C" {
// Runs on the host's threads: no exception may leave it. The first failure is
// kept for the calling thread; tasks that start after it skip their work.
static void mvThreadTrampoline(unsigned int threadIndex, unsigned int threadMax, void* customArg) {
  auto* run = static_cast<ThreadRun*>(customArg);
  if (run->failed.load(std::memory_order_acquire)) return;
  try {
    run->processor->multiThreadFunction(threadIndex, threadMax);
  } catch (...) {
    bool expected = false;
    if (run->failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      run->error = std::current_exception();
  }
}
}

unsigned int MultiThread::getNumCPUs() {
  const OfxMultiThreadSuiteV1* mt = suites().multiThread;
  if (!mt || !mt->multiThreadNumCPUs) return 1;
  unsigned int n = 0;
  if (mt->multiThreadNumCPUs(&n) != kOfxStatOK || n == 0) return 1;
  return n;
}

void MultiThread::Processor::multiThread(unsigned int nThreads) {
  const OfxMultiThreadSuiteV1* mt = suites().multiThread;
  if (nThreads <= 1 || !mt || !mt->multiThread) {
    multiThreadFunction(0, 1);
    return;
  }
  ThreadRun run;
  run.processor = this;
  const OfxStatus status = mt->multiThread(&mvThreadTrampoline, nThreads, &run);
  // The suite returns only after every task has returned, so the error is settled.
  if (run.error) std::rethrow_exception(run.error);
  if (status != kOfxStatOK) throw Exception::Suite(status);
}

void ImageProcessor::setGPURenderArgs(const RenderArguments& args) {
  _isEnabledOpenCLRender = args.isEnabledOpenCLRender;
  _isEnabledCudaRender = args.isEnabledCudaRender;
  _isEnabledMetalRender = args.isEnabledMetalRender;
  _pOpenCLCmdQ = args.isEnabledOpenCLRender ? args.pOpenCLCmdQ : nullptr;
  _pCudaStream = args.isEnabledCudaRender ? args.pCudaStream : nullptr;
  _pMetalCmdQ = args.isEnabledMetalRender ? args.pMetalCmdQ : nullptr;
}

void ImageProcessor::process() {
  // A window reaching past the output image is rendered where the image holds it:
  // outside, there is nothing to write to, and inside, leaving the pixels as they
  // were would hand the host a frame it takes as rendered.
  OfxRectI& w = _renderWindow;
  if (_dstImg) {
    const OfxRectI b = _dstImg->getBounds();
    w.x1 = std::max(w.x1, b.x1);
    w.y1 = std::max(w.y1, b.y1);
    w.x2 = std::min(w.x2, b.x2);
    w.y2 = std::min(w.y2, b.y2);
  }
  if (w.x1 >= w.x2 || w.y1 >= w.y2) return;
  preProcess();
  if (_isEnabledOpenCLRender) {
    logLine("processing via OpenCL");
    processImagesOpenCL();
  } else if (_isEnabledCudaRender) {
    logLine("processing via CUDA");
    processImagesCuda();
  } else if (_isEnabledMetalRender) {
    logLine("processing via Metal");
    processImagesMetal();
  } else {
    logLine("processing via CPU");
    const long long width = static_cast<long long>(w.x2) - w.x1;
    const long long height = static_cast<long long>(w.y2) - w.y1;
    long long n = (std::min(width, kPixelsPerThread) * height) / kPixelsPerThread;
    n = std::min<long long>(n, MultiThread::getNumCPUs());
    if (n < 1) n = 1;
    multiThread(static_cast<unsigned int>(n));
  }
  postProcess();
}

void ImageProcessor::multiThreadFunction(unsigned int threadId, unsigned int nThreads) {
  const long long rowsTotal = static_cast<long long>(_renderWindow.y2) - _renderWindow.y1;
  if (rowsTotal <= 0) return;
  const long long count = nThreads > 0 ? nThreads : 1;
  const long long rows = std::max((rowsTotal + count - 1) / count, 1LL);
  const long long first = rows * threadId;
  if (first >= rowsTotal) return;
  const long long last = std::min(rows * (static_cast<long long>(threadId) + 1), rowsTotal);
  OfxRectI band;
  band.x1 = _renderWindow.x1;
  band.x2 = _renderWindow.x2;
  band.y1 = static_cast<int>(_renderWindow.y1 + first);
  band.y2 = static_cast<int>(_renderWindow.y1 + last);
  multiThreadProcessImages(band);
}

}  // namespace OFX

// The render action and the CPU processor that runs the pixel pipeline over a
// render window in row bands on the host's threads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/workspace_plugin.h"
#include "pipeline/batch_render.h"
#include "pipeline/metal_kernel.h"
#include "core/mv_kernel.h"
#include "pipeline/opencl_dispatch.h"

namespace {

class Processor : public OFX::ImageProcessor {
 public:
  Processor(OFX::ImageEffect& effect, OFX::Image* dst, OFX::Image* src, const float* params, mv::RowRenderer renderRow)
      : OFX::ImageProcessor(effect), _srcImg(src), _params(params), _renderRow(renderRow) {
    setDstImg(dst);
  }

  // The whole destination image in one NDRange on the host's queue; the images'
  // data are the host's cl_mem buffers, which the kernel reads as one packed layout.
  void processImagesOpenCL() override {
    const OfxRectI b = _dstImg->getBounds();
    const OfxRectI s = _srcImg->getBounds();
    const int packed = (b.x2 - b.x1) * 4 * static_cast<int>(sizeof(float));
    std::string error;
    if (s.x1 != b.x1 || s.y1 != b.y1 || s.x2 != b.x2 || s.y2 != b.y2)
      error = "OpenCL render failed: the source and output images cover different regions";
    else if (_srcImg->getRowBytes() != packed || _dstImg->getRowBytes() != packed)
      error = "OpenCL render failed: the images' rows are not packed RGBA floats";
    else if (mv::runOpenCLKernel(_pOpenCLCmdQ, b.x2 - b.x1, b.y2 - b.y1, b.x1, b.y1, _params, _srcImg->getPixelData(),
                                 _dstImg->getPixelData(), error))
      return;
    fail(error);
  }
  void processImagesCuda() override { OFX::throwSuiteStatusException(kOfxStatErrUnsupported); }

  // The whole destination image in one dispatch, not only the render window.
  void processImagesMetal() override {
    const OfxRectI b = _dstImg->getBounds();
    std::string error;
    if (mv::runMetalKernel(_pMetalCmdQ, b.x2 - b.x1, b.y2 - b.y1, b.x1, b.y1, _params, _srcImg->getPixelData(),
                           _dstImg->getPixelData(), error))
      return;
    fail(error);
  }

  // Row by row; the part of each row the source covers goes to the row renderer in
  // one span, pixels outside the source become transparent black.
  void multiThreadProcessImages(OfxRectI window) override {
    const float frameH = _params[MV_P_FRAME_H];
    const OfxRectI sb = _srcImg->getBounds();
    const int from = std::max(window.x1, sb.x1), to = std::min(window.x2, sb.x2);
    for (int y = window.y1; y < window.y2; ++y) {
      if (_effect.abort()) return;
      float* d = static_cast<float*>(_dstImg->getPixelAddress(window.x1, y));
      if (!d) continue;
      const bool covered = y >= sb.y1 && y < sb.y2 && from < to;
      if (!covered) {
        std::fill(d, d + 4 * static_cast<std::ptrdiff_t>(window.x2 - window.x1), 0.0f);
        continue;
      }
      std::fill(d, d + 4 * static_cast<std::ptrdiff_t>(from - window.x1), 0.0f);
      std::fill(d + 4 * static_cast<std::ptrdiff_t>(to - window.x1),
                d + 4 * static_cast<std::ptrdiff_t>(window.x2 - window.x1), 0.0f);
      // Rows count from the frame's top for grain, gates and the reference view.
      const float fy = std::fmax(frameH - 1.0f - static_cast<float>(y), 0.0f);
      const float* s = static_cast<const float*>(_srcImg->getPixelAddress(from, y));
      _renderRow(_params, s, d + 4 * static_cast<std::ptrdiff_t>(from - window.x1), to - from, from, fy);
    }
  }

 private:
  // A GPU path's failure: the host shows the text and the frame fails.
  [[noreturn]] void fail(const std::string& error) {
    _effect.sendMessage(OFX::Message::eMessageError, "", error);
    OFX::throwSuiteStatusException(kOfxStatFailed);
  }

  OFX::Image* _srcImg;
  const float* _params;
  mv::RowRenderer _renderRow;
};

bool sameLayout(const OFX::Image& a, const OFX::Image& b) {
  return a.getPixelDepth() == b.getPixelDepth() && a.getPixelComponents() == b.getPixelComponents();
}

// Whether a clip or an image holds float RGBA, the only pixels the render reads and
// writes.
template <class ClipOrImage>
bool floatRGBA(const ClipOrImage& x) {
  return x.getPixelDepth() == OFX::eBitDepthFloat && x.getPixelComponents() == OFX::ePixelComponentRGBA;
}

// Parameter blocks of finished frames, shared by every instance.
struct SpareBlocks {
  std::mutex mutex;
  std::vector<std::vector<float>> blocks;
};
SpareBlocks& spareBlocks() {
  static SpareBlocks spares;
  return spares;
}

std::vector<float> takeSpareBlock() {
  SpareBlocks& s = spareBlocks();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.blocks.empty()) return {};
  std::vector<float> block = std::move(s.blocks.back());
  s.blocks.pop_back();
  return block;
}

// Runs in a destructor: when the list cannot grow, the block is freed instead.
void giveSpareBlock(std::vector<float> block) noexcept {
  SpareBlocks& s = spareBlocks();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    s.blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void WorkspacePlugin::render(const OFX::RenderArguments& args) {
  // A buffer that cannot be had (the parameter block, a cube, a band's rows) fails
  // this frame with a message the user can act on; the instance keeps nothing from
  // the attempt, so the next render with memory to spare runs as usual.
  try {
    if (!floatRGBA(*outputClip_)) OFX::throwSuiteStatusException(kOfxStatErrUnsupported);

    std::unique_ptr<OFX::Image> dst(outputClip_->fetchImage(args.time));
    if (!dst) OFX::throwSuiteStatusException(kOfxStatFailed);
    std::unique_ptr<OFX::Image> src(sourceClip_->fetchImage(args.time));
    if (!src) OFX::throwSuiteStatusException(kOfxStatFailed);
    if (!sameLayout(*src, *dst)) OFX::throwSuiteStatusException(kOfxStatErrValue);
    // The images' own format, not only the clip's: pixels are read and written as float
    // RGBA, and an image of any other kind would be read past its end.
    if (!floatRGBA(*dst)) OFX::throwSuiteStatusException(kOfxStatErrUnsupported);

    std::string fileProblems;
    const mv::Settings settings = gather(args.time, &fileProblems);
    reportFileProblems(fileProblems);

    // The frame size the texture and reference stages work in, at this render scale.
    const OfxRectD rod = sourceClip_->getRegionOfDefinition(args.time);
    const int width = static_cast<int>(std::lround((rod.x2 - rod.x1) * args.renderScale.x));
    const int height = static_cast<int>(std::lround((rod.y2 - rod.y1) * args.renderScale.y));

    // The parameter block comes from the process's spares and goes back after the
    // frame: a fresh 4.6 MB block would cost its page faults on every frame, and a
    // timeline of many instances keeps only as many blocks as frames render at once.
    struct Lease {
      std::vector<float> block = takeSpareBlock();
      ~Lease() { giveSpareBlock(std::move(block)); }
    } lease;
    {
      std::lock_guard<std::mutex> lock(paramsMutex);
      mv::buildParams(settings, width, height, cubeCache_, lease.block);
    }

    Processor processor(*this, dst.get(), src.get(), lease.block.data(), mv::chosenCpuPath().render);
    processor.setGPURenderArgs(args);
    processor.setRenderWindow(args.renderWindow);
    processor.process();
  } catch (const std::bad_alloc&) {
    const OfxRectI w = args.renderWindow;
    try {
      sendMessage(OFX::Message::eMessageError, "",
                  "Morvane: not enough memory to render this frame (" + std::to_string(w.x2 - w.x1) + " x " +
                      std::to_string(w.y2 - w.y1) +
                      " pixels). Free memory (close other applications or lower the resolution) and render again.");
    } catch (...) {
      // Even the message could not be made; the status below still fails the frame.
    }
    OFX::throwSuiteStatusException(kOfxStatErrMemory);
  }
}

void WorkspacePlugin::purgeCaches() {
  // A frame rendering now keeps its own block and hands it back when it ends.
  {
    SpareBlocks& s = spareBlocks();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::vector<float>>().swap(s.blocks);
  }
  // The process's cubes go too; those other instances hold stay with them.
  mv::releaseSharedCubes();
  std::lock_guard<std::mutex> lock(paramsMutex);
  cubeCache_ = mv::CubeCache();
}

// The vector render's stages one at a time, for the tests that hold each stage to
// the scalar kernel's function of the same stage. Internal to the CPU render
// (batch_render.cpp) and its tests: the product renders through batch_render.h.
//
// Include it before Highway's foreach_target.h: it names the instruction sets the
// render is compiled for, and a test compiled per instruction set must see the same.
#ifndef MV_PIPELINE_BATCH_STAGES_H
#define MV_PIPELINE_BATCH_STAGES_H

#include <cstdint>

// AVX3_DL adds nothing this pipeline uses over AVX3.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS HWY_AVX3_DL
#endif

namespace mv {

// The stages in the order the render runs them (the reference view aside).
enum class BatchStage {
  kDecode,        // mv_decode
  kWhiteBalance,  // the white-balance matrix
  kRefine,        // mv_refine
  kToneResponse,  // mv_toneResponse
  kFinalDisplay,  // mv_finalDisplay
  kMatch,         // mv_applyMatch
  kCreativeLUT,   // mv_creativeLUT
  kGrade,         // mv_grade
  kPalette,       // mv_palette
  kStockLook,     // mv_stockLook
  kTexture,       // mv_texture
  kOutputEncode,  // mv_outputEncode
};

// Runs one stage over count packed RGB pixels of a row starting at frame column x0
// (x0 >= 0), fy from the frame's top, batch by batch. handed[i] is set to 1 where
// the render would hand the pixel to the scalar kernel instead (a lightness right at
// an edge of the match's window), 0 elsewhere. src may equal dst.
using BatchStageRunner = void (*)(BatchStage stage, const float* P, const float* src, float* dst, float* handed,
                                  int count, int x0, float fy);

// The runner compiled for a Highway target, or null when that target has no vector
// path (the render runs the scalar kernel there). Whether the processor can run it
// is the caller's question.
BatchStageRunner batchStageRunner(int64_t target);

}  // namespace mv

#endif

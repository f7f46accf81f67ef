// What the Metal and OpenCL paths share: dispatch geometry, parameter buffer length,
// the sources the compilers get, failure texts and the per-device program cache.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pipeline/gpu_dispatch.h"
#include "core/kernel_source.h"
#include "core/mv_kernel.h"

namespace {

// The group count is the width divided by the execution width, rounded up. A width of 1921 in
// groups of 32 needs 61 groups, and 31 of their 1952 threads are idle, while 1920 fills 60
// exactly. An execution width of 0 falls back to one thread per group, so 5 pixels take 5 groups.
TEST(GpuGeometry, OneThreadPerPixelInGroupsOfTheExecutionWidth) {
  struct Case {
    int width, height, executionWidth, groupsX;
  } cases[] = {{1921, 1080, 32, 61}, {1920, 1080, 32, 60}, {1, 1, 32, 1}, {37, 9, 8, 5}, {5, 2, 0, 5}};
  for (const Case& c : cases) {
    const mv::GpuGrid g = mv::gpuGrid(c.width, c.height, c.executionWidth);
    EXPECT_EQ(g.groupsX, c.groupsX) << c.width << " / " << c.executionWidth;
    EXPECT_EQ(g.groupsY, c.height);
    EXPECT_EQ(g.threadsPerGroup, c.executionWidth > 0 ? c.executionWidth : 1);
    // Every pixel has a thread; the idle threads all sit in the last group.
    EXPECT_GE(g.groupsX * g.threadsPerGroup, c.width);
    // Together with the check above this fixes the count from both sides: for 37 pixels in groups
    // of 8, 5 x 8 = 40 covers the row and 4 x 8 = 32 does not.
    EXPECT_LT((g.groupsX - 1) * g.threadsPerGroup, c.width);
  }
}

TEST(GpuParamBuffer, StatedLengthAtLeastTheFixedPart) {
  // The 300 spare floats give the longest stated length real memory behind it.
  std::vector<float> block(MV_DATA_FLOATS + 300, 0.0f);
  struct Case {
    float stated;
    size_t floats;
  } cases[] = {{0.0f, MV_DATA_FLOATS},
               {1000.0f, MV_DATA_FLOATS},
               {-5.0f, MV_DATA_FLOATS},
               {std::numeric_limits<float>::quiet_NaN(), MV_DATA_FLOATS},
               {float(MV_DATA_FLOATS + 300), MV_DATA_FLOATS + 300}};  // with a reference preview
  for (const Case& c : cases) {
    block[MV_P_TOTAL_FLOATS] = c.stated;
    EXPECT_EQ(mv::gpuParamFloats(block.data()), c.floats) << c.stated;
  }
}

TEST(GpuSources, EachCompilerGetsThePipelineTextUnchanged) {
  const std::string pipeline(kMVKernelSource, kMVKernelSourceLength);
  const std::string metal = mv::assembleMetalSource();
  // A reverse search started at position 0 can only match there, so this is a prefix test and
  // nothing may stand before the include.
  EXPECT_EQ(metal.rfind("#include <metal_stdlib>\nusing namespace metal;\n" + pipeline, 0), 0u);
  EXPECT_NE(metal.find("kernel void MVWorkspaceKernel(constant int4& dims [[buffer(0)]]"), std::string::npos);
  const std::string cl = mv::assembleOpenCLSource();
  EXPECT_EQ(cl.rfind("#pragma OPENCL FP_CONTRACT OFF\n" + pipeline, 0), 0u);
  EXPECT_NE(cl.find(std::string("__kernel void ") + mv::kGpuKernelName + "("), std::string::npos);
}

TEST(GpuFailures, MetalCompileTextNamesTheCompilersReason) {
  EXPECT_EQ(mv::metalCompileError(nullptr), "Metal compile failed: unknown");
  EXPECT_EQ(mv::metalCompileError(""), "Metal compile failed: unknown");
  EXPECT_EQ(mv::metalCompileError("line 3: bad"), "Metal compile failed: line 3: bad");
}

TEST(GpuProgramCache, BuildsOncePerDeviceAndForgetsFailures) {
  mv::GpuProgramCache<int, std::string> cache;
  int builds = 0;
  bool refuse = true;
  auto build = [&](int device) {
    // The device is captured by value because the outer parameter is gone when the cache calls the
    // builder; the rest is by reference, so a later change of refuse takes effect.
    return [&, device](std::string& program, std::string& error) {
      ++builds;
      if (refuse) {
        error = "refused";
        return false;
      }
      program = "program " + std::to_string(device);
      return true;
    };
  };
  std::string program, error;
  EXPECT_FALSE(cache.get(1, program, error, build(1)));
  EXPECT_EQ(error, "refused");
  EXPECT_EQ(cache.size(), 0u);
  refuse = false;
  ASSERT_TRUE(cache.get(1, program, error, build(1)));  // tried again
  EXPECT_EQ(program, "program 1");
  // A cached program must come back without a build, otherwise the total below would be 4.
  ASSERT_TRUE(cache.get(1, program, error, build(1)));
  ASSERT_TRUE(cache.get(2, program, error, build(2)));
  EXPECT_EQ(program, "program 2");
  EXPECT_EQ(builds, 3) << "one failed and one good build for device 1, one for device 2";
  std::vector<std::string> released;
  // Each held program is handed to the callback before the cache ends up empty, which is where a
  // caller can release it.
  cache.clear([&](const std::string& p) { released.push_back(p); });
  EXPECT_EQ(released, (std::vector<std::string>{"program 1", "program 2"}));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace

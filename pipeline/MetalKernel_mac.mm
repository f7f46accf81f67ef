// The Metal dispatch on macOS (Objective-C++, built with ARC). Only the calls into
// the Metal framework live here; the source text, the parameter buffer's length,
// the dispatch geometry, the failure texts and the per-device cache are the shared
// code of gpu_dispatch.h, which every build compiles and tests.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include "pipeline/gpu_dispatch.h"
#include "pipeline/metal_kernel.h"

namespace {
// Device -> compute pipeline, strong references held for the life of the process.
mv::GpuProgramCache<void*, id<MTLComputePipelineState>>& pipelines() {
  static auto* cache = new mv::GpuProgramCache<void*, id<MTLComputePipelineState>>();
  return *cache;
}

bool buildPipeline(id<MTLDevice> device, id<MTLComputePipelineState>& pipeline, std::string& error) {
  const std::string text = mv::assembleMetalSource();
  NSString* source = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  MTLCompileOptions* options = [[MTLCompileOptions alloc] init];
  // The GPU follows the CPU build's IEEE rules: NaN handling of fmin and fmax, no
  // reassociation.
  [options setFastMathEnabled:NO];
  NSError* compileError = nil;
  id<MTLLibrary> library = [device newLibraryWithSource:source options:options error:&compileError];
  if (!library) {
    error = mv::metalCompileError(compileError ? [[compileError localizedDescription] UTF8String] : nullptr);
    return false;
  }
  id<MTLFunction> function = [library newFunctionWithName:@(mv::kGpuKernelName)];
  NSError* pipelineError = nil;
  pipeline = function ? [device newComputePipelineStateWithFunction:function error:&pipelineError] : nil;
  if (!pipeline) {
    error = mv::kMetalPipelineFailed;
    return false;
  }
  return true;
}
}  // namespace

bool mv::runMetalKernel(void* commandQueue, int width, int height, int originX, int originY, const float* params,
                        const void* src, void* dst, std::string& error) {
  @autoreleasepool {
    id<MTLCommandQueue> queue = (__bridge id<MTLCommandQueue>)commandQueue;
    id<MTLDevice> device = queue ? [queue device] : nil;

    id<MTLComputePipelineState> pipeline = nil;
    {
      std::lock_guard<std::mutex> lock(gMetalMutex);
      const bool ok = pipelines().get((__bridge void*)device, pipeline, error,
                                      [&](id<MTLComputePipelineState>& built, std::string& why) {
                                        if (!device) {
                                          why = mv::metalCompileError(nullptr);
                                          return false;
                                        }
                                        return buildPipeline(device, built, why);
                                      });
      if (!ok) return false;
    }

    // No block or no image buffer: nothing to dispatch, reported as the stand-in does.
    if (!params || !src || !dst) {
      error = mv::kMetalParamBufferFailed;
      return false;
    }
    id<MTLBuffer> paramBuffer = [device newBufferWithBytes:params
                                                    length:mv::gpuParamFloats(params) * sizeof(float)
                                                   options:MTLResourceStorageModeShared];
    if (!paramBuffer) {
      error = mv::kMetalParamBufferFailed;
      return false;
    }

    id<MTLCommandBuffer> commandBuffer = [queue commandBuffer];
    [commandBuffer setLabel:@"Morvane Workspace"];
    id<MTLComputeCommandEncoder> encoder = [commandBuffer computeCommandEncoder];
    [encoder setComputePipelineState:pipeline];
    const int dims[4] = {width, height, originX, originY};
    [encoder setBytes:dims length:sizeof dims atIndex:0];
    [encoder setBuffer:paramBuffer offset:0 atIndex:1];
    [encoder setBuffer:(__bridge id<MTLBuffer>)const_cast<void*>(src) offset:0 atIndex:2];
    [encoder setBuffer:(__bridge id<MTLBuffer>)dst offset:0 atIndex:3];

    const mv::GpuGrid grid = mv::gpuGrid(width, height, static_cast<int>([pipeline threadExecutionWidth]));
    [encoder dispatchThreadgroups:MTLSizeMake(grid.groupsX, grid.groupsY, 1)
            threadsPerThreadgroup:MTLSizeMake(grid.threadsPerGroup, 1, 1)];
    [encoder endEncoding];
    // Not waited for: ordering with the host's other work on the queue is the host's.
    [commandBuffer commit];
    return true;
  }
}

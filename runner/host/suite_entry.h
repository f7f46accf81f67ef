// What every entry point of the host's C suites shares: the guard that turns an
// exception into a status before it can reach the plug-in, and the checked casts from
// the opaque handles the plug-in passes back to the objects behind them (null for a
// handle that is not a live object of that kind).
#ifndef MV_RUNNER_SUITE_ENTRY_H
#define MV_RUNNER_SUITE_ENTRY_H

#include "runner/host/internal.h"

#include <new>

#define MV_GUARD_BEGIN try {
#define MV_GUARD_END              \
  }                               \
  catch (const std::bad_alloc&) { \
    return kOfxStatErrMemory;     \
  }                               \
  catch (...) {                   \
    return kOfxStatFailed;        \
  }

namespace mvrun {
namespace detail {

inline EffectObj* effectFrom(const void* h) { return objectFrom<EffectObj>(h, Kind::Effect); }
inline ClipObj* clipFrom(const void* h) { return objectFrom<ClipObj>(h, Kind::Clip); }
inline ParamObj* paramFrom(const void* h) { return objectFrom<ParamObj>(h, Kind::Param); }
inline ParamSetObj* paramSetFrom(const void* h) { return objectFrom<ParamSetObj>(h, Kind::ParamSet); }
inline ImageMemoryObj* memoryFrom(const void* h) { return objectFrom<ImageMemoryObj>(h, Kind::ImageMemory); }

}  // namespace detail
}  // namespace mvrun

#endif

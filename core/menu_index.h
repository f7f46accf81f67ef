// A choice index from the host, clamped into a table. Such an index may be anything a
// project file holds, so every table indexed by one goes through this.
#ifndef MV_CORE_MENU_INDEX_H
#define MV_CORE_MENU_INDEX_H

namespace mv {

// Clamps a choice index into 0..count-1 (count must be at least 1).
constexpr int clampMenuIndex(int index, int count) { return index < 0 ? 0 : (index >= count ? count - 1 : index); }

}  // namespace mv

#endif

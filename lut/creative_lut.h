// The imported creative LUTs, read through one process-wide cache shared by every
// instance and frame, so a LUT is parsed once per version of its file.
#ifndef MV_CREATIVE_LUT_H
#define MV_CREATIVE_LUT_H

#include <memory>
#include <string>

#include "core/cube.h"

namespace mv {

// How many files' LUTs (or failures) the cache holds; a miss when it holds this many
// empties it first. Handles already given out keep their LUTs.
constexpr int kCreativeLUTsKept = 8;

// A file being written is never taken part-way. One that changes while it is read is
// read again, at most kCreativeLUTReads times in all; one whose text stops short of a
// line end and that was written less than kCreativeLUTSettle ago may end in a number
// its writer has not finished, and is not used until it has been left alone that long.
// Either is refused meanwhile, with the reason, and looked at again on the next call.
constexpr int kCreativeLUTReads = 3;
constexpr long long kCreativeLUTSettle = 2000000000LL;  // nanoseconds

// The 3D LUT at path, or an empty handle when the path is empty or the file cannot
// be used; then, if error is given, it receives why. The cache holds one entry per
// path (failures included) for the modification time it was read at, so an unchanged
// file costs a look-up, and a rewritten, restored or removed one is looked at again.
std::shared_ptr<const ViewLUT> creativeLUT(const std::string& path, std::string* error = nullptr);

// The part of a path after its last "/" or "\" (the whole path without either).
std::string displayName(const std::string& path);

}  // namespace mv

#endif

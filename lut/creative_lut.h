// The imported creative LUTs, read through one process-wide cache shared by every
// instance and frame, so a LUT is parsed once per version of its file.
#ifndef MV_CREATIVE_LUT_H
#define MV_CREATIVE_LUT_H

#include <memory>
#include <string>

#include "core/cube.h"

namespace mv {

// The 3D LUT at path, or an empty handle when the path is empty or the file cannot
// be used; then, if error is given, it receives why. Entries are keyed by path and
// modification time and never removed (failures included), so an unchanged file
// costs a look-up and a rewritten or restored one is read again.
std::shared_ptr<const ViewLUT> creativeLUT(const std::string& path, std::string* error = nullptr);

// The part of a path after its last "/" or "\" (the whole path without either).
std::string displayName(const std::string& path);

}  // namespace mv

#endif

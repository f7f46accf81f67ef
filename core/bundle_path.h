// Where the plug-in's bundle sits, for the files it ships (view LUTs, the exposure
// model, the runtime library).
#ifndef MV_CORE_BUNDLE_PATH_H
#define MV_CORE_BUNDLE_PATH_H

#include <string>

namespace mv {

// Path of the plug-in bundle's Contents directory (two levels above the file
// holding this code), or "" when the loader cannot tell.
std::string bundleContentsDirectory();

}  // namespace mv

#endif

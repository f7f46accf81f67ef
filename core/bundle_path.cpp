#include "core/bundle_path.h"

#include <dlfcn.h>

namespace mv {

namespace {

// Removes the last element of a path, with its separator; false when there is
// no separator.
bool cutLastElement(std::string& path) {
  const std::size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return false;
  path.erase(at);
  return true;
}

}  // namespace

std::string bundleContentsDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&bundleContentsDirectory), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  std::string path = info.dli_fname;
  // The binary's own file, then its platform directory (Linux-x86-64, MacOS).
  if (!cutLastElement(path) || !cutLastElement(path)) return std::string();
  return path;
}

}  // namespace mv

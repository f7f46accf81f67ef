#include "lut/creative_lut.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace mv {
namespace {

using Entry = std::pair<std::shared_ptr<const ViewLUT>, std::string>;

// The last-write time in nanoseconds, so a rewrite within the same second is seen.
bool modificationTime(const std::string& path, long long& time) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  time = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

std::shared_ptr<const ViewLUT> creativeLUT(const std::string& path, std::string* error) {
  if (path.empty()) return nullptr;
  static std::mutex mutex;
  static std::map<std::string, Entry> cache;
  std::lock_guard<std::mutex> lock(mutex);

  long long time = 0;
  const bool known = modificationTime(path, time);
  const std::string key = path + "|" + (known ? std::to_string(time) : std::string("missing"));
  auto it = cache.find(key);
  if (it == cache.end()) {
    Entry entry;
    if (!known) {
      entry.second = "LUT file not found: " + path;
    } else {
      auto lut = std::make_shared<ViewLUT>();
      std::string message;
      if (parseCube(path, *lut, message, false))
        entry.first = std::move(lut);
      else
        entry.second = message;
    }
    it = cache.emplace(key, std::move(entry)).first;
  }
  if (!it->second.first && error) *error = it->second.second;
  return it->second.first;
}

std::string displayName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace mv

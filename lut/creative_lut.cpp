#include "lut/creative_lut.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace mv {
namespace {

// A file's LUT or why it cannot be used, as read at one modification time.
struct Entry {
  bool found = false;
  long long time = 0;
  std::shared_ptr<const ViewLUT> lut;
  std::string error;
};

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
  const bool found = modificationTime(path, time);
  auto it = cache.find(path);
  if (it != cache.end() && (it->second.found != found || it->second.time != time)) {
    cache.erase(it);
    it = cache.end();
  }
  if (it == cache.end()) {
    if (cache.size() >= static_cast<std::size_t>(kCreativeLUTsKept)) cache.clear();
    Entry entry;
    entry.found = found;
    entry.time = time;
    if (!found) {
      entry.error = "LUT file not found: " + path;
    } else {
      // A file being written while it is read is read again, a few times at once (no
      // wait on the render path); still changing, it is not used this time, and the
      // entry's time, taken before, makes the next call read it again.
      for (int attempt = 0; attempt < kCreativeLUTReads; ++attempt) {
        auto lut = std::make_shared<ViewLUT>();
        entry.error.clear();
        bool lineEnd = true;
        if (parseCube(path, *lut, entry.error, false, &lineEnd)) {
          const long long age = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count() - time;
          if (!lineEnd && age < kCreativeLUTSettle) {
            entry.error = kChangedWhileRead + path;
            entry.time = -1;  // never the file's time: the next call reads it again
          } else {
            entry.lut = std::move(lut);
          }
          break;
        }
        if (entry.error.rfind(kChangedWhileRead, 0) != 0) break;
      }
    }
    it = cache.emplace(path, std::move(entry)).first;
  }
  if (!it->second.lut && error) *error = it->second.error;
  return it->second.lut;
}

std::string displayName(const std::string& path) {
  // "a/b.cube" cuts at 1 and gives "b.cube"; a trailing separator gives an empty name.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace mv

#include "core/file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>

namespace mv {
namespace {

// Writes all of text to fd; false with errno set on failure.
bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Starts writing [from, to) of fd to the disk without waiting for it, so the disk
// works while the next pieces are made and the closing flush has less left to wait
// for. Advice only: the flush that follows is what the caller relies on.
void startWriteback(int fd, off_t from, off_t to) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)to;
#endif
}

// Hands produce's pieces to fd, then flushes fd to the disk; false if either fails.
// Every 256 KB written is sent on to the disk as the pieces come.
bool writeAndSync(int fd, const TextProducer& produce) {
  constexpr off_t kWritebackBytes = off_t(256) << 10;
  bool failed = false;
  off_t written = 0, sent = 0;
  const bool produced = produce([&](std::string_view piece) {
    if (!failed && !writeAll(fd, piece)) failed = true;
    written += static_cast<off_t>(piece.size());
    if (!failed && written - sent >= kWritebackBytes) {
      startWriteback(fd, sent, written);
      sent = written;
    }
    return !failed;
  });
  return produced && !failed && ::fsync(fd) == 0;
}

// writeAndSync, then closes fd (either way); false if any step fails.
bool writeSyncClose(int fd, const TextProducer& produce) {
  bool ok = writeAndSync(fd, produce);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A name for a temporary file beside the destination: hidden, named after it, and
// unique to this process and call. Creation with O_EXCL settles any clash.
std::string temporaryName(const std::string& dir, const std::string& base) {
  static std::atomic<unsigned> counter{0};
  return dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is done either way
  ::close(fd);
}

enum class Outcome { Done, CannotCreate, WriteFailed, CannotPlace, Unsupported };

// Renames a complete temporary file over the target; on failure the temporary file
// goes and the target stays as it was.
Outcome placeOver(const std::string& temp, const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return Outcome::Done;
  ::unlink(temp.c_str());
  return Outcome::CannotPlace;
}

// The unnamed way: O_TMPFILE gives a file with no name until it is complete and on
// the disk; then it gets a temporary name and is renamed over the destination.
Outcome replaceUnnamed(const std::string& dir, const std::string& base, const std::string& target,
                       const TextProducer& produce, const struct stat* old) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Kernels and file systems without O_TMPFILE answer with one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Outcome::Unsupported;
    return Outcome::CannotCreate;
  }
  if (old) ::fchmod(fd, old->st_mode & 07777);
  // Reopened through /proc for linkat below; no /proc means the named way instead.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  struct stat st;
  if (::stat(self.c_str(), &st) != 0) {
    ::close(fd);
    return Outcome::Unsupported;
  }
  if (!writeAndSync(fd, produce)) {
    ::close(fd);  // the file has no name and goes with its descriptor
    return Outcome::WriteFailed;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = temporaryName(dir, base);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      const bool unsupported = errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP;
      ::close(fd);
      return unsupported ? Outcome::Unsupported : Outcome::CannotPlace;
    }
    const bool closed = ::close(fd) == 0;
    if (!closed) {
      ::unlink(temp.c_str());
      return Outcome::WriteFailed;
    }
    return placeOver(temp, target);
  }
  ::close(fd);
  return Outcome::CannotPlace;
#else
  (void)dir, (void)base, (void)target, (void)produce, (void)old;
  return Outcome::Unsupported;
#endif
}

// Fills a new file open on fd (temp is its name), flushes it to the disk and closes
// fd, either way; false if any step fails, with the writer's reason, if it gives one,
// in reason.
using Fill = std::function<bool(int fd, const std::string& temp, std::string& reason)>;

// The named way: a new file under a temporary name, removed on every failure.
Outcome replaceNamed(const std::string& dir, const std::string& base, const std::string& target, const Fill& fill,
                     const struct stat* old, std::string& reason) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = temporaryName(dir, base);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Outcome::CannotCreate;
    }
    if (old) ::fchmod(fd, old->st_mode & 07777);
    if (!fill(fd, temp, reason)) {
      ::unlink(temp.c_str());
      return Outcome::WriteFailed;
    }
    return placeOver(temp, target);
  }
  return Outcome::CannotCreate;
}

// The file a write to path replaces: path itself, or the file a symbolic link at path
// names, with its folder, its name in the folder and, when it exists, its status.
struct Destination {
  std::string target, dir, base;
  struct stat st;
  const struct stat* old = nullptr;  // &st when the file exists
};

// False when path cannot be written (see writeFileReplacing).
bool resolveDestination(const std::string& path, Destination& d) {
  d.target = path;
  if (path.empty() || path.back() == '/') return false;
  if (::stat(path.c_str(), &d.st) == 0) {
    if (!S_ISREG(d.st.st_mode)) return false;  // a directory, a device, a pipe, a socket
    d.old = &d.st;
    // A file the user may not write stays as it is, as it would for a write in place.
    if (::access(path.c_str(), W_OK) != 0) return false;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char resolved[PATH_MAX];
      if (!::realpath(path.c_str(), resolved)) return false;
      d.target = resolved;
    }
  } else {
    struct stat link;
    // Missing folders and the like; and a dangling link, which is not followed.
    if (errno != ENOENT || ::lstat(path.c_str(), &link) == 0) return false;
  }
  const std::size_t slash = d.target.rfind('/');
  d.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : d.target.substr(0, slash));
  d.base = slash == std::string::npos ? d.target : d.target.substr(slash + 1);
  return true;
}

// The result of a replacement as writeFileReplacing reports it.
bool finish(Outcome outcome, const std::string& path, const Destination& d, const std::string& reason,
            std::string& error) {
  switch (outcome) {
    case Outcome::Done:
      syncFolder(d.dir);
      return true;
    case Outcome::WriteFailed:
      error = "write failed: " + path + (reason.empty() ? "" : ": " + reason);
      return false;
    default:
      error = "cannot write " + path;
      return false;
  }
}

}  // namespace

namespace detail {

bool writeFileReplacing(const std::string& path, const TextProducer& givenProduce, std::string& error,
                        bool allowUnnamed) {
  Destination d;
  if (!resolveDestination(path, d)) {
    error = "cannot write " + path;
    return false;
  }
  // An exception from produce (std::bad_alloc) fails the write like any failure, so
  // the temporary file and its descriptor go, and then leaves this function.
  std::exception_ptr thrown;
  const TextProducer produce = [&](const std::function<bool(std::string_view)>& put) {
    try {
      return givenProduce(put);
    } catch (...) {
      thrown = std::current_exception();
      return false;
    }
  };
  Outcome outcome = Outcome::Unsupported;
  if (allowUnnamed) outcome = replaceUnnamed(d.dir, d.base, d.target, produce, d.old);
  std::string reason;
  if (outcome == Outcome::Unsupported)
    outcome = replaceNamed(
        d.dir, d.base, d.target, [&](int fd, const std::string&, std::string&) { return writeSyncClose(fd, produce); },
        d.old, reason);
  const bool done = finish(outcome, path, d, reason, error);
  if (thrown) std::rethrow_exception(thrown);
  return done;
}

}  // namespace detail

bool writeFileReplacing(const std::string& path, const TextProducer& produce, std::string& error) {
  return detail::writeFileReplacing(path, produce, error, true);
}

bool writeFileReplacing(const std::string& path, std::string_view text, std::string& error) {
  return writeFileReplacing(
      path, [text](const std::function<bool(std::string_view)>& put) { return put(text); }, error);
}

bool writeFileReplacingByName(const std::string& path, const FileWriter& write, std::string& error) {
  Destination d;
  if (!resolveDestination(path, d)) {
    error = "cannot write " + path;
    return false;
  }
  // The writer opens the reserved name itself; the file is then opened again to flush
  // what it wrote to the disk.
  const Fill fill = [&](int fd, const std::string& temp, std::string& reason) {
    ::close(fd);
    if (!write(temp, reason)) return false;
    const int again = ::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (again < 0) return false;
    const bool synced = ::fsync(again) == 0;
    return ::close(again) == 0 && synced;
  };
  std::string reason;
  return finish(replaceNamed(d.dir, d.base, d.target, fill, d.old, reason), path, d, reason, error);
}

}  // namespace mv

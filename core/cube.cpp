#include "core/cube.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

// The largest lattice any caller accepts is 65 points per axis; rows beyond
// that many are counted (so the size check still sees them) but not stored.
constexpr uint64_t kMaxStoredRows = 65ull * 65 * 65;
// Shortest possible row: "0 0 0" and its line feed.
constexpr uint64_t kMinRowBytes = 6;
constexpr std::size_t kReadBlock = 1 << 16;

// White space as the classic "C" locale defines it; a carriage return is one
// of them, so CR LF files read like LF files.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skipSpace(const char* p, const char* e) {
  while (p < e && isSpace(*p)) ++p;
  return p;
}

const char* skipWord(const char* p, const char* e) {
  while (p < e && !isSpace(*p)) ++p;
  return p;
}

bool wordIs(const char* p, const char* w, const char* keyword) {
  const std::size_t n = std::strlen(keyword);
  return static_cast<std::size_t>(w - p) == n && std::memcmp(p, keyword, n) == 0;
}

// C's number reading takes a leading plus sign; std::from_chars does not.
const char* skipPlus(const char* p, const char* e) {
  if (e - p >= 2 && *p == '+' && p[1] != '+' && p[1] != '-') return p + 1;
  return p;
}

// For a decimal number that std::from_chars found out of range: true when its
// magnitude is below 1 (it is too small and rounds to zero), false when it is
// too large. Works on the text alone, so no exponent is too extreme for it.
bool tooSmall(const char* p, const char* e) {
  if (p < e && (*p == '-' || *p == '+')) ++p;
  long long intDigits = 0, index = 0, firstNonZero = -1;
  bool point = false;
  for (; p < e && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    if (firstNonZero < 0 && *p != '0') firstNonZero = index;
    if (!point) ++intDigits;
    ++index;
  }
  long long exponent = 0;
  bool negative = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < e && *p >= '0' && *p <= '9'; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000000000LL);
  }
  if (firstNonZero < 0) return true;
  return intDigits - 1 - firstNonZero + (negative ? -exponent : exponent) < 0;
}

// Reads one number after optional white space, in the classic "C" format
// whatever the process locale. Returns the position after it, or nullptr when
// there is none. A value beyond the type's range becomes infinite; one too small
// to represent becomes zero.
template <typename T>
const char* readNumber(const char* p, const char* e, T& v) {
  p = skipPlus(skipSpace(p, e), e);
  const auto r = std::from_chars(p, e, v);
  if (r.ec == std::errc()) return r.ptr;
  if (r.ec != std::errc::result_out_of_range) return nullptr;
  const bool negative = *p == '-';
  const T magnitude = tooSmall(p, r.ptr) ? T(0) : std::numeric_limits<T>::infinity();
  v = negative ? -magnitude : magnitude;
  return r.ptr;
}

// Reads one integer after optional white space; text that is not an integer
// gives 0, one beyond the range of int the nearest limit.
int readInt(const char* p, const char* e) {
  p = skipPlus(skipSpace(p, e), e);
  int v = 0;
  const auto r = std::from_chars(p, e, v);
  if (r.ec == std::errc::result_out_of_range) return *p == '-' ? INT_MIN : INT_MAX;
  if (r.ec != std::errc()) return 0;
  return v;
}

// Reads .cube text handed over in pieces of any size. Whole lines inside a
// piece are read where they lie; a line cut by the end of a piece is held
// until its line feed arrives, without its comment and at most
// detail::kCubeLineLimit characters of it.
struct CubeParser {
  CubeParser(const std::string& path, ViewLUT& lut, std::string& error, bool forView, uint64_t bytes)
      : path(path),
        lut(lut),
        error(error),
        forView(forView),
        maxRows(std::min<uint64_t>(kMaxStoredRows, bytes / kMinRowBytes + 1)) {}

  // Hands over the next piece. Returns false once a line has failed.
  bool feed(const char* p, const char* e);
  // Ends the text and applies the size rules. Returns the reader's result.
  bool finish();

 private:
  bool fail(const char* message, bool withPath = true) {
    error = message;
    if (withPath) error += path;
    return false;
  }
  bool line(const char* b, const char* e);
  bool longLine(const char* b, const char* e);
  bool content(const char* b, const char* e);
  void reserveRows(uint64_t rows);

  const std::string& path;
  ViewLUT& lut;
  std::string& error;
  const bool forView;
  const uint64_t maxRows;  // rows the text's length can hold, at most kMaxStoredRows
  int size3 = 0;
  int size1 = 0;
  uint64_t rows = 0;
  std::string carry;      // the held start of a line cut by the end of a piece
  bool inLine = false;    // a cut line is being held
  bool dropping = false;  // the rest of the held line is not needed (comment, or decided)
  bool decided = false;   // the held line has already been read
};

bool CubeParser::feed(const char* p, const char* e) {
  while (p < e) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', e - p));
    const char* end = nl ? nl : e;
    if (!inLine && nl) {
      if (!line(p, nl)) return false;
    } else {
      inLine = true;
      if (!dropping) {
        const char* hash = static_cast<const char*>(std::memchr(p, '#', end - p));
        const char* stop = hash ? hash : end;
        // Leading white space never matters, so it is not held.
        const char* from = carry.empty() ? skipSpace(p, stop) : p;
        const std::size_t room = detail::kCubeLineLimit - carry.size();
        if (static_cast<std::size_t>(stop - from) > room) {
          carry.append(from, room);
          if (!longLine(carry.data(), carry.data() + carry.size())) return false;
          decided = true;
          dropping = true;
        } else {
          carry.append(from, stop);
          dropping = hash != nullptr;
        }
      }
      if (nl) {
        if (!decided && !content(carry.data(), carry.data() + carry.size())) return false;
        carry.clear();
        inLine = dropping = decided = false;
      }
    }
    p = end == e ? e : end + 1;
  }
  return true;
}

// One whole line, without its line feed.
bool CubeParser::line(const char* b, const char* e) {
  if (const void* hash = std::memchr(b, '#', e - b)) e = static_cast<const char*>(hash);
  b = skipSpace(b, e);
  if (static_cast<std::size_t>(e - b) > detail::kCubeLineLimit) return longLine(b, b + detail::kCubeLineLimit);
  return content(b, e);
}

// The first kCubeLineLimit characters of a longer line, starting at its first
// word. The line is read from them when the words it needs all end inside them.
bool CubeParser::longLine(const char* b, const char* e) {
  const char* w = skipWord(b, e);
  std::size_t needed = 3;  // a data row
  if (wordIs(b, w, "TITLE"))
    needed = 1;
  else if (wordIs(b, w, "LUT_3D_SIZE") || wordIs(b, w, "LUT_1D_SIZE"))
    needed = 2;
  else if (wordIs(b, w, "LUT_3D_INPUT_RANGE") || wordIs(b, w, "LUT_1D_INPUT_RANGE"))
    needed = 3;
  else if (wordIs(b, w, "DOMAIN_MIN") || wordIs(b, w, "DOMAIN_MAX"))
    needed = 4;
  std::size_t complete = 0;
  for (const char* q = b; complete < needed;) {
    q = skipWord(skipSpace(q, e), e);
    if (q == e) break;  // the word runs past the held characters
    ++complete;
  }
  if (complete < needed) return fail("malformed LUT row in ");
  return content(b, e);
}

// A line without its comment (and, for a long line, without what it does not need).
bool CubeParser::content(const char* b, const char* e) {
  const char* p = skipSpace(b, e);
  if (p == e) return true;
  const char* w = skipWord(p, e);
  if (wordIs(p, w, "TITLE")) return true;
  if (wordIs(p, w, "LUT_3D_SIZE")) {
    size3 = readInt(w, e);
    if (size3 >= 2 && size3 <= 65) reserveRows(uint64_t(size3) * size3 * size3);
    return true;
  }
  if (wordIs(p, w, "LUT_1D_SIZE")) {
    size1 = readInt(w, e);
    if (size1 >= 2 && size1 <= 4096) reserveRows(uint64_t(size1));
    return true;
  }
  const bool domainMin = wordIs(p, w, "DOMAIN_MIN");
  const bool domainMax = wordIs(p, w, "DOMAIN_MAX");
  const bool range = wordIs(p, w, "LUT_3D_INPUT_RANGE") || wordIs(p, w, "LUT_1D_INPUT_RANGE");
  if (domainMin || domainMax || range) {
    // A number that is missing (or does not read) counts as 0, and so does every one after it.
    double v[3] = {0.0, 0.0, 0.0};
    const char* q = w;
    for (int i = 0; i < (range ? 2 : 3) && q; ++i) {
      q = readNumber(q, e, v[i]);
      if (!q) v[i] = 0.0;
    }
    bool ok;
    if (domainMin)
      ok = v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0;
    else if (domainMax)
      ok = v[0] == 1.0 && v[1] == 1.0 && v[2] == 1.0;
    else
      ok = v[0] == 0.0 && v[1] == 1.0;
    return ok ? true : fail("only 0..1 LUT domains are supported: ");
  }
  float rgb[3];
  const char* q = p;
  for (float& c : rgb) {
    q = readNumber(q, e, c);
    if (!q || !std::isfinite(c)) return fail("malformed LUT row in ");
  }
  if (rows < kMaxStoredRows) lut.data.insert(lut.data.end(), rgb, rgb + 3);
  ++rows;
  return true;
}

// Reserves room for a declared size, but never more than the text can hold,
// so a huge declared size costs nothing before rows arrive.
void CubeParser::reserveRows(uint64_t declared) {
  const uint64_t want = std::min(declared, maxRows) * 3;
  if (want > lut.data.capacity()) lut.data.reserve(static_cast<std::size_t>(want));
}

bool CubeParser::finish() {
  if (inLine && !decided && !content(carry.data(), carry.data() + carry.size())) return false;
  inLine = false;
  uint64_t expected;
  if (size3 >= 1) {
    lut.threeD = true;
    lut.size = size3;
    if (forView && size3 != 33) return fail("3D view LUTs must be 33-point: ");
    if (size3 < 2 || size3 > 65) return fail("3D LUT size must be 2 to 65 points", false);
    expected = uint64_t(size3) * size3 * size3 * 3;
    if (rows * 3 != expected || lut.data.size() != expected) return fail("incomplete 3D LUT: ");
  } else {
    if (size1 < 2) return fail("no LUT size in ");
    if (!forView) return fail("1D LUTs are not supported for import; use a 3D .cube", false);
    lut.threeD = false;
    lut.size = size1;
    if (size1 > 4096) return fail("1D view LUT larger than 4096 entries: ");
    expected = uint64_t(size1) * 3;
    if (rows * 3 != expected || lut.data.size() != expected) return fail("incomplete 1D LUT: ");
  }
  if (lut.data.capacity() != lut.data.size()) lut.data.shrink_to_fit();
  return true;
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

namespace detail {
bool parseCubePieces(std::string_view text, std::size_t piece, const std::string& path, ViewLUT& lut,
                     std::string& error, bool forView) {
  CubeParser parser(path, lut, error, forView, text.size());
  if (piece == 0) piece = text.size();
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    if (!parser.feed(text.data() + at, text.data() + at + n)) return false;
  }
  return parser.finish();
}
}  // namespace detail

bool parseCubeText(std::string_view text, const std::string& path, ViewLUT& lut, std::string& error, bool forView) {
  return detail::parseCubePieces(text, 0, path, lut, error, forView);
}

bool parseCube(const std::string& path, ViewLUT& lut, std::string& error, bool forView, bool* lineEnd) {
  // Non-blocking open, so a named pipe without a writer cannot stall the
  // caller; only regular files are read (a directory or a device is not a LUT).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "missing " + path;
    return false;
  }
  FileCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "missing " + path;
    return false;
  }
  CubeParser parser(path, lut, error, forView, static_cast<uint64_t>(st.st_size));
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  uint64_t total = 0;
  bool parsed = true;
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), kReadBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "missing " + path;
      return false;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    last = block[n - 1];
    if (!parser.feed(block.get(), block.get() + n)) {
      parsed = false;
      break;
    }
  }
  // A file written while it was read (its size or modification time moved, or it did
  // not end where it began) may have been read part-way, a number cut off at its end
  // taken for a value: not used, whatever the parser made of it.
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || (parsed && total != static_cast<uint64_t>(st.st_size))) {
    error = kChangedWhileRead + path;
    return false;
  }
  if (lineEnd) *lineEnd = last == '\n' || last == '\r';
  return parsed && parser.finish();
}

}  // namespace mv

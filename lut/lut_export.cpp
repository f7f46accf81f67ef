#include "lut/lut_export.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "core/mv_kernel.h"
#include "core/shares.h"

namespace mv {
namespace {

const char* outputName(const Settings& s) { return s.outputRec709 ? "Rec.709 gamma 2.4" : "sRGB"; }

// The snapshot the lattice is evaluated with: every position-dependent stage off,
// and for the look only, the input set to the output encoding so the pipeline
// decodes display code values (the MV view leaves in-gamut display colours as they
// are for such inputs) before the look's stages.
Settings exportSettings(const Settings& settings, LUTExport kind) {
  Settings s = settings;
  s.grainAmount = 0;
  s.halation = 0;
  s.bloom = 0;
  s.gateAspect = 0;
  s.referenceView = 0;
  s.referencePreview.reset();
  if (kind == LUTExport::LookOnly) s.input = s.outputRec709 ? kInputRec709 : kInputPhotoSRGB;
  return s;
}

}  // namespace

std::string exportFileName(const Settings& settings, LUTExport kind) {
  std::string name = kind == LUTExport::LookOnly ? std::string("Morvane_Look")
                                                 : std::string("Morvane_") + cameraInputTitle(settings.input);
  for (char& c : name) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return name + (settings.outputRec709 ? "_to_Rec709.cube" : "_to_sRGB.cube");
}

std::string cubeHeader(const Settings& settings, LUTExport kind, int size) {
  const bool look = kind == LUTExport::LookOnly;
  const std::string from = look ? outputName(settings) : cameraInputTitle(settings.input);
  std::string h;
  h += "TITLE \"Morvane Workspace - " + from + " to " + outputName(settings) + "\"\n";
  h += "# Exported by the Morvane Workspace OFX plugin for DaVinci Resolve.\n";
  h += look ? "# Look only (no camera input transform).\n"
            : "# Full pipeline: camera input, match, refine, grade, looks and view transform.\n";
  h += "# Grain, halation, bloom and film gates are spatial and are not included.\n";
  h += "# Full-range RGB 0..1 input, red varies fastest.\n";
  h += "LUT_3D_SIZE " + std::to_string(exportLatticeSize(size)) + "\n";
  h += "DOMAIN_MIN 0 0 0\n";
  h += "DOMAIN_MAX 1 1 1\n";
  return h;
}

namespace {

// The lattice's planes of fixed blue, rendered as rows of pixels through a CPU path
// (no stage that reads a pixel's place is on) by every thread that calls work() or
// await(), each plane by whichever thread takes it next, in order. A point's value
// does not depend on which thread computes it.
class PlaneRenderer {
 public:
  PlaneRenderer(const float* P, int n, RowRenderer render, float* values)
      : P_(P), n_(n), render_(render), values_(values), done_(static_cast<std::size_t>(n), 0) {}

  // Renders planes until none is left to take or stop() is called. An exception
  // (std::bad_alloc) marks the work failed before it leaves.
  void work() {
    guard([&] {
      Scratch scratch(n_);
      while (take(scratch)) {
      }
    });
  }

  // Waits until plane b is rendered, rendering planes not yet taken meanwhile; false
  // when another thread's work failed, so b may never come.
  bool await(int b) {
    bool ready = false;
    guard([&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(m_);
          if (done_[static_cast<std::size_t>(b)] || failed_) break;
        }
        if (!scratch_) scratch_ = std::make_unique<Scratch>(n_);
        if (take(*scratch_)) continue;
        std::unique_lock<std::mutex> lock(m_);
        changed_.wait(lock, [&] { return done_[static_cast<std::size_t>(b)] || failed_; });
        break;
      }
      std::lock_guard<std::mutex> lock(m_);
      ready = done_[static_cast<std::size_t>(b)] != 0;
    });
    return ready;
  }

  // Planes not yet taken are left alone.
  void stop() { stopped_ = true; }

 private:
  // A thread's input and output rows: the plane's red and green ramps (alpha 1) and
  // the blue of the plane it renders.
  struct Scratch {
    std::vector<float> src, dst;
    explicit Scratch(int n) : src(static_cast<std::size_t>(n) * n * 4), dst(src.size()) {
      for (int g = 0; g < n; ++g)
        for (int r = 0; r < n; ++r) {
          float* p = &src[(static_cast<std::size_t>(g) * n + r) * 4];
          p[0] = static_cast<float>(r) / static_cast<float>(n - 1);
          p[1] = static_cast<float>(g) / static_cast<float>(n - 1);
          p[3] = 1.0f;
        }
    }
  };

  template <class F>
  void guard(F f) {
    try {
      f();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(m_);
        failed_ = true;
      }
      changed_.notify_all();
      throw;
    }
  }

  // Renders the next plane nobody has taken; false when there is none.
  bool take(Scratch& scratch) {
    if (stopped_) return false;
    const int b = next_.fetch_add(1);
    if (b >= n_) return false;
    const std::size_t plane = static_cast<std::size_t>(n_) * n_;
    const float blue = static_cast<float>(b) / static_cast<float>(n_ - 1);
    for (std::size_t i = 0; i < plane; ++i) scratch.src[i * 4 + 2] = blue;
    render_(P_, scratch.src.data(), scratch.dst.data(), static_cast<int>(plane), 0, 0.0f);
    float* out = values_ + static_cast<std::size_t>(b) * plane * 3;
    for (std::size_t i = 0; i < plane; ++i) {
      *out++ = scratch.dst[i * 4];
      *out++ = scratch.dst[i * 4 + 1];
      *out++ = scratch.dst[i * 4 + 2];
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      done_[static_cast<std::size_t>(b)] = 1;
    }
    changed_.notify_all();
    return true;
  }

  const float* P_;
  int n_;
  RowRenderer render_;
  float* values_;
  std::atomic<int> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<unsigned char> done_;  // under m_
  bool failed_ = false;              // under m_
  std::unique_ptr<Scratch> scratch_;  // await()'s, on the thread that waits
};

// The threads a lattice is rendered on: the processor's cores, at most 8.
unsigned latticeThreads() { return std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u); }

// The export's own block: the instance's render state is not touched. The frame size
// does not matter, since every stage that reads it is off.
std::vector<float> exportBlock(const Settings& settings, LUTExport kind, CubeCache cubes) {
  std::vector<float> block;
  buildParams(exportSettings(settings, kind), 33, 33, cubes, block);
  return block;
}

// The lines of count values as pieces of about 256 KB (8700 lines) handed to put,
// the first piece led by text; false when put fails. A 65-point file's 8 MB never
// sit in memory at once.
bool putLines(std::string& text, const float* values, std::size_t count,
              const std::function<bool(std::string_view)>& put) {
  constexpr std::size_t kPieceValues = 3 * 8704;
  for (std::size_t i = 0; i < count; i += kPieceValues) {
    appendCubeLines(values + i, std::min(kPieceValues, count - i), text);
    if (text.size() >= kPieceValues / 3 * 30) {
      if (!put(text)) return false;
      text.clear();
    }
  }
  return true;
}

bool allFinite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

constexpr const char* kInvalidValues = "the look produced invalid values; nothing was written";

}  // namespace

void evaluateLattice(const Settings& settings, LUTExport kind, int size, std::vector<float>& values, CubeCache cubes,
                     RowRenderer render) {
  const int n = exportLatticeSize(size);
  const std::vector<float> block = exportBlock(settings, kind, std::move(cubes));
  const float* P = block.data();
  values.resize(static_cast<std::size_t>(n) * n * n * 3);

  if (render) {
    PlaneRenderer planes(P, n, render, values.data());
    runShares(latticeThreads(), [&](unsigned) { planes.work(); });
    return;
  }

  // The input decode works channel by channel and a lattice has only n values per
  // axis: each is decoded once, then every point runs the rest of mv_pixel (the
  // reference view, the only stage before the decode, is off).
  std::vector<float> decoded(n);
  for (int i = 0; i < n; ++i) decoded[i] = mv_decodeChannel(P, static_cast<float>(i) / static_cast<float>(n - 1));
  float* out = values.data();
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const MVV3 scene = mv_mat(P + MV_P_IN_MAT, mv_v3(decoded[r], decoded[g], decoded[b]));
        const MVV3 c = mv_pixelScene(P, scene, 0.0f, 0.0f);
        *out++ = c.x;
        *out++ = c.y;
        *out++ = c.z;
      }
}

char* formatFixed7(float v, char* out) {
  // v is m * 2^-k exactly (m below 2^24). Then v * 10^7 = (m * 10^7) / 2^k, whose
  // numerator fits 64 bits, so the quotient and the remainder are exact and the
  // rounding is printf's: to nearest, ties to even.
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint32_t biased = (bits >> 23) & 0xffu;
  std::uint64_t m = bits & 0x7fffffu;
  int k = 149;
  if (biased != 0) {
    m |= 0x800000u;
    k = 150 - static_cast<int>(biased);
  }
  if (k <= 0) {
    // 2^23 and above (never a pipeline output): the library's exact formatter.
    return std::to_chars(out, out + 64, static_cast<double>(v), std::chars_format::fixed, 7).ptr;
  }
  const std::uint64_t scaled = m * 10000000u;
  std::uint64_t q = 0;
  if (k < 64) {  // from 2^-64 down the product is below 2^-16 and rounds to 0
    q = scaled >> k;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << k) - 1);
    const std::uint64_t half = std::uint64_t{1} << (k - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  if (bits >> 31) *out++ = '-';
  const std::uint64_t whole = q / 10000000u;
  const std::uint32_t frac = static_cast<std::uint32_t>(q % 10000000u);
  if (whole < 10) {
    *out++ = static_cast<char>('0' + whole);
  } else {
    out = std::to_chars(out, out + 24, whole).ptr;
  }
  // The seven decimals as one digit and three pairs from a table.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const std::uint32_t high = frac / 1000000u, low = frac % 1000000u;
  const std::uint32_t p1 = low / 10000u, p2 = low / 100u % 100u, p3 = low % 100u;
  out[0] = '.';
  out[1] = static_cast<char>('0' + high);
  std::memcpy(out + 2, kPairs + 2 * p1, 2);
  std::memcpy(out + 4, kPairs + 2 * p2, 2);
  std::memcpy(out + 6, kPairs + 2 * p3, 2);
  return out + 8;
}

void appendCubeLines(const float* values, std::size_t count, std::string& text) {
  // "0.1234567 0.1234567 0.1234567\n" is 30 characters; reserve for that and let
  // rarer, longer lines grow the text.
  text.reserve(text.size() + count / 3 * 30);
  char line[3 * 64 + 3];
  for (std::size_t i = 0; i + 2 < count; i += 3) {
    char* p = formatFixed7(values[i], line);
    *p++ = ' ';
    p = formatFixed7(values[i + 1], p);
    *p++ = ' ';
    p = formatFixed7(values[i + 2], p);
    *p++ = '\n';
    text.append(line, static_cast<std::size_t>(p - line));
  }
}

bool writeCube(const std::string& header, const std::vector<float>& values, const std::string& path,
               std::string& error) {
  if (!allFinite(values.data(), values.size())) {
    error = kInvalidValues;
    return false;
  }
  const TextProducer produce = [&](const std::function<bool(std::string_view)>& put) {
    std::string text = header;
    return putLines(text, values.data(), values.size(), put) && (text.empty() || put(text));
  };
  return writeFileReplacing(path, produce, error);
}

bool exportCube(const Settings& settings, LUTExport kind, const std::string& path, std::string& error, int size,
                CubeCache cubes, RowRenderer render) {
  if (!render) {
    std::vector<float> values;
    evaluateLattice(settings, kind, size, values, std::move(cubes));
    return writeCube(cubeHeader(settings, kind, size), values, path, error);
  }
  // On a CPU path the file is written while the lattice is rendered: this thread
  // writes the planes in order, the other threads render ahead of it, and this one
  // renders too whenever the next plane to write is not ready. Each plane is checked
  // before its lines are made, so a value that is not finite writes nothing.
  const int n = exportLatticeSize(size);
  const std::vector<float> block = exportBlock(settings, kind, std::move(cubes));
  const std::size_t planeValues = static_cast<std::size_t>(n) * n * 3;
  std::vector<float> values(planeValues * static_cast<std::size_t>(n));
  PlaneRenderer planes(block.data(), n, render, values.data());
  bool written = false, invalid = false;
  runShares(latticeThreads(), [&](unsigned share) {
    if (share != 0) {
      planes.work();
      return;
    }
    const TextProducer produce = [&](const std::function<bool(std::string_view)>& put) {
      std::string text = cubeHeader(settings, kind, size);
      for (int b = 0; b < n; ++b) {
        if (!planes.await(b)) return false;
        const float* plane = values.data() + static_cast<std::size_t>(b) * planeValues;
        if (!allFinite(plane, planeValues)) {
          invalid = true;
          return false;
        }
        if (!putLines(text, plane, planeValues, put)) return false;
      }
      return text.empty() || put(text);
    };
    // Whatever ends the write (a failure, or an exception, which leaves no file
    // behind on its way out), the planes nobody has taken stay untaken.
    struct Stop {
      PlaneRenderer& planes;
      ~Stop() { planes.stop(); }
    } stop{planes};
    written = writeFileReplacing(path, produce, error);
  });
  if (invalid) error = kInvalidValues;
  return written;
}

}  // namespace mv

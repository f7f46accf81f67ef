#include "lut/lut_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

void evaluateLattice(const Settings& settings, LUTExport kind, int size, std::vector<float>& values, CubeCache cubes,
                     RowRenderer render) {
  const int n = exportLatticeSize(size);
  // The export's own cube cache and block: the instance's render state is not touched.
  // The frame size does not matter, since every stage that reads it is off.
  std::vector<float> block;
  buildParams(exportSettings(settings, kind), 33, 33, cubes, block);
  const float* P = block.data();
  values.resize(static_cast<std::size_t>(n) * n * n * 3);

  if (render) {
    // One plane of the lattice (fixed blue) at a time, as a row of pixels through the
    // CPU path (no stage that reads a pixel's place is on), the planes shared among
    // the processor's cores: each point's value does not depend on which thread
    // computes it.
    const std::size_t plane = static_cast<std::size_t>(n) * n;
    const unsigned workers = std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u);
    runShares(workers, [&](unsigned share) {
      std::vector<float> src(plane * 4), dst(plane * 4);
      for (int g = 0; g < n; ++g)
        for (int r = 0; r < n; ++r) {
          float* p = &src[(static_cast<std::size_t>(g) * n + r) * 4];
          p[0] = static_cast<float>(r) / static_cast<float>(n - 1);
          p[1] = static_cast<float>(g) / static_cast<float>(n - 1);
          p[3] = 1.0f;
        }
      for (int b = static_cast<int>(share); b < n; b += static_cast<int>(workers)) {
        const float blue = static_cast<float>(b) / static_cast<float>(n - 1);
        for (std::size_t i = 0; i < plane; ++i) src[i * 4 + 2] = blue;
        render(P, src.data(), dst.data(), static_cast<int>(plane), 0, 0.0f);
        float* out = values.data() + static_cast<std::size_t>(b) * plane * 3;
        for (std::size_t i = 0; i < plane; ++i) {
          *out++ = dst[i * 4];
          *out++ = dst[i * 4 + 1];
          *out++ = dst[i * 4 + 2];
        }
      }
    });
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
  for (const float v : values)
    if (!std::isfinite(v)) {
      error = "the look produced invalid values; nothing was written";
      return false;
    }
  // Formatted and written in pieces of about 256 KB (8700 lines): the file's 8 MB
  // at 65 points never sit in memory at once.
  constexpr std::size_t kPieceValues = 3 * 8704;
  const TextProducer produce = [&](const std::function<bool(std::string_view)>& put) {
    std::string piece = header;
    for (std::size_t i = 0; i < values.size(); i += kPieceValues) {
      appendCubeLines(values.data() + i, std::min(kPieceValues, values.size() - i), piece);
      if (!put(piece)) return false;
      piece.clear();
    }
    return piece.empty() || put(piece);
  };
  return writeFileReplacing(path, produce, error);
}

bool exportCube(const Settings& settings, LUTExport kind, const std::string& path, std::string& error, int size,
                CubeCache cubes, RowRenderer render) {
  std::vector<float> values;
  evaluateLattice(settings, kind, size, values, std::move(cubes), render);
  return writeCube(cubeHeader(settings, kind, size), values, path, error);
}

}  // namespace mv

// Oklab of display sRGB code values in double precision, the tests' reference for
// mv::lab: the sRGB decode (not clamped, the linear segment at and below 0.04045),
// the published Oklab matrices and a real cube root.
#ifndef MV_TESTS_OKLAB_REFERENCE_H
#define MV_TESTS_OKLAB_REFERENCE_H

#include <array>
#include <cmath>

namespace mvtest {

inline double srgbDecodeReference(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

inline std::array<double, 3> oklabReference(double r, double g, double b) {
  r = srgbDecodeReference(r);
  g = srgbDecodeReference(g);
  b = srgbDecodeReference(b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

}  // namespace mvtest

#endif

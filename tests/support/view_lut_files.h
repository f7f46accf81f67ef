// Synthetic camera view LUT files for tests that point MV_LUT_DIR at a folder of
// their own: the 3D tables hold a transform linear in the code values, so trilinear
// and linear interpolation reproduce it exactly between lattice points.
#ifndef MV_TESTS_VIEW_LUT_FILES_H
#define MV_TESTS_VIEW_LUT_FILES_H

#include <fstream>
#include <sstream>
#include <string>

// The transform the synthetic 3D LUTs hold.
inline double viewLUTTransform(int channel, const double v[3]) {
  switch (channel) {
    case 0:
      return 0.05 + 0.7 * v[0] + 0.1 * v[1];
    case 1:
      return 0.9 * v[1] + 0.05 * v[2];
    default:
      return 0.95 - 0.6 * v[2];
  }
}

// A 33-point 3D table of viewLUTTransform, with CR LF line ends, as dir/name.
inline void writeViewLUT3D(const std::string& dir, const std::string& name) {
  std::ostringstream s;
  s.precision(9);
  s << "TITLE \"synthetic\"\r\nLUT_3D_SIZE 33\r\n";
  for (int b = 0; b < 33; ++b)
    for (int g = 0; g < 33; ++g)
      for (int r = 0; r < 33; ++r) {
        const double v[3] = {r / 32.0, g / 32.0, b / 32.0};
        s << viewLUTTransform(0, v) << ' ' << viewLUTTransform(1, v) << ' ' << viewLUTTransform(2, v) << "\r\n";
      }
  std::ofstream(dir + "/" + name, std::ios::binary) << s.str();
}

// An n-entry 1D table, each channel on its own column, out = 0.1 + 0.8 v, as dir/name.
inline void writeViewLUT1D(const std::string& dir, const std::string& name, int n) {
  std::ostringstream s;
  s.precision(9);
  s << "LUT_1D_SIZE " << n << "\n";
  for (int i = 0; i < n; ++i) {
    const double v = i / double(n - 1);
    s << 0.1 + 0.8 * v << ' ' << 0.1 + 0.8 * v << ' ' << 0.1 + 0.8 * v << "\n";
  }
  std::ofstream(dir + "/" + name, std::ios::binary) << s.str();
}

#endif

// Camera inputs: their titles, log curves, matrices to ACEScg,
// the white-balance matrix, and the camera makers' view LUTs with their
// process-wide cache.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/cube.h"

namespace mv {

// Encoding of the footage arriving at the effect. Stored as a plain 32-bit
// integer; functions below accept any value and treat unknown ones as stated.
enum CameraInput : int32_t {
  kInputPhotoSRGB = 0,
  kInputRec709 = 1,
  kInputLogC3 = 2,
  kInputLogC4 = 3,
  kInputVenice = 4,
  kInputFX3 = 5,
  kInputFX30 = 6,
  kInputFX6 = 7,
  kInputBMDFilm5 = 8,
  kInputRedLogFilm = 9,
};

// The input's title; "" for values outside 0..9.
const char* cameraInputTitle(int32_t input);
// True for camera log inputs: every value above 1.
bool isLog(int32_t input);

// A camera log curve: code = c * log_base(a * linear + b) + d at and above
// `cut`, a straight line below it. A slope of 0 means the line's slope is
// derived so that both segments meet with the same slope.
struct LogCurve {
  double base, a, b, c, d, cut, slope;
};

inline constexpr LogCurve kLogC3{
    10.0, 5.55555555555556, 0.0522722750251688, 0.247189638318671, 0.385536998692443, 0.0105909904954696, 0.0};
inline constexpr LogCurve kLogC4{
    2.0, 2231.82630906769, 64.0, 0.0647954196341293, -0.295908392682586, -0.0180569961199113, 0.0};
inline constexpr LogCurve kSLog3{10.0,    5.26315789473684, 0.0526315789473684, 0.255620723362659, 0.410557184750733,
                                 0.01125, 6.62194371177582};
inline constexpr LogCurve kBMD5{
    2.718281828459045, 1.0, 0.00549407243225781, 0.0869287606549122, 0.530013339229194, 0.005, 0.0};
inline constexpr LogCurve kRLF{10.0, 0.989202248376723, 0.010797751623277, 0.2932551319648094, 0.6695992179863147, 0.0,
                               0.0};

// The curve of an input (kLogC3 for inputs that are not log, which the
// pipeline ignores).
const LogCurve& logCurveFor(int32_t input);
// The curve the input's view LUT expects its code values in.
const LogCurve& viewLUTLogCurveFor(int32_t input);

// The code value at `cut`, where the two segments meet.
double logBreakpoint(const LogCurve& curve);
// Slope of the straight segment: the stored one, or when that is 0 the
// derivative of the log segment at `cut`.
double logSlope(const LogCurve& curve);
// The eight floats a parameter block carries for a curve, in the block's
// order: base, a, c, d, b, breakpoint, slope, cut (derived in double
// precision, then rounded).
std::array<float, 8> logCurveFloats(const LogCurve& curve);
// Code value to linear and back, in double precision, by the same formulas as
// the pixel pipeline.
double logDecode(const LogCurve& curve, double code);
double logEncode(const LogCurve& curve, double linear);

// 3x3 matrix, row-major.
using Mat3 = std::array<double, 9>;

Mat3 multiply(const Mat3& m, const Mat3& n);
// Inverse by cofactors and determinant.
Mat3 invert(const Mat3& m);

// Camera (or Rec.709) linear to ACEScg. `cine` picks S-Gamut3.Cine over
// S-Gamut3 for the Sony inputs and is ignored otherwise.
Mat3 inputMatrix(int32_t input, bool cine);
// The matrix that takes the camera gamut the view LUT expects to ACEScg:
// S-Gamut3.Cine for every Sony input whatever `cine` says, otherwise the
// input matrix.
Mat3 viewLUTInputMatrix(int32_t input, bool cine);
// ACEScg to the view LUT's camera gamut: the inverse of viewLUTInputMatrix.
Mat3 viewLUTMatrix(int32_t input, bool cine);

// White balance in ACEScg: a Bradford adaptation that takes the white of a
// light of temperature `kelvin` to the 6500 K white.
Mat3 kelvinMatrix(float kelvin);

// The view LUT file name of an input, or "" when it has none.
std::string viewLUTFileFor(int32_t input);

// The input's view LUT, read once per process and cached; nullptr when the
// input has none (error untouched) or its file could not be read (error, when
// given, receives the reader's message). The LUT lives as long as the process.
const ViewLUT* viewLUTFor(int32_t input, std::string* error = nullptr);

// The cache behind viewLUTFor: file name to (LUT, reader's message), failures
// kept like successes, nothing ever removed. viewLUTFor uses one process-wide
// instance; a separate instance starts empty.
struct ViewLUTCache {
  std::mutex mutex;
  std::map<std::string, std::pair<ViewLUT, std::string>> entries;
};

// Looks a file name up in `cache`, reading it on first use from $MV_LUT_DIR
// when set and not empty, otherwise from the bundle's Resources/LUTs folder.
const ViewLUT* lookupViewLUT(ViewLUTCache& cache, const std::string& fileName, std::string* error);

}  // namespace mv

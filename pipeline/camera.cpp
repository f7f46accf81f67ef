/*
 * Maps a camera input number to what the pipeline needs to read its footage: a log curve, a matrix
 * to ACEScg and, where one exists, a view LUT. Unknown numbers fall to a default in each switch,
 * so these lookups do not fail on them. Matrices are built on demand by chaining published gamut
 * matrices through AP0, and white balance is built the same way through XYZ and cone space. View
 * LUTs are the only shared state: they are read from disk on first request and kept behind a mutex
 * in a process-wide cache, which hands out pointers into itself.
 */
#include "pipeline/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/bundle_path.h"

namespace mv {
namespace {

// ACES2065-1 (AP0) to ACEScg (AP1).
constexpr Mat3 kAP0ToAP1{1.4514393161,  -0.2365107469, -0.2149285693, -0.0765537734, 1.1762296998,
                         -0.0996759264, 0.0083161484,  -0.0060324498, 0.9977163014};

// Linear Rec.709 to ACEScg.
constexpr Mat3 kRec709ToAP1{0.613097402379707,    0.3395231461561617,  0.04737945136413251,
                            0.07019372246547674,  0.9163538790326965,  0.013452398501823339,
                            0.020615592870731603, 0.10956977292485796, 0.8698146342044129};

// Camera gamuts to AP0.
constexpr Mat3 kAWG3ToAP0{0.680205505106279,   0.236136601606481,   0.0836578932872398,
                          0.0854149797421404,  1.01747087860704,    -0.102885858349182,
                          0.00205652166929683, -0.0625625003847921, 1.06050597871549};
constexpr Mat3 kAWG4ToAP0{0.750957362824734,     0.144422786709757,     0.104619850465509,
                          0.000821837079380207,  1.007397584885,        -0.00821942196438358,
                          -0.000499952143533471, -0.000854177231436971, 1.00135412937497};
// VENICE has its own pair of S-Gamut3 matrices, separate from the pair the FX cameras share below.
// As in the other camera matrices here, each row sums to 1 up to rounding, so equal red, green and
// blue stay equal.
constexpr Mat3 kVeniceSGamut3CineToAP0{0.674257092126512,    0.220571735923397,  0.10517117195009,
                                       -0.00931360607857167, 1.10595886142466,   -0.0966452553460855,
                                       -0.0382090673002312,  -0.017938376600236, 1.05614744390047};
constexpr Mat3 kVeniceSGamut3ToAP0{0.793329741146434,   0.089078625620677,  0.117591633232888,
                                   0.0155810585252582,  1.03271230692988,   -0.0482933654551394,
                                   -0.0188647477991488, 0.0127694120973433, 1.00609533570181};
constexpr Mat3 kSGamut3CineToAP0{0.638788667185978,    0.272351433711262,   0.0888598991027595,
                                 -0.00391590602528224, 1.0880732308974,     -0.0841573248721177,
                                 -0.0299072021239151,  -0.0264325799101947, 1.05633978203411};
constexpr Mat3 kSGamut3ToAP0{0.75298259539984,     0.143370216235557,   0.103647188364603,
                             0.0217076974414429,   1.01531883550528,    -0.0370265329467195,
                             -0.00941605274963355, 0.00337041785882367, 1.00604563489081};
constexpr Mat3 kBMDWideGamutToAP0{0.647091325580708,   0.242595385134207,   0.110313289285085,
                                  0.0651915997328519,  1.02504756760476,    -0.0902391673376125,
                                  -0.0275570729194699, -0.0805887097177784, 1.10814578263725};

// S-Gamut3.Cine to ACEScg (AP0-to-AP1 times the S-Gamut3.Cine row above):
// every Sony view LUT takes S-Log3 / S-Gamut3.Cine.
constexpr Mat3 kSGamut3CineToAP1{0.9345170522559352,    0.14364168274629452,   -0.07815873510223034,
                                 -0.050526659769072835, 1.2616092116870583,    -0.21108255191798558,
                                 -0.02450301922921896,  -0.030671048068876154, 1.0551740672980954};

// ACEScg to CIE XYZ and back (the published AP1 matrices), and the Bradford
// cone-response matrix.
constexpr Mat3 kAP1ToXYZ{0.6624541811, 0.1340042065,  0.1561876870, 0.2722287168, 0.6740817658,
                         0.0536895174, -0.0055746495, 0.0040607335, 1.0103391003};
// Rounded separately from kAP1ToXYZ, so the product of the two is only nearly the identity.
constexpr Mat3 kXYZToAP1{1.6410233797, -0.3248032942, -0.2364246952, -0.6636628587, 1.6153315917,
                         0.0167563477, 0.0117218943,  -0.0082844420, 0.9883948585};
constexpr Mat3 kBradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};

constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Chromaticity x of a light of temperature t, 2000 K and up.
double kelvinX(double t) {
  // Every temperature from 12000 K up gets this same x, and so the same y from kelvinY; white
  // balance stops changing there.
  if (t >= 12000.0) return 0.27182403049768517;  // the formula's value at 12000 K
  const double t2 = t * t, t3 = t2 * t;
  if (t <= 4000.0) return -266123900.0 / t3 - 234358.9 / t2 + 877.6956 / t + 0.17991;
  return -3025846900.0 / t3 + 2107037.9 / t2 + 222.6347 / t + 0.24039;
}

// Chromaticity y on the same locus.
double kelvinY(double t, double x) {
  // x must be kelvinX(t) for the same t. The y curve has an extra break at 2222 K that x lacks. At
  // 6500 K, x is about 0.3135 and y about 0.3237.
  const double x2 = x * x, x3 = x2 * x;
  if (t <= 2222.0) return -1.1063814 * x3 - 1.3481102 * x2 + 2.18555832 * x - 0.20219683;
  if (t <= 4000.0) return -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
  return 3.081758 * x3 - 5.8733867 * x2 + 3.75112997 * x - 0.37001483;
}

// Bradford cone response of the white of a light of temperature t.
std::array<double, 3> coneResponse(double t) {
  const double x = kelvinX(t), y = kelvinY(t, x);
  // Scaling to Y = 1 leaves only the colour of the light, not its brightness. At 6500 K this gives
  // X of about 0.969 and Z of about 1.121.
  const double X = x / y, Y = 1.0, Z = (1.0 - x - y) / y;
  const Mat3& b = kBradford;
  return {b[0] * X + b[1] * Y + b[2] * Z, b[3] * X + b[4] * Y + b[5] * Z, b[6] * X + b[7] * Y + b[8] * Z};
}

// Created on first use; it lives until the plug-in is unloaded, which a host does
// only after every instance is gone.
ViewLUTCache& processViewLUTCache() {
  static ViewLUTCache cache;
  return cache;
}

}  // namespace

const char* cameraInputTitle(int32_t input) {
  switch (input) {
    case kInputPhotoSRGB:
      return "Photo / sRGB";
    case kInputRec709:
      return "Rec.709 - gamma 2.4";
    case kInputLogC3:
      return "ARRI ALEXA - LogC3 EI 800 / AWG3";
    case kInputLogC4:
      return "ARRI ALEXA - LogC4 / AWG4";
    case kInputVenice:
      return "Sony VENICE - S-Log3";
    case kInputFX3:
      return "Sony FX3 - S-Log3";
    case kInputFX30:
      return "Sony FX30 - S-Log3";
    case kInputFX6:
      return "Sony FX6 - S-Log3";
    case kInputBMDFilm5:
      return "Blackmagic - Film Gen 5 / WG Gen 4/5";
    case kInputRedLogFilm:
      return "RED - Log Film";
    default:
      return "";
  }
}

bool isLog(int32_t input) { return input > 1; }

const LogCurve& logCurveFor(int32_t input) {
  switch (input) {
    case kInputLogC4:
      return kLogC4;
    case kInputVenice:
    case kInputFX3:
    case kInputFX30:
    case kInputFX6:
      return kSLog3;
    case kInputBMDFilm5:
      return kBMD5;
    case kInputRedLogFilm:
      return kRLF;
    default:
      return kLogC3;
  }
}

const LogCurve& viewLUTLogCurveFor(int32_t input) { return logCurveFor(input); }

// Dividing by log(base) turns the natural logarithm into the curve's own base. For kSLog3, a * cut
// + b is about 0.11184, its base-10 logarithm about -0.9514, and the code value about 0.16736.
double logBreakpoint(const LogCurve& k) { return k.c * std::log(k.a * k.cut + k.b) / std::log(k.base) + k.d; }

double logSlope(const LogCurve& k) {
  // A stored slope wins even when it leaves a kink: kSLog3 stores about 6.62, while the derivative
  // of its log segment at cut is about 5.22.
  if (k.slope != 0.0) return k.slope;
  return k.a * k.c / (std::log(k.base) * (k.a * k.cut + k.b));
}

std::array<float, 8> logCurveFloats(const LogCurve& k) {
  return {float(k.base),           float(k.a),         float(k.c),  float(k.d), float(k.b),
          float(logBreakpoint(k)), float(logSlope(k)), float(k.cut)};
}

double logDecode(const LogCurve& k, double code) {
  const double breakpoint = logBreakpoint(k);
  // A code exactly at the breakpoint takes the log branch, matching logEncode, where linear equal
  // to cut does the same. Both tests must agree on that side for the two functions to stay
  // inverses.
  if (code >= breakpoint) return (std::pow(k.base, (code - k.d) / k.c) - k.b) / k.a;
  return (code - breakpoint) / logSlope(k) + k.cut;
}

double logEncode(const LogCurve& k, double linear) {
  // Linear values below cut, negatives included, stay on the line and never reach the logarithm.
  // For kSLog3, linear 0 gives 0.16736 - 0.01125 * 6.62194, about 0.0929.
  if (linear < k.cut) return (linear - k.cut) * logSlope(k) + logBreakpoint(k);
  return k.c * std::log(k.a * linear + k.b) / std::log(k.base) + k.d;
}

// The product m * n, which applied to a column vector performs n first and then m. Chains of calls
// therefore read from right to left.
Mat3 multiply(const Mat3& m, const Mat3& n) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i * 3 + j] = m[i * 3] * n[j] + m[i * 3 + 1] * n[3 + j] + m[i * 3 + 2] * n[6 + j];
  return r;
}

// m must have a non-zero determinant, since nothing here checks before dividing by it. The
// cofactors of the first row, signs included, serve both the determinant and the first column of
// the result.
Mat3 invert(const Mat3& m) {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  const double s = 1.0 / det;
  return {c00 * s, (m[2] * m[7] - m[1] * m[8]) * s, (m[1] * m[5] - m[2] * m[4]) * s,
          c01 * s, (m[0] * m[8] - m[2] * m[6]) * s, (m[2] * m[3] - m[0] * m[5]) * s,
          c02 * s, (m[1] * m[6] - m[0] * m[7]) * s, (m[0] * m[4] - m[1] * m[3]) * s};
}

Mat3 inputMatrix(int32_t input, bool cine) {
  switch (input) {
    case kInputLogC3:
      return multiply(kAP0ToAP1, kAWG3ToAP0);
    case kInputLogC4:
      return multiply(kAP0ToAP1, kAWG4ToAP0);
    case kInputVenice:
      return multiply(kAP0ToAP1, cine ? kVeniceSGamut3CineToAP0 : kVeniceSGamut3ToAP0);
    case kInputFX3:
    case kInputFX30:
    case kInputFX6:
      return multiply(kAP0ToAP1, cine ? kSGamut3CineToAP0 : kSGamut3ToAP0);
    case kInputBMDFilm5:
      return multiply(kAP0ToAP1, kBMDWideGamutToAP0);
    // Photo, Rec.709, RED Log Film and unknown numbers all end here.
    default:
      return kRec709ToAP1;
  }
}

Mat3 viewLUTInputMatrix(int32_t input, bool cine) {
  // The range test relies on the four Sony inputs being numbered consecutively, 4 to 7. An input
  // inserted between them would be treated as Sony.
  if (input >= kInputVenice && input <= kInputFX6) return kSGamut3CineToAP1;
  return inputMatrix(input, cine);
}

Mat3 viewLUTMatrix(int32_t input, bool cine) { return invert(viewLUTInputMatrix(input, cine)); }

Mat3 kelvinMatrix(float kelvin) {
  // NaN would pass through std::max and spread into every element, so a non-finite temperature
  // means no adaptation.
  if (!std::isfinite(kelvin)) return kIdentity;
  const double t = std::max(double(kelvin), 2000.0);
  // Returns the exact identity; the full chain would give only a near-identity because its
  // matrices are rounded.
  if (t == 6500.0) return kIdentity;
  const std::array<double, 3> src = coneResponse(t);
  const std::array<double, 3> ref = coneResponse(6500.0);
  // One gain per cone response, taking the source white to the reference white. For 3200 K the
  // gains are about 0.83, 1.10 and 2.60, which cools a warm light.
  const Mat3 scale{ref[0] / src[0], 0, 0, 0, ref[1] / src[1], 0, 0, 0, ref[2] / src[2]};
  const Mat3 adapt = multiply(invert(kBradford), multiply(scale, kBradford));
  // Read from right to left: ACEScg to XYZ, adaptation, then back to ACEScg.
  return multiply(kXYZToAP1, multiply(adapt, kAP1ToXYZ));
}

// The view LUT file name of an input, or nullptr.
static const char* viewLUTFileName(int32_t input) {
  // The four Sony inputs share one LUT, which is why viewLUTInputMatrix gives them one gamut.
  // Blackmagic is a log input but has no LUT, so being log does not imply a non-null name.
  switch (input) {
    case kInputLogC3:
      return "ARRI_LogC3-to-Gamma24_Rec709_D65-v1_33.cube";
    case kInputLogC4:
      return "ARRI_LogC4-to-Gamma24_Rec709-D65_v1-33.cube";
    case kInputVenice:
    case kInputFX3:
    case kInputFX30:
    case kInputFX6:
      return "SL3SG3Ctos709.cube";
    case kInputRedLogFilm:
      return "Resolve10RLFtoRG3V3FR.cube";
    default:
      return nullptr;
  }
}

std::string viewLUTFileFor(int32_t input) {
  const char* file = viewLUTFileName(input);
  return file ? std::string(file) : std::string();
}

const ViewLUT* lookupViewLUT(ViewLUTCache& cache, const std::string& fileName, std::string* error) {
  // Held through the file read, so threads asking for the same new file wait and it is read once;
  // lookups of other files wait as well.
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.entries.find(fileName);
  if (it == cache.entries.end()) {
    // Consulted only when a file name is not cached yet, so changing the variable later does not
    // affect files already looked up, including those that failed.
    const char* env = std::getenv("MV_LUT_DIR");
    const std::string dir = env && *env ? std::string(env) : bundleContentsDirectory() + "/Resources/LUTs";
    ViewLUT lut;
    lut.name = fileName;
    std::string message;
    if (!parseCube(dir + "/" + fileName, lut, message, true)) {
      // A failed read is kept, as no LUT; its partial rows are not.
      lut.size = 0;
      std::vector<float>().swap(lut.data);
    }
    it = cache.entries.emplace(fileName, std::make_pair(std::move(lut), std::move(message))).first;
  }
  // Size 0 marks a kept failure, and its stored message is given again on each lookup. The
  // returned pointer stays valid after the lock is released, because map entries do not move when
  // others are added and none is removed here.
  if (it->second.first.size != 0) return &it->second.first;
  if (error) *error = it->second.second;
  return nullptr;
}

const ViewLUT* viewLUTFor(int32_t input, std::string* error) {
  const char* file = viewLUTFileName(input);
  if (!file) return nullptr;
  return lookupViewLUT(processViewLUTCache(), file, error);
}

}  // namespace mv

// The perceptual match model: an Oklab lightness tone curve through nine knots plus a
// chroma transfer (three tonal zones, or a 9 x 9 x 9 lattice of Oklab (a, b) offsets),
// mapping display sRGB code values to display sRGB code values. The same type, with an
// identity tone curve, carries the palette look.
//
// Everything here is single-precision scalar code and free of shared state, so every
// function may run on any thread at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace mv {

// Smooth step on the unit interval: x clamped to 0..1 (a NaN counts as 0), then
// x^2 (3 - 2x).
float unitSmoothstep(float x);

// Shadow, midtone and highlight weights of a lightness q normalised to a black and
// white point (not clamped). The three add up to 1.
struct ZoneWeights {
  float shadow;
  float mid;
  float highlight;
};
ZoneWeights zoneWeights(float q);

// Oklab (L, a, b) of a display sRGB code value (r, g, b). The sRGB decode is not
// clamped: values at or below 0.04045, negative ones included, stay on its linear
// segment, and the cube root is real (negative for negative arguments).
std::array<float, 3> lab(const float* rgb);

// The inverse of `lab`: Oklab (L, a, b) to display sRGB code values, not clamped.
std::array<float, 3> labToDisplay(const float* lab);

struct PerceptualMatch {
  // Nodes of the chroma lattice along each axis, and the float count of a lattice
  // (a (da, db) pair per node, red fastest, then green, then blue).
  static constexpr int kLatticeNodes = 9;
  static constexpr std::size_t kLatticeFloats = 2 * 9 * 9 * 9;

  float srcL[9] = {};      // shot lightness at the knots, ascending
  float dstL[9] = {};      // fitted lightness at the knots
  float shadowAB[2] = {};  // zone chroma offsets (zone form)
  float midAB[2] = {};
  float highlightAB[2] = {};
  float shadowChroma = 1.0f;  // zone scales of the colour's own (a, b)
  float midChroma = 1.0f;
  float highlightChroma = 1.0f;
  float refL[9] = {};            // reference lightness at the knots; all zero = absent
  float refAB[2] = {};           // reference's dominant chroma direction; (0, 0) = absent
  float cdepth = 0.0f;           // colour-depth push, 0..1
  float dmute = 0.0f;            // chroma mute on darkening, 0..1
  std::vector<float> abLattice;  // empty, or kLatticeFloats (da, db) offsets

  // True when every field of the two models holds the same bits.
  bool sameBits(const PerceptualMatch& other) const;

  // True when the chroma transfer is the lattice form.
  bool hasLattice() const { return abLattice.size() == kLatticeFloats; }
  // True when the tone range is wide enough for the model to act (srcL[8] - srcL[0]
  // above 0.04).
  bool usable() const;
  // The tone curve's lightness for L, before the fade at the range's ends: the
  // segment that holds L, interpolated; L itself when no segment does.
  float curve(float L) const;

  // Maps one display code value. Colours whose lightness is not strictly between
  // srcL[0] and srcL[8], and every colour of an unusable model, come back unchanged
  // (not clamped); any other result is clamped to 0..1.
  std::array<float, 3> apply(const std::array<float, 3>& c) const;

  // The palette look: identity tone curve, zone offsets from the Oklab (a, b) of the
  // shadow, midtone and highlight colours (rgb[0..2], rgb[3..5], rgb[6..8]).
  static PerceptualMatch palette(const float* rgb);

  // Control adjustments; each returns an adjusted copy, lattice included.
  PerceptualMatch withLuminance(float x) const;  // blend the tone curve toward identity
  PerceptualMatch withDepth(float x) const;      // pull the curve toward the reference
  PerceptualMatch withRecover(float x) const;    // keep the level, drop the contrast change

  // The match profile text ("mvpm1", or "mvpm2" with the lattice), written and read in
  // the classic "C" locale whatever the process locale.
  std::string serialize() const;
  // Fills `out` and returns true when the text holds a valid profile; otherwise
  // returns false and leaves `out` untouched. Never throws.
  static bool parse(const std::string& text, PerceptualMatch& out) noexcept;
};

}  // namespace mv

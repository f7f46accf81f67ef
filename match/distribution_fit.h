// Distribution Match: moves the cloud of the frame's Oklab colours onto the reference's
// three-dimensional colour distribution by sliced optimal transport (one-dimensional
// quantile matching along random orthonormal directions, 24 rounds), bounds how far
// each colour's chroma moved, and regresses those chroma shifts onto the 9 x 9 x 9
// chroma lattice of a match. Lightness is left to the tone curve fitted before.
#ifndef MV_DISTRIBUTION_FIT_H
#define MV_DISTRIBUTION_FIT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/perceptual_match.h"
#include "match/method_fit.h"

namespace mv {

// The transport's random generator starts from this state in every fit, so a fit is
// repeatable. Its arithmetic is 32-bit unsigned (wrap-around) and single precision, so
// the directions, and with them the lattice, are the same on every platform.
constexpr uint32_t kTransportSeed = 20261119u;

// One Gaussian candidate vector (Box-Muller from five hashes of the state); advances
// the state once.
std::array<float, 3> gaussianCandidate(uint32_t& state);

// Three orthonormal directions from Gram-Schmidt on Gaussian candidates; a candidate
// left shorter than 0.001 after the reduction is drawn again.
std::array<std::array<float, 3>, 3> orthonormalBasis(uint32_t& state);

// The bounded chroma shift of a colour of chroma (a, b) that the transport moved to
// chroma (ta, tb): hue turns limited from a half turn (chroma up to 0.02) to about 15
// degrees (chroma 0.08 and above), chroma kept within 0.8 x .. its own + 0.1, near
// neutral colours unbounded, and the shift no longer than 0.12.
std::array<float, 2> transportShift(float a, float b, float ta, float tb);

// Where frame rank r of n reads the m ascending reference projections: the target is
// q[j0] + f (q[j1] - q[j0]) at position ((r + 0.5) / n) m - 0.5, so the frame takes the
// reference's distribution, interpolated between ranks when n and m differ.
struct ReferenceRank {
  std::size_t j0, j1;
  float f;
};
ReferenceRank referenceRank(std::size_t r, std::size_t n, std::size_t m);

// Fills match.abLattice (1458 floats) from the base fit's Oklab samples of the frame
// and of the reference; the model's tone curve maps the frame's lightness first. Fewer
// than 64 samples in either list leaves an all-zero lattice. Samples are finite.
void fitDistribution(const std::vector<std::array<float, 3>>& frameSamples,
                     const std::vector<std::array<float, 3>>& referenceSamples, PerceptualMatch& match);

// Distribution Match as a method: an all-zero lattice, then fitDistribution on the
// inputs' samples.
void fitDistributionMethod(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif

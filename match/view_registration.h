// Registration of two views of one scene: where each point of the shot lies in the
// reference when the two were taken from other positions, at other angles or zooms,
// by other cameras, and under other looks.
//
// 1. Features: Harris corners (Harris and Stephens 1988) on a half-octave pyramid of
//    the luma, each with its dominant gradient orientation and a SIFT-style
//    descriptor (Lowe 2004): 4 x 4 cells of 8-bin gradient-orientation histograms,
//    normalised and clipped, so a grade's change of contrast or colour barely moves it.
// 2. Matching: nearest neighbours both ways with Lowe's ratio test.
// 3. One global model: a homography fitted by RANSAC (Fischler and Bolles 1981) on
//    normalised coordinates (Hartley 1997), its consensus refitted by least squares.
// 4. Other depths: sequential RANSAC on the matches left over finds the models of other
//    planes of the scene (near things against far ones).
// 5. Local refinement: block matching by zero-mean normalised cross-correlation around
//    each model's prediction, coarse to fine, with a forward-backward consistency check,
//    so that parallax and small model errors are followed and occlusions drop out.
#ifndef MV_MATCH_VIEW_REGISTRATION_H
#define MV_MATCH_VIEW_REGISTRATION_H

#include <array>
#include <cstddef>
#include <vector>

#include "core/analysis_image.h"

namespace mv {

// A planar projective map: (x, y) -> (h0 x + h1 y + h2, h3 x + h4 y + h5) / (h6 x + h7 y + h8).
struct Homography {
  std::array<double, 9> h{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 2> map(double x, double y) const;
  // True where the map's denominator is positive: (x, y) lands in front of the camera.
  bool inFront(double x, double y) const { return h[6] * x + h[7] * y + h[8] > 0; }
  // Square root of the area scale at (x, y): how many output pixels one input pixel spans.
  double scaleAt(double x, double y) const;
};

// What registration found. Coordinates are analysis pixels of each image, (0, 0) at the
// top-left corner of the top-left pixel.
struct ViewRegistration {
  bool found = false;  // enough feature matches agree on one model: one scene
  Homography shotToReference;
  int matches = 0;       // feature matches that passed the ratio test both ways
  int inliers = 0;       // of those, the ones the homography explains
  float overlap = 0.0f;  // share of the shot whose point the model places inside the reference
  // Models of other depths (parallax): matches the first model leaves unexplained that
  // agree on one of these. The local refinement seeds each block from whichever model
  // fits it best.
  std::vector<Homography> layers;
};

// A corner feature of a picture: where it is (finest pyramid level's pixels, centres at
// +0.5), the level it was found on, and its descriptor.
constexpr int kDescriptorSize = 128;
struct Feature {
  float x, y;
  int level;
  std::array<float, kDescriptorSize> d;
};

// The features of one picture and the pyramid's finest size. Finding them is the larger
// part of registering a picture, and needs only that picture: a caller may find the
// shot's while the reference is still being read.
struct ViewFeatures {
  double scale = 1;  // finest-level pixels per analysis pixel
  int w = 0, h = 0;  // finest level
  std::vector<Feature> features;
};
ViewFeatures viewFeatures(const AnalysisImage& image);

// One scene when at least kRegistrationInliers matches, and at least
// kRegistrationInlierShare of all matches, agree on a plausible homography (no fold,
// zoom within 0.25 to 4) that places at least kRegistrationOverlap of the shot inside
// the reference. Empty or tiny images are never registered.
constexpr int kRegistrationInliers = 14;
constexpr float kRegistrationInlierShare = 0.2f;
constexpr float kRegistrationOverlap = 0.08f;
constexpr int kLayerModels = 3, kLayerInliers = 8;
// shotFeatures (may be null) are viewFeatures(shot), when the caller has them.
ViewRegistration registerViews(const AnalysisImage& shot, const AnalysisImage& reference,
                               const ViewFeatures* shotFeatures = nullptr);

// A small RGB picture resampled from an analysis image, 3 floats a pixel, top row first.
struct Plane {
  int w = 0, h = 0;
  std::vector<float> rgb;
};

// Averages the analysis pixels whose cells fall in each of w x h cells (at least one
// pixel a cell, so enlarging repeats pixels). Non-finite channels count as 0.
Plane resample(const AnalysisImage& image, int w, int h);
Plane resample(const Plane& image, int w, int h);

// Matched colours of the two views after local refinement: the shot resampled to
// `side` pixels on its long side, and for each of its pixels the reference's colour at
// the same point of the scene (resampled to cover the same part of the scene), with a
// weight: 0 where the point is outside the reference, occluded, or fails the
// forward-backward check; lower on edges and where the correlation is weak.
struct MatchedViews {
  Plane shot, reference;      // the same size; reference: the colours at the shot's points where weight > 0
  std::vector<float> weight;  // one a pixel
  float matchedShare = 0.0f;  // share of the shot's pixels with a weight above 0
};
MatchedViews matchViews(const AnalysisImage& shot, const AnalysisImage& reference, const ViewRegistration& r, int side);

}  // namespace mv

#endif

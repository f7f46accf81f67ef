#include "pipeline/builder.h"

#include <algorithm>
#include <cmath>

#include "pipeline/mv_kernel.h"

namespace mv {
namespace {

const float kAP1To709[9] = {1.70505095f,  -0.621792138f, -0.0832588747f, -0.130256414f, 1.14080477f,
                            -0.0105483187f, -0.0240033567f, -0.128968969f, 1.15297234f};
const float k709ToAP1[9] = {0.613097429f, 0.339523137f, 0.0473794527f, 0.0701937228f, 0.916353881f,
                            0.0134523986f, 0.0206155926f, 0.109569773f, 0.869814634f};

// Rec.709 primaries to ACEScg, in double precision, for the display-encoded inputs.
const double kRec709ToAP1[9] = {0.613097402379707,    0.3395231461561617,  0.04737945136413251,
                                0.07019372246547674,  0.9163538790326965,  0.013452398501823339,
                                0.020615592870731603, 0.10956977292485796, 0.8698146342044129};

template <size_t N>
void put(std::vector<float>& b, int slot, const float (&v)[N]) {
  std::copy(v, v + N, b.begin() + slot);
}
void putD(std::vector<float>& b, int slot, const double* v, int n) {
  for (int i = 0; i < n; ++i) b[slot + i] = static_cast<float>(v[i]);
}
float flag(bool v) { return v ? 1.0f : 0.0f; }

}  // namespace

void buildParams(const Settings& s, int width, int height, CubeCache& cache, std::vector<float>& block) {
  (void)cache;
  block.assign(MV_DATA_FLOATS, 0.0f);
  std::vector<float>& b = block;

  // Input decode.
  b[MV_P_INPUT_MODE] = s.input > 1 ? 2.0f : (s.input == 1 ? 1.0f : 0.0f);
  putD(b, MV_P_IN_MAT, kRec709ToAP1, 9);

  // The MV shoulder is for scene-referred (Log) inputs, unless the view is "clip".
  const bool tone = !(s.input < 2 || s.view == 2);
  b[MV_P_TONE] = flag(tone);
  b[MV_P_VIEW_TONE] = flag(tone);

  put(b, MV_P_AP1_TO_709, kAP1To709);
  put(b, MV_P_709_TO_AP1, k709ToAP1);

  b[MV_P_FRAME_W] = width < 2 ? 1.0f : static_cast<float>(width);
  b[MV_P_FRAME_H] = height < 2 ? 1.0f : static_cast<float>(height);
  b[MV_P_OUT_709] = flag(s.outputRec709);
  b[MV_P_TOTAL_FLOATS] = static_cast<float>(MV_DATA_FLOATS);
}

}  // namespace mv

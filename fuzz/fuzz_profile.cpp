// libFuzzer target for the match profile reader. Beyond "no crash, no hang, no escaping
// exception" it checks the reader's contract:
//   - a rejected text leaves the output model exactly as it was;
//   - an accepted model writes a text that reads back, and writes the same text again;
//   - the model and its adjusted copies map colours into 0..1 (or leave them as given).
#include "core/perceptual_match.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool sameFloats(const float* x, const float* y, std::size_t n) {
  return n == 0 || std::memcmp(x, y, n * sizeof(float)) == 0;
}

bool sameBits(const mv::PerceptualMatch& x, const mv::PerceptualMatch& y) {
  return sameFloats(x.srcL, y.srcL, 9) && sameFloats(x.dstL, y.dstL, 9) && sameFloats(x.shadowAB, y.shadowAB, 2) &&
         sameFloats(x.midAB, y.midAB, 2) && sameFloats(x.highlightAB, y.highlightAB, 2) &&
         sameFloats(&x.shadowChroma, &y.shadowChroma, 1) && sameFloats(&x.midChroma, &y.midChroma, 1) &&
         sameFloats(&x.highlightChroma, &y.highlightChroma, 1) && sameFloats(x.refL, y.refL, 9) &&
         sameFloats(x.refAB, y.refAB, 2) && sameFloats(&x.cdepth, &y.cdepth, 1) && sameFloats(&x.dmute, &y.dmute, 1) &&
         x.abLattice.size() == y.abLattice.size() &&
         sameFloats(x.abLattice.data(), y.abLattice.data(), x.abLattice.size());
}

mv::PerceptualMatch sentinel() {
  mv::PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = -1.0f - static_cast<float>(i);
    m.refL[i] = 7.0f;
  }
  m.dmute = 3.0f;
  m.abLattice.assign(5, 0.25f);
  return m;
}

void checkColours(const mv::PerceptualMatch& m) {
  static const float kValues[] = {0.0f, 0.13f, 0.5f, 0.87f, 1.0f};
  for (float r : kValues)
    for (float g : kValues)
      for (float b : {0.07f, 0.62f}) {
        const std::array<float, 3> c = {r, g, b};
        const std::array<float, 3> out = m.apply(c);
        for (float v : out)
          if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
      }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mv::PerceptualMatch original = sentinel();
  mv::PerceptualMatch model = original;
  if (!mv::PerceptualMatch::parse(text, model)) {
    if (!sameBits(model, original)) __builtin_trap();
    return 0;
  }

  const std::string written = model.serialize();
  mv::PerceptualMatch reread = original;
  if (!mv::PerceptualMatch::parse(written, reread)) __builtin_trap();
  if (reread.serialize() != written) __builtin_trap();

  checkColours(model);
  mv::PerceptualMatch adjusted = model.withLuminance(0.5f).withDepth(0.7f);
  adjusted.cdepth = 0.8f;
  checkColours(adjusted.withRecover(0.6f));
  return 0;
}

#include "pipeline/float_maths.h"

#include <cmath>
#include <cstring>
#include <random>

namespace mv {

namespace {

float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

FloatMathsChecks makeChecks() {
  FloatMathsChecks c;
  // Every 2^21st bit pattern: each binade of both signs, zeros, subnormals,
  // infinities and NaNs.
  for (uint64_t u = 0; u <= 0xffffffffu; u += 1u << 21) c.unary.push_back(fromBits(static_cast<uint32_t>(u)));
  for (uint32_t u : {0x00000001u, 0x007fffffu, 0x00800000u, 0x3f800000u, 0x7f7fffffu, 0x7f800000u, 0xff800000u,
                     0x7fc00000u, 0x7fa00000u, 0x80000000u, 0x80000001u})
    c.unary.push_back(fromBits(u));
  // The arguments of the two builds' differing expf values, and the ends of its
  // ranges.
  for (float x : {0x1.04845ep+5f, -0x1.f8cbb2p+5f, glibc_float::kExpOverflow, glibc_float::kExpUnderflow,
                  glibc_float::kExpLeastSubnormal, 0x1.62e430p6f, -0x1.9fe36ap6f, -0x1.9d1da0p6f})
    c.unary.push_back(x);
  // Where the renders take their logarithms and exponentials: scene and display
  // values, and the gate's falloff.
  std::mt19937 rng(20240611u);
  std::uniform_real_distribution<float> display(0.0f, 1.0f), scene(0.0f, 64.0f), falloff(-104.0f, 0.0f);
  for (int i = 0; i < 512; ++i) {
    c.unary.push_back(display(rng));
    c.unary.push_back(scene(rng));
    c.unary.push_back(falloff(rng));
  }

  // powf: the arguments of the two builds' differing 2.4th powers, and the limits of
  // y log2 x.
  c.pow = {{0x1.288bdcp-8f, 2.4f}, {0x1.213a4cp-5f, 2.4f}, {2.0f, 127.99999f}, {2.0f, 128.0f},     {2.0f, -149.0f},
           {2.0f, -149.5f},        {2.0f, -150.0f},        {2.0f, -150.5f},    {0x1p-149f, 1.0f},  {0x1p-149f, -0.5f},
           {0.0f, 2.4f},           {0.0f, -2.4f},          {HUGE_VALF, 0.5f},  {HUGE_VALF, -0.5f}, {1.0f, 0.0f},
           {-1.0f, 3.0f},          {-2.0f, 0.5f},          {-0.0f, 3.0f},      {1.0f, NAN},        {NAN, 0.0f}};
  // The pipeline's exponents over display and scene values, and random pairs.
  const float exponents[] = {2.4f, 1.0f / 2.4f, 1.0f / 3.0f, 0.5f, 2.0f, 8.0f, 1.0f / 8.0f, 100.0f, 0.01f};
  std::uniform_real_distribution<float> anyExponent(-10.0f, 10.0f);
  for (int i = 0; i < 256; ++i) {
    for (float e : exponents) c.pow.push_back({i % 2 ? display(rng) : scene(rng), e});
    c.pow.push_back({scene(rng), anyExponent(rng)});
  }
  return c;
}

}  // namespace

const FloatMathsChecks& floatMathsChecks() {
  static const FloatMathsChecks checks = makeChecks();
  return checks;
}

bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

}  // namespace mv

// Small dense linear systems for the fits.
#ifndef MV_MATCH_LINEAR_SOLVE_H
#define MV_MATCH_LINEAR_SOLVE_H

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace mv {

// Solves a x = b (N unknowns) by Gaussian elimination with partial pivoting. False, with
// x unchanged, when a pivot vanishes.
template <std::size_t N>
bool solveLinear(std::array<std::array<double, N>, N> a, std::array<double, N> b, std::array<double, N>& x) {
  for (std::size_t c = 0; c < N; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < N; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) < 1e-14) return false;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    for (std::size_t r = c + 1; r < N; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < N; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = N; c-- > 0;) {
    double v = b[c];
    for (std::size_t k = c + 1; k < N; ++k) v -= a[c][k] * x[k];
    x[c] = v / a[c][c];
  }
  return true;
}

}  // namespace mv

#endif

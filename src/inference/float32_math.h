#pragma once
// Single-precision arithmetic in the exact form of the numeric library the
// recognisers' models were validated with, so softmax probabilities (and
// with them confidences and ties) come out bit for bit the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/errors.h"

namespace zantrel {

// Float32 sum in the pairwise order that library uses for reductions.
inline float pairwise_sum(const float* a, std::size_t n) {
  if (n < 8) {
    float res = 0.0f;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Single-precision exp as that library computes it on current x86-64
// processors: Cody-Waite range reduction x = k ln2 + r, exp(r) as a 5/2
// rational minimax polynomial with fused multiply-adds, scaling by 2^k.
// (The C library's expf differs from it by up to 2 units in the last place
// for many inputs.)
inline float exp_f32(float x) {
  if (std::isnan(x)) return x;
  if (x > 88.72283935546875f) return std::numeric_limits<float>::infinity();
  if (x < -103.97208404541015625f) return 0.0f;
  constexpr float log2e = 1.442695040888963407359924681001892137f;
  constexpr float ln2_hi = 0x1.62e400p-1f, ln2_lo = 0x1.7f7d1cp-20f;
  constexpr float p0 = 9.999999999980870924916e-01f, p1 = 7.257664613233124478488e-01f,
                  p2 = 2.473615434895520810817e-01f, p3 = 5.114512081637298353406e-02f,
                  p4 = 6.757896990527504603057e-03f, p5 = 5.082762527590693718096e-04f;
  constexpr float q0 = 1.0f, q1 = -2.742335390411667452936e-01f, q2 = 2.159509375685829852307e-02f;
  const float k = std::nearbyint(x * log2e);
  float r = std::fma(k, -ln2_hi, x);
  r = std::fma(k, -ln2_lo, r);
  float num = std::fma(p5, r, p4);
  num = std::fma(num, r, p3);
  num = std::fma(num, r, p2);
  num = std::fma(num, r, p1);
  num = std::fma(num, r, p0);
  float den = std::fma(q2, r, q1);
  den = std::fma(den, r, q0);
  return std::ldexp(num / den, static_cast<int>(k));
}

// Softmax of n scores in float32: subtract the maximum (a NaN anywhere makes
// it NaN), exponentiate, divide by the pairwise sum. n must be at least 1.
inline void softmax_f32(const float* row, std::size_t n, float* out) {
  float top = row[0];
  for (std::size_t j = 0; j < n && !std::isnan(top); ++j)
    if (std::isnan(row[j]) || row[j] > top) top = row[j];
  for (std::size_t j = 0; j < n; ++j) out[j] = exp_f32(row[j] - top);
  const float total = pairwise_sum(out, n);
  for (std::size_t j = 0; j < n; ++j) out[j] = out[j] / total;
}

// The same for a whole row, as a new vector; ValueError for an empty row.
inline std::vector<float> softmax_f32(std::span<const float> row) {
  if (row.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  std::vector<float> out(row.size());
  softmax_f32(row.data(), row.size(), out.data());
  return out;
}

// Position of the largest of n values, the lowest position among equals; a
// NaN counts as the largest.
inline int64_t argmax_f32(const float* v, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) return i;
    if (v[i] > v[best]) best = i;
  }
  return best;
}

}  // namespace zantrel

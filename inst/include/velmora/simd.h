// Kernels for x86-64 processors with AVX2 and FMA, chosen at run time.
//
// R compiles packages for the baseline of their architecture: on x86-64,
// SSE2, two doubles per instruction and no fused multiply-add. The small
// products of eigenbases (products.h), which the Hessian products of the
// means are made of, run about twice as fast with four doubles per
// instruction and fused multiply-adds; the triangular solves of whitening
// (kernels.h), the Householder reduction to tridiagonal form and the plane
// rotations that the symmetric QR iteration applies to its eigenvectors
// (symmetric_eigen.h) gain too. The functions below are compiled for those
// instructions alone (a target attribute, not a flag for the whole
// package) and called only where the processor reports them; elsewhere,
// with other compilers and on other architectures, the portable code runs.
// A program that includes these headers with VELMORA_PORTABLE_ONLY defined
// compiles the portable code alone.
//
//   wide_kernels()                  whether they run: the processor has
//                                   AVX2 and FMA, they are compiled, and
//                                   they have not been switched off
//   set_wide_kernels(on)            switches them off (or on again), to
//                                   compare them with the portable code
//   avx2_product<K, Add, Transposed, Lower>(a, b, c)
//                                   c (+)= a op(b), K x K column-major, K
//                                   a multiple of 4 up to 16; with Lower,
//                                   only the 4 x 4 blocks of c on and below
//                                   the diagonal
//   avx2_mirror_lower<K>(c)         the blocks of c above the diagonal set
//                                   to the transposes of those below
//   avx2_solve_right<K>(l, x)       x <- x L^-T, L the lower triangle of l
//   avx2_transpose<K>(a, out)       out = a^T
//   avx2_rotate(u, v, n, c, s)      (u, v) <- (c u - s v, s u + c v)
//   avx2_reflect_block, avx2_reflect_columns, avx2_reflect_right
//                                   the loops of the Householder reduction
//
// A fused multiply-add rounds once where the portable code rounds twice:
// results differ in their last bits between processors, never between the
// threads of one machine.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_SIMD_H
#define VELMORA_SIMD_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VELMORA_PORTABLE_ONLY)
#define VELMORA_HAVE_AVX2_KERNELS 1
#include <immintrin.h>
#endif

namespace velmora {
namespace detail {

#ifdef VELMORA_HAVE_AVX2_KERNELS

// The processor's answer, asked once. (libgcc's check includes the
// operating system's support for the 256-bit registers.)
inline bool avx2_in_processor() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return available;
}

#define VELMORA_AVX2 __attribute__((target("avx2,fma")))

// Entry (k, j) of op(b), K x K column-major.
template <int K, bool Transposed>
inline const double* avx2_entry(const double* b, int k, int j) {
  return Transposed ? b + k * K + j : b + j * K + k;
}

// Rows [r0, r0 + 8) and columns [j0, j0 + 4) of c (+)= a op(b), K x K
// column-major: the block's 32 entries stay in eight registers while the
// columns of a are multiplied in, two loads of a and four broadcasts of b
// for eight fused multiply-adds.
template <int K, bool Add, bool Transposed>
VELMORA_AVX2 __attribute__((always_inline)) inline void avx2_block8(
    const double* a, const double* b, double* c, int r0, int j0) {
  double* c0 = c + j0 * K + r0;
  __m256d x0 = _mm256_setzero_pd(), y0 = x0, x1 = x0, y1 = x0, x2 = x0, y2 = x0,
          x3 = x0, y3 = x0;
  if (Add) {
    x0 = _mm256_loadu_pd(c0), y0 = _mm256_loadu_pd(c0 + 4);
    x1 = _mm256_loadu_pd(c0 + K), y1 = _mm256_loadu_pd(c0 + K + 4);
    x2 = _mm256_loadu_pd(c0 + 2 * K), y2 = _mm256_loadu_pd(c0 + 2 * K + 4);
    x3 = _mm256_loadu_pd(c0 + 3 * K), y3 = _mm256_loadu_pd(c0 + 3 * K + 4);
  }
  for (int k = 0; k < K; ++k) {
    const __m256d lo = _mm256_loadu_pd(a + k * K + r0);
    const __m256d hi = _mm256_loadu_pd(a + k * K + r0 + 4);
    __m256d s = _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0));
    x0 = _mm256_fmadd_pd(lo, s, x0), y0 = _mm256_fmadd_pd(hi, s, y0);
    s = _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0 + 1));
    x1 = _mm256_fmadd_pd(lo, s, x1), y1 = _mm256_fmadd_pd(hi, s, y1);
    s = _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0 + 2));
    x2 = _mm256_fmadd_pd(lo, s, x2), y2 = _mm256_fmadd_pd(hi, s, y2);
    s = _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0 + 3));
    x3 = _mm256_fmadd_pd(lo, s, x3), y3 = _mm256_fmadd_pd(hi, s, y3);
  }
  _mm256_storeu_pd(c0, x0), _mm256_storeu_pd(c0 + 4, y0);
  _mm256_storeu_pd(c0 + K, x1), _mm256_storeu_pd(c0 + K + 4, y1);
  _mm256_storeu_pd(c0 + 2 * K, x2), _mm256_storeu_pd(c0 + 2 * K + 4, y2);
  _mm256_storeu_pd(c0 + 3 * K, x3), _mm256_storeu_pd(c0 + 3 * K + 4, y3);
}

// The same for rows [r0, r0 + 4).
template <int K, bool Add, bool Transposed>
VELMORA_AVX2 __attribute__((always_inline)) inline void avx2_block4(
    const double* a, const double* b, double* c, int r0, int j0) {
  double* c0 = c + j0 * K + r0;
  __m256d x0 = _mm256_setzero_pd(), x1 = x0, x2 = x0, x3 = x0;
  if (Add) {
    x0 = _mm256_loadu_pd(c0), x1 = _mm256_loadu_pd(c0 + K);
    x2 = _mm256_loadu_pd(c0 + 2 * K), x3 = _mm256_loadu_pd(c0 + 3 * K);
  }
  for (int k = 0; k < K; ++k) {
    const __m256d column = _mm256_loadu_pd(a + k * K + r0);
    x0 = _mm256_fmadd_pd(
        column, _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0)), x0);
    x1 = _mm256_fmadd_pd(
        column, _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0 + 1)),
        x1);
    x2 = _mm256_fmadd_pd(
        column, _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0 + 2)),
        x2);
    x3 = _mm256_fmadd_pd(
        column, _mm256_broadcast_sd(avx2_entry<K, Transposed>(b, k, j0 + 3)),
        x3);
  }
  _mm256_storeu_pd(c0, x0), _mm256_storeu_pd(c0 + K, x1);
  _mm256_storeu_pd(c0 + 2 * K, x2), _mm256_storeu_pd(c0 + 3 * K, x3);
}

template <int K, bool Add, bool Transposed, bool Lower = false>
VELMORA_AVX2 __attribute__((noinline)) void avx2_product(const double* a,
                                                         const double* b,
                                                         double* c) {
  static_assert(K % 4 == 0 && K <= 16, "orders 4, 8, 12 and 16");
  for (int j0 = 0; j0 < K; j0 += 4) {
    int r0 = Lower ? j0 : 0;
    for (; r0 + 8 <= K; r0 += 8)
      avx2_block8<K, Add, Transposed>(a, b, c, r0, j0);
    if (r0 < K)
      avx2_block4<K, Add, Transposed>(a, b, c, r0, j0);
  }
}

// x <- x L^-T for the lower triangle of l, K x K column-major (K a multiple
// of 4 up to 16): column j of the result is column j of x less L(j, k)
// times the columns k < j already found, divided by L(j, j), with the
// column in registers throughout.
template <int K>
VELMORA_AVX2 __attribute__((noinline)) void avx2_solve_right(const double* l,
                                                             double* x) {
  static_assert(K % 4 == 0 && K <= 16, "orders 4, 8, 12 and 16");
  for (int j = 0; j < K; ++j) {
    double* xj = x + j * K;
    __m256d a0 = _mm256_loadu_pd(xj);
    __m256d a1 = K > 4 ? _mm256_loadu_pd(xj + 4) : a0;
    __m256d a2 = K > 8 ? _mm256_loadu_pd(xj + 8) : a0;
    __m256d a3 = K > 12 ? _mm256_loadu_pd(xj + 12) : a0;
    for (int k = 0; k < j; ++k) {
      const __m256d f = _mm256_broadcast_sd(l + k * K + j);
      const double* xk = x + k * K;
      a0 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(xk), a0);
      if (K > 4)
        a1 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(xk + 4), a1);
      if (K > 8)
        a2 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(xk + 8), a2);
      if (K > 12)
        a3 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(xk + 12), a3);
    }
    const __m256d d = _mm256_broadcast_sd(l + j * K + j);
    _mm256_storeu_pd(xj, _mm256_div_pd(a0, d));
    if (K > 4)
      _mm256_storeu_pd(xj + 4, _mm256_div_pd(a1, d));
    if (K > 8)
      _mm256_storeu_pd(xj + 8, _mm256_div_pd(a2, d));
    if (K > 12)
      _mm256_storeu_pd(xj + 12, _mm256_div_pd(a3, d));
  }
}

// y += f x and x . y over n entries: four at a time, then the rest.
VELMORA_AVX2 __attribute__((always_inline)) inline void avx2_axpy(
    double f, const double* x, double* y, int n) {
  const __m256d ff = _mm256_set1_pd(f);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(y + i, _mm256_fmadd_pd(ff, _mm256_loadu_pd(x + i),
                                            _mm256_loadu_pd(y + i)));
  }
  for (; i < n; ++i)
    y[i] += f * x[i];
}

VELMORA_AVX2 __attribute__((always_inline)) inline double avx2_dot(
    const double* x, const double* y, int n) {
  __m256d sum = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4)
    sum = _mm256_fmadd_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), sum);
  const __m128d half =
      _mm_add_pd(_mm256_castpd256_pd128(sum), _mm256_extractf128_pd(sum, 1));
  double total = _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
  for (; i < n; ++i)
    total += x[i] * y[i];
  return total;
}

// One step of the Householder reduction (symmetric_eigen.h) on the m x m
// trailing block (column stride n) and the reflection (v, t):
// w = t A v - (t^2 / 2)(v^T A v) v, then A <- A - v w^T - w v^T.
VELMORA_AVX2 __attribute__((noinline)) inline void avx2_reflect_block(
    double* block, int n, int m, const double* v, double t, double* w) {
  for (int i = 0; i < m; ++i)
    w[i] = 0.0;
  for (int j = 0; j < m; ++j)
    avx2_axpy(t * v[j], block + j * n, w, m);
  avx2_axpy(-0.5 * t * avx2_dot(w, v, m), v, w, m);
  for (int j = 0; j < m; ++j) {
    double* column = block + j * n;
    avx2_axpy(-v[j], w, column, m);
    avx2_axpy(-w[j], v, column, m);
  }
}

// Columns [first, n) of q, rows [row, row + m), reflected: each column c
// becomes c - (tau v . c) v.
VELMORA_AVX2 __attribute__((noinline)) inline void avx2_reflect_columns(
    double* q, int n, int first, int row, int m, const double* v, double tau) {
  for (int j = first; j < n; ++j) {
    double* column = q + j * n + row;
    avx2_axpy(-tau * avx2_dot(v, column, m), v, column, m);
  }
}

// Columns [first, first + m) of the n x n matrix x reflected on the right:
// X <- X - tau (X v) v^T, with X v into xv.
VELMORA_AVX2 __attribute__((noinline)) inline void avx2_reflect_right(
    double* x, int n, int first, int m, const double* v, double tau,
    double* xv) {
  for (int i = 0; i < n; ++i)
    xv[i] = 0.0;
  for (int j = 0; j < m; ++j)
    avx2_axpy(v[j], x + (first + j) * n, xv, n);
  for (int i = 0; i < n; ++i)
    xv[i] *= tau;
  for (int j = 0; j < m; ++j)
    avx2_axpy(-v[j], xv, x + (first + j) * n, n);
}

// The 4 x 4 block of K x K column-major matrices at from, transposed into
// the block at to (columns j .. j + 3 and rows i .. i + 3 become columns
// i .. i + 3 and rows j .. j + 3), in registers.
template <int K>
VELMORA_AVX2 __attribute__((always_inline)) inline void avx2_turn_block(
    const double* from, double* to) {
  const __m256d c0 = _mm256_loadu_pd(from);
  const __m256d c1 = _mm256_loadu_pd(from + K);
  const __m256d c2 = _mm256_loadu_pd(from + 2 * K);
  const __m256d c3 = _mm256_loadu_pd(from + 3 * K);
  const __m256d t0 = _mm256_unpacklo_pd(c0, c1);
  const __m256d t1 = _mm256_unpackhi_pd(c0, c1);
  const __m256d t2 = _mm256_unpacklo_pd(c2, c3);
  const __m256d t3 = _mm256_unpackhi_pd(c2, c3);
  _mm256_storeu_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(to + K, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(to + 2 * K, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(to + 3 * K, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// out = a^T for K x K column-major a (K a multiple of 4 up to 16), by
// blocks of 4 x 4 turned in registers.
template <int K>
VELMORA_AVX2 __attribute__((noinline)) void avx2_transpose(const double* a,
                                                           double* out) {
  static_assert(K % 4 == 0 && K <= 16, "orders 4, 8, 12 and 16");
  for (int j = 0; j < K; j += 4) {
    for (int i = 0; i < K; i += 4)
      avx2_turn_block<K>(a + j * K + i, out + i * K + j);
  }
}

// The blocks above the diagonal of K x K column-major c set to the
// transposes of those below it (the diagonal blocks are left as they are).
template <int K>
VELMORA_AVX2 __attribute__((noinline)) void avx2_mirror_lower(double* c) {
  static_assert(K % 4 == 0 && K <= 16, "orders 4, 8, 12 and 16");
  for (int j = 0; j < K; j += 4) {
    for (int i = j + 4; i < K; i += 4)
      avx2_turn_block<K>(c + j * K + i, c + i * K + j);
  }
}

VELMORA_AVX2 __attribute__((noinline)) inline void avx2_rotate(double* u,
                                                               double* v, int n,
                                                               double c,
                                                               double s) {
  const __m256d cc = _mm256_set1_pd(c);
  const __m256d ss = _mm256_set1_pd(s);
  int r = 0;
  for (; r + 4 <= n; r += 4) {
    const __m256d x = _mm256_loadu_pd(u + r);
    const __m256d y = _mm256_loadu_pd(v + r);
    _mm256_storeu_pd(u + r, _mm256_fmsub_pd(cc, x, _mm256_mul_pd(ss, y)));
    _mm256_storeu_pd(v + r, _mm256_fmadd_pd(ss, x, _mm256_mul_pd(cc, y)));
  }
  for (; r < n; ++r) {
    const double x = u[r];
    const double y = v[r];
    u[r] = c * x - s * y;
    v[r] = s * x + c * y;
  }
}

#undef VELMORA_AVX2

#else

inline bool avx2_in_processor() {
  return false;
}

#endif

// Set from R's main thread between calls, read during them.
inline bool& wide_kernels_allowed() {
  static bool on = true;
  return on;
}

}  // namespace detail

inline bool wide_kernels() {
  return detail::wide_kernels_allowed() && detail::avx2_in_processor();
}

inline void set_wide_kernels(bool on) {
  detail::wide_kernels_allowed() = on;
}
}  // namespace velmora

#endif  // VELMORA_SIMD_H

// Small kernels shared by the metric types: reading and writing matrices,
// spectral functions, Cholesky factors, norms free of overflow, the
// coordinates at the identity and the divided differences of exp and log.
//
// Among them, for code built on the core:
//
//   read_lower<N>(data, n)           a point from the lower triangle of an
//                                    n x n column-major matrix
//   read_symmetric_part<N>(data, n)  a tangent vector: (x + x^T)/2
//   write_matrix<N>(x, out)          x into n x n column-major storage
//   symmetrized<N>(x)                (x + x^T)/2, exactly symmetric
//   cholesky_factor<N>(x)            the lower Cholesky factor, or Failure
//   log_spd<N>, sqrt_spd<N>          logarithm and square root of an SPD
//                                    matrix
//   exp_symmetric<N>                 exponential of a symmetric matrix
//   spectrum<N>, eigenvalues<N>      symmetric eigendecomposition
//   stable_norm(x)                   Frobenius norm free of overflow and
//                                    underflow
//   vec_identity<N>, unvec_identity<N>  the coordinates at the identity
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_KERNELS_H
#define VELMORA_KERNELS_H

#include <algorithm>
#include <cmath>
#include <limits>

#include "failure.h"
#include "products.h"
#include "symmetric_eigen.h"
#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Small kernels shared by the metric types.
// ---------------------------------------------------------------------------

// log(DBL_MAX) and log(DBL_MIN): beyond them exp leaves the normal range.
constexpr double kLogMax = 709.782712893384;
constexpr double kLogMin = -708.3964185322641;
constexpr double kLn2 = 0.6931471805599453;

// The symmetric matrix built from the lower triangle of an n x n matrix in
// R's column-major storage: how points are read.
template <int N>
Mat<N> read_lower(const double* data, Index n) {
  Mat<N> x(n, n);
  for (Index j = 0; j < n; ++j) {
    for (Index i = j; i < n; ++i) {
      x(i, j) = data[i + j * n];
      x(j, i) = x(i, j);
    }
  }
  return x;
}

// (a + b)/2, exactly for normal numbers, without the overflow of a + b
// for entries beyond half the double range.
inline double midpoint(double a, double b) {
  const double sum = a + b;
  return std::isfinite(sum) ? sum * 0.5 : a * 0.5 + b * 0.5;
}

// The symmetric part (x + x^T)/2: how tangent vectors are read.
template <int N>
Mat<N> read_symmetric_part(const double* data, Index n) {
  Mat<N> x(n, n);
  for (Index j = 0; j < n; ++j) {
    for (Index i = j; i < n; ++i) {
      x(i, j) = midpoint(data[i + j * n], data[j + i * n]);
      x(j, i) = x(i, j);
    }
  }
  return x;
}

template <int N>
void write_matrix(const Mat<N>& x, double* out) {
  Eigen::Map<Eigen::MatrixXd>(out, x.rows(), x.cols()) = x;
}

// Exactly symmetric: entry (i, j) and (j, i) both (x_ij + x_ji)/2.
template <int N>
Mat<N> symmetrized(const Mat<N>& x) {
  Mat<N> out(x.rows(), x.cols());
  for (Index j = 0; j < x.cols(); ++j) {
    out(j, j) = x(j, j);
    for (Index i = j + 1; i < x.rows(); ++i) {
      out(i, j) = midpoint(x(i, j), x(j, i));
      out(j, i) = out(i, j);
    }
  }
  return out;
}

// An intermediate matrix that overflowed has no spectrum.
template <int N>
void require_finite(const Mat<N>& x) {
  if (!x.allFinite())
    fail(kNotFinite);
}

template <int N>
struct Spectrum {
  Vec<N> values;  // increasing
  Mat<N> vectors;
};

template <int N>
Spectrum<N> spectrum(const Mat<N>& s) {
  require_finite<N>(s);
  thread_local SymmetricEigensolver<N> solver;
  if (!solver.compute(s, true))
    fail(kNoConvergence);
  return {solver.eigenvalues(), solver.eigenvectors()};
}

template <int N>
Vec<N> eigenvalues(const Mat<N>& s) {
  require_finite<N>(s);
  thread_local SymmetricEigensolver<N> solver;
  if (!solver.compute(s, false))
    fail(kNoConvergence);
  return solver.eigenvalues();
}

// V diag(f) V^T, exactly symmetric.
template <int N>
Mat<N> spectral(const Mat<N>& vectors, const Vec<N>& f) {
  const Mat<N> scaled = vectors * f.asDiagonal();
  Mat<N> full;
  product_transposed<N>(scaled, vectors, &full);
  return symmetrized<N>(full);
}

// Fails unless every pivot of a Cholesky factorisation is positive and its
// square in the normal range: a smaller pivot has lost its digits to
// underflow.
template <int N>
void check_pivots(const Eigen::LLT<Mat<N>>& llt) {
  if (llt.info() != Eigen::Success)
    fail(kNotPositiveDefinite);
  const auto& factor = llt.matrixLLT();
  for (Index i = 0; i < factor.rows(); ++i) {
    const double d = factor(i, i);
    if (!(d > 0.0) || !std::isfinite(d))
      fail(kNotPositiveDefinite);
    if (d * d < std::numeric_limits<double>::min())
      fail(kPivotUnderflow);
  }
}

// The lower Cholesky factor, zero above the diagonal, after check_pivots.
template <int N>
Mat<N> cholesky_factor(const Mat<N>& s) {
  const Eigen::LLT<Mat<N>> llt(s);
  check_pivots<N>(llt);
  return llt.matrixL();
}

// The test of definiteness of every point (cholesky_factor's) where the
// factor itself is not needed: on a factorisation kept per thread, which
// spares two allocations per matrix.
template <int N>
void require_positive_definite(const Mat<N>& s) {
  thread_local Eigen::LLT<Mat<N>> llt;
  llt.compute(s);
  check_pivots<N>(llt);
}

// The lower triangle of a * b (the strict upper part of out is left as
// it is, or filled with the rest of the product): half a product for
// large orders, the whole one for small, where it is cheaper than the
// bookkeeping of a triangular product.
template <int N, class A, class B>
void lower_product(const A& a, const B& b, Mat<N>* out) {
  if (N == Eigen::Dynamic && a.rows() >= 24)
    out->template triangularView<Eigen::Lower>() = a * b;
  else
    out->noalias() = a * b;
}

// The lower triangle of a * b^T, as lower_product: the whole product by the
// small kernels where the order has one (products.h).
template <int N>
void lower_product_transposed(const Mat<N>& a, const Mat<N>& b, Mat<N>* out) {
  if (N == Eigen::Dynamic && a.rows() <= kSmallProductMaxOrder)
    product_transposed<N>(a, b, out);
  else
    lower_product<N>(a, b.transpose(), out);
}

// L^-1 X L^-T in place, for a lower-triangular L and symmetric X: two
// triangular solves, the first result transposed between them (L^-1 X =
// (X L^-T)^T). For orders 4 to 16 in steps of 4, on processors with AVX2,
// each solve is X <- X L^-T by columns (simd.h); Eigen's solves otherwise.
template <int N>
void whiten_in_place(const Mat<N>& l, Mat<N>* x) {
#ifdef VELMORA_HAVE_AVX2_KERNELS
  const Index n = l.rows();
  if (N == Eigen::Dynamic && n >= 4 && n <= 16 && n % 4 == 0 &&
      wide_kernels()) {
    const auto solve = n == 4    ? &detail::avx2_solve_right<4>
                       : n == 8  ? &detail::avx2_solve_right<8>
                       : n == 12 ? &detail::avx2_solve_right<12>
                                 : &detail::avx2_solve_right<16>;
    solve(l.data(), x->data());
    x->transposeInPlace();
    solve(l.data(), x->data());
    return;
  }
#endif
  const auto tri = l.template triangularView<Eigen::Lower>();
  tri.solveInPlace(*x);
  x->transposeInPlace();
  tri.solveInPlace(*x);
}

// L^-1 X L^-T for a lower-triangular L and symmetric X, exactly symmetric.
template <int N>
Mat<N> whiten(const Mat<N>& l, const Mat<N>& x) {
  Mat<N> both = x;
  whiten_in_place<N>(l, &both);
  return symmetrized<N>(both);
}

// exp of each value, failing where the result would leave the normal range
// (the matrix would overflow, or lose its positive definiteness to
// underflow).
template <int N>
Vec<N> exp_in_range(const Vec<N>& values) {
  if (values.size() > 0) {
    if (values.maxCoeff() > kLogMax)
      fail(kExpOverflow);
    if (values.minCoeff() < kLogMin)
      fail(kExpUnderflow);
  }
  return values.array().exp().matrix();
}

// The eigendecomposition of an SPD matrix, after the same test of
// definiteness as every other point (its Cholesky factorisation).
template <int N>
Spectrum<N> positive_spectrum(const Mat<N>& x) {
  require_positive_definite<N>(x);
  Spectrum<N> s = spectrum<N>(x);
  if (!(s.values.minCoeff() > 0.0))
    fail(kNotPositiveDefinite);
  return s;
}

// f(X) for an SPD matrix X and a function f of its eigenvalues.
template <int N, class F>
Mat<N> spd_function(const Mat<N>& x, F f) {
  const Spectrum<N> s = positive_spectrum<N>(x);
  return spectral<N>(s.vectors, f(s.values.array()).matrix());
}

template <int N>
Mat<N> log_spd(const Mat<N>& x) {
  return spd_function<N>(x, [](const auto& values) { return values.log(); });
}

template <int N>
Mat<N> sqrt_spd(const Mat<N>& x) {
  return spd_function<N>(x, [](const auto& values) { return values.sqrt(); });
}

template <int N>
Mat<N> exp_symmetric(const Mat<N>& x) {
  const Spectrum<N> s = spectrum<N>(x);
  return spectral<N>(s.vectors, exp_in_range<N>(s.values));
}

// log(a / b) for a, b > 0 without cancellation when a is close to b, and
// from the quotient itself when they are far apart (log a - log b would
// carry the rounding of two logarithms as large as |log a|), unless the
// quotient leaves the normal range.
inline double log_ratio(double a, double b) {
  const double r = a / b;
  if (r > 0.5 && r < 2.0)
    return std::log1p((a - b) / b);
  if (r >= std::numeric_limits<double>::min() &&
      r <= std::numeric_limits<double>::max())
    return std::log(r);
  return std::log(a) - std::log(b);
}

// log(2^-shift v) for v > 0: the power of two taken exactly wherever
// 2^-shift v is a normal number, so that the logarithms of a matrix scaled
// to unit size keep their digits whatever the size of the matrix.
inline double shifted_log(double v, int shift) {
  const double scaled = std::ldexp(v, -shift);
  if (scaled >= std::numeric_limits<double>::min() &&
      scaled <= std::numeric_limits<double>::max())
    return std::log(scaled);
  return std::log(v) - shift * kLn2;
}

// shifted_log of each value, vectorised where every scaled value is normal
// (multiplying by a power of two is exact there); into out, which keeps its
// storage from call to call.
template <int N>
void shifted_logs(const Vec<N>& values, int shift, Vec<N>* out) {
  *out = std::ldexp(1.0, -shift) * values;
  if (out->size() > 0 &&
      out->minCoeff() >= std::numeric_limits<double>::min() &&
      out->maxCoeff() <= std::numeric_limits<double>::max()) {
    *out = out->array().log().matrix();
    return;
  }
  *out = values.unaryExpr([shift](double v) { return shifted_log(v, shift); });
}

template <int N>
Vec<N> shifted_logs(const Vec<N>& values, int shift) {
  Vec<N> out;
  shifted_logs<N>(values, shift, &out);
  return out;
}

// The exponent that centres on one the spectrum of an SPD matrix with these
// largest and smallest eigenvalues (or diagonal entries): its logarithms,
// scaled by 2^-shift, are then at most about half the log of the condition
// number in size, and data of unit size are not scaled at all. 0 for
// anything else, which fails its own test of definiteness.
// floor(k / 2); integer division rounds toward zero.
inline int half_rounded_down(int k) {
  return k >= 0 ? k / 2 : -((1 - k) / 2);
}

inline int centring_shift(double largest, double smallest) {
  if (!(std::isfinite(largest) && smallest > 0.0 && smallest <= largest))
    return 0;
  // Rounded down, so that scaling x by 2^k adds exactly k.
  return half_rounded_down(std::ilogb(largest) + std::ilogb(smallest));
}

// 2^shift exp(value), the power of two applied exactly to the exponential
// whenever that is normal, and the range checked on the result itself.
inline double exp_shifted(double value, int shift) {
  const double log_value = value + shift * kLn2;
  if (log_value > kLogMax)
    fail(kExpOverflow);
  if (log_value < kLogMin)
    fail(kExpUnderflow);
  const double e = value > kLogMin && value < kLogMax
                       ? std::ldexp(std::exp(value), shift)
                       : std::exp(log_value);
  // The rounded log_value may have hidden a result just out of range.
  if (!(e <= std::numeric_limits<double>::max()))
    fail(kExpOverflow);
  if (!(e >= std::numeric_limits<double>::min()))
    fail(kExpUnderflow);
  return e;
}

// 2^shift exp(x) for a symmetric x: the logarithm of a matrix scaled by
// 2^-shift goes back to the matrix itself (exp_shifted of each eigenvalue).
template <int N>
Mat<N> exp_symmetric_shifted(const Mat<N>& x, int shift) {
  const Spectrum<N> s = spectrum<N>(x);
  Vec<N> e(s.values.size());
  for (Index i = 0; i < e.size(); ++i)
    e(i) = exp_shifted(s.values(i), shift);
  return spectral<N>(s.vectors, e);
}

// The shift (centring_shift) of a matrix judged by its diagonal, whose
// entries lie within its spectrum: enough to take its size out of the
// logarithms of a set of matrices like it.
template <int N>
int diagonal_shift(const Mat<N>& x) {
  if (x.rows() == 0)
    return 0;
  const Vec<N> d = x.diagonal();
  return centring_shift(d.maxCoeff(), d.minCoeff());
}

// Adds offset to the diagonal entries of a chart in vec_identity's order
// (each column's diagonal entry first: positions 0, n, 2n - 1, ...).
template <int N>
void add_to_chart_diagonal(Coords<N>* c, Index n, double offset) {
  for (Index j = 0, k = 0; j < n; k += n - j, ++j)
    (*c)(k) += offset;
}

// ---------------------------------------------------------------------------
// Scalars that may leave the double range in their intermediate steps.
//
// A norm or inner product is representable whenever its value is, although
// the squares it is made of may overflow or underflow long before. Scaling
// by powers of two is exact, so a (linear) tangent vector is scaled to unit
// size first and the exponent carried along.
// ---------------------------------------------------------------------------

// The exponent e of the largest entry (2^e <= max|x| < 2^(e + 1)), 0 for a
// zero matrix.
template <class M>
int scale_exponent(const M& x) {
  const double largest = x.size() == 0 ? 0.0 : x.cwiseAbs().maxCoeff();
  return largest > 0.0 && std::isfinite(largest) ? std::ilogb(largest) : 0;
}

// x * 2^-e, exactly (subnormal entries included).
template <class M>
M scaled_by(const M& x, int e) {
  return x.unaryExpr([e](double v) { return std::ldexp(v, -e); });
}

// mantissa * 2^exponent, failing where it leaves the double range: the
// value overflows, or a non-zero value underflows to zero.
inline double in_range(double mantissa, int exponent) {
  const double value = std::ldexp(mantissa, exponent);
  if (!std::isfinite(value))
    fail(kValueOverflow);
  if (value == 0.0 && mantissa != 0.0)
    fail(kValueUnderflow);
  return value;
}

// The Euclidean (Frobenius) dot product and norm as a mantissa and a power
// of two, free of overflow and underflow in their sums.
struct Scaled {
  double mantissa;
  int exponent;
};

template <class A, class B>
Scaled scaled_dot(const A& a, const B& b) {
  const int ea = scale_exponent(a);
  const int eb = scale_exponent(b);
  return {scaled_by(a, ea).cwiseProduct(scaled_by(b, eb)).sum(), ea + eb};
}

template <class A>
Scaled scaled_norm(const A& a) {
  const int e = scale_exponent(a);
  return {scaled_by(a, e).norm(), e};
}

// The Frobenius norm without overflow or underflow of its squares (Eigen's
// stableNorm() is wrong for some fixed-size expressions).
template <class A>
double stable_norm(const A& a) {
  const Scaled s = scaled_norm(a);
  return std::ldexp(s.mantissa, s.exponent);
}

// The coordinate vector at the identity: the lower triangle column by
// column, off-diagonal entries times sqrt(2), so that the Euclidean inner
// product of two coordinate vectors is the Frobenius one of the matrices.
template <int N>
Coords<N> vec_identity(const Mat<N>& x) {
  const Index n = x.rows();
  Coords<N> c(n * (n + 1) / 2);
  Index k = 0;
  for (Index j = 0; j < n; ++j) {
    c(k++) = x(j, j);
    for (Index i = j + 1; i < n; ++i)
      c(k++) = x(i, j) * kSqrt2;
  }
  return c;
}

template <int N>
Mat<N> unvec_identity(const Coords<N>& c, Index n) {
  Mat<N> x(n, n);
  Index k = 0;
  for (Index j = 0; j < n; ++j) {
    x(j, j) = c(k++);
    for (Index i = j + 1; i < n; ++i) {
      x(i, j) = c(k++) / kSqrt2;
      x(j, i) = x(i, j);
    }
  }
  return x;
}

namespace detail {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// First divided differences f[l_i, l_j] from the values f(l_i), computed
// once: where l_i and l_j are far apart the quotient of differences loses
// nothing; where they are close, close(a, b) evaluates a form without
// cancellation. far(a, b, fa, fb) tells which applies.
template <typename Far, typename Close>
Eigen::MatrixXd divided_differences(const Eigen::VectorXd& values,
                                    const Eigen::VectorXd& f_values,
                                    const Eigen::VectorXd& derivatives, Far far,
                                    Close close) {
  const Eigen::Index k = values.size();
  Eigen::MatrixXd f(k, k);
  for (Eigen::Index j = 0; j < k; ++j) {
    f(j, j) = derivatives(j);
    for (Eigen::Index i = j + 1; i < k; ++i) {
      const double a = values(i);
      const double b = values(j);
      if (a == b) {
        f(i, j) = derivatives(j);
      } else if (far(a, b, f_values(i), f_values(j))) {
        f(i, j) = (f_values(i) - f_values(j)) / (a - b);
      } else {
        f(i, j) = close(a, b);
      }
      f(j, i) = f(i, j);
    }
  }
  return f;
}

}  // namespace detail

using namespace detail;

// exp[a, b]: (e^a - e^b) / (a - b) once |a - b| > 1, where at most a factor
// 1/(1 - e^-1) of the rounding is lost; exp((a + b)/2) sinh(d)/d with
// d = (a - b)/2 for closer values, and wherever e^a overflows.
inline Eigen::MatrixXd exp_divided_differences(const Eigen::VectorXd& values) {
  const Eigen::VectorXd exps = values.array().exp().matrix();
  return divided_differences(
      values, exps, exps,
      [](double a, double b, double ea, double eb) {
        return std::abs(a - b) > 1.0 && std::isfinite(ea) && std::isfinite(eb);
      },
      [](double a, double b) {
        const double d = 0.5 * (a - b);
        return std::exp(0.5 * (a + b)) * (std::sinh(d) / d);
      });
}

// (a - b)/(a + b) for a, b > 0. Where a + b overflows (two eigenvalues
// near the top of the double range), from a/2 and b/2: halving is exact
// there and leaves the quotient as it is (the infinite sum made it zero).
inline double relative_gap(double a, double b) {
  const double sum = a + b;
  if (std::isfinite(sum))
    return (a - b) / sum;
  return (0.5 * a - 0.5 * b) / (0.5 * a + 0.5 * b);
}

// log[a, b] for a, b > 0: log(a / b) / (a - b) when one is more than twice
// the other (log_ratio: free of the size of a and b); 2 atanh(z) / (a - b)
// with z = (a - b)/(a + b) when they are closer (log a - log b =
// log((1 + z)/(1 - z)) without cancellation).
inline Eigen::MatrixXd log_divided_differences(const Eigen::VectorXd& values) {
  return divided_differences(
      values, values, values.cwiseInverse(),
      [](double, double, double, double) { return false; },
      [](double a, double b) {
        if (a < 0.5 * b || b < 0.5 * a)
          return log_ratio(a, b) / (a - b);
        return 2.0 * std::atanh(relative_gap(a, b)) / (a - b);
      });
}

}  // namespace velmora

#endif  // VELMORA_KERNELS_H

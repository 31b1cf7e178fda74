// The log-Cholesky metric type.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_LOG_CHOLESKY_H
#define VELMORA_LOG_CHOLESKY_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "batch.h"
#include "executor.h"
#include "failure.h"
#include "kernels.h"
#include "metric.h"
#include "summaries.h"
#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// The log-Cholesky geometry at a base point. A tangent vector V at
// sigma = L L^T has Cholesky coordinates X = L (L^-1 V L^-T)_half (lower
// triangular; V = L X^T + X L^T), and
//   <U, V> = sum_{i>j} X_ij Y_ij + sum_i X_ii Y_ii / L_ii^2.
// The manifold is flat: (floor(K), log diag K) is a global chart in which
// this metric is Euclidean.
// ---------------------------------------------------------------------------

namespace detail {

// K from the chart coordinates (c laid out as vec_identity lays out a
// matrix, without its sqrt(2)): c_jj = log K_jj - log L_jj, c_ij = K_ij -
// L_ij below the diagonal, taken relative to the lower-triangular l.
template <int N>
Mat<N> factor_from_offsets(const Mat<N>& l, const Coords<N>& c) {
  const Index n = l.rows();
  Mat<N> k = Mat<N>::Zero(n, n);
  Vec<N> log_ratios(n);
  Index pos = 0;
  for (Index j = 0; j < n; ++j) {
    log_ratios(j) = c(pos++);
    for (Index i = j + 1; i < n; ++i)
      k(i, j) = l(i, j) + c(pos++);
  }
  k.diagonal() = l.diagonal().cwiseProduct(exp_in_range<N>(log_ratios));
  return k;
}

template <int N>
Coords<N> chart_of_factor(const Mat<N>& k, int shift = 0) {
  const Index n = k.rows();
  Coords<N> c(n * (n + 1) / 2);
  Index pos = 0;
  for (Index j = 0; j < n; ++j) {
    c(pos++) = shifted_log(k(j, j), shift);
    for (Index i = j + 1; i < n; ++i)
      c(pos++) = k(i, j);
  }
  return c;
}

// The chart offset of L L^T + E from L L^T without subtracting two Cholesky
// factors: with X = L^-1 E L^-T, the factor of L L^T + E is L (I + Y),
// Y lower triangular with Y + Y^T + Y Y^T = X, the fixed point of
//   Y <- low(X - Y Y^T),  low = strict lower part plus half the diagonal,
// which contracts by about 2 |X| for a small X. The offset is then
// log1p(Y_jj) on the diagonal and (L Y)_ij below it.
template <int N>
struct Offset {
  Coords<N> c;
  double condition = 0.0;  // cond(L)^2, bounding the whitening's error
  bool converged = false;
};

template <int N>
Mat<N> lower_half(const Mat<N>& z) {
  Mat<N> y = z.template triangularView<Eigen::Lower>();
  y.diagonal() *= 0.5;
  return y;
}

// X is the same for 2^-k L and 2^-2k E: the tests and the whitening run on
// them, k from L's largest diagonal entry (exact), so that norms neither
// overflow nor underflow for data near 1e+-300; Y is scale-free and L Y is
// formed with L itself.
template <int N>
Offset<N> nearby_chart_offset(const Mat<N>& l, const Mat<N>& e) {
  Offset<N> out;
  const Index n = l.rows();
  const Vec<N> d = l.diagonal();
  out.condition = d.maxCoeff() / d.minCoeff();
  out.condition *= out.condition;
  const double root_scale = std::ldexp(1.0, -std::ilogb(d.maxCoeff()));
  // |X| >= |E| / |L|^2: far pairs stop here, cheaply (before any copy).
  const double limit = 0.05;
  if (!(((root_scale * root_scale) * e).norm() <=
        limit * (root_scale * l).squaredNorm()))
    return out;
  const Mat<N> scaled_l = root_scale * l;
  const Mat<N> scaled_e = (root_scale * root_scale) * e;
  const Mat<N> x = whiten<N>(scaled_l, scaled_e);
  if (!(x.norm() <= limit))
    return out;
  Mat<N> y = lower_half<N>(x);
  // Stopped once the change is at the level of rounding (where it may
  // oscillate rather than vanish), after two more steps for the smaller
  // entries.
  const double floor =
      4.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
  int extra = -1;
  for (int iteration = 0; iteration < 60 && extra != 0; ++iteration) {
    const Mat<N> next = lower_half<N>(Mat<N>(x - y * y.transpose()));
    const double change = (next - y).cwiseAbs().maxCoeff();
    y = next;
    if (extra > 0)
      --extra;
    else if (extra < 0 && change <= floor * y.cwiseAbs().maxCoeff())
      extra = 2;
  }
  out.converged = extra == 0;
  if (!out.converged)
    return out;
  const Mat<N> move = l.template triangularView<Eigen::Lower>() * y;
  out.c.resize(n * (n + 1) / 2);
  Index pos = 0;
  for (Index j = 0; j < n; ++j) {
    out.c(pos++) = std::log1p(y(j, j));
    for (Index i = j + 1; i < n; ++i)
      out.c(pos++) = move(i, j);
  }
  return out;
}

// Whether a converged nearby offset is more accurate than the difference of
// the two charts of size `charts` (the sum of their norms). Errors in units
// of eps, relative to the offset's size d: the nearby form is off by the
// whitening's cond(L)^2; the charts' difference by their size over d, times
// cond(L), because a computed Cholesky factor is exact only to about
// eps cond(L) |L| entrywise (the factorisation is backward stable, not
// forward). Without that factor, pairs of condition 1e10 that differ by
// 1e-10 were measured by the charts to only one or two digits.
template <int N>
bool nearby_is_better(const Offset<N>& near, double charts) {
  if (!near.converged)
    return false;
  const double d = near.c.norm();
  // cond(L)^2 <= cond(L) charts / d
  return d == 0.0 || std::sqrt(near.condition) <= charts / d;
}

template <int N>
Mat<N> gram(const Mat<N>& k) {
  return symmetrized<N>(k.template triangularView<Eigen::Lower>() *
                        k.transpose());
}

}  // namespace detail

using namespace detail;

// velmora::LogCholesky<N>: the log-Cholesky geometry at a base point sigma, for
// N x N matrices (N = 2, 3 or Eigen::Dynamic). Built from sigma (a Failure
// if it is not positive definite), it answers log(lambda), exp(v),
// inner(u, v), norm(v), vec(v), unvec(c), log_coords(x), exp_coords(c) and
// transport(lambda, slices, executor) there; point(x) and distance(a, b),
// mean() and median() are static. See metric.h for the signatures.
template <int N>
class LogCholesky {
 public:
  explicit LogCholesky(const Mat<N>& sigma)
      : sigma_(sigma), l_(cholesky_factor<N>(sigma)) {}

  Mat<N> log(const Mat<N>& lambda) const {
    return from_coordinates(offsets_to_coordinates(log_coords(lambda)));
  }

  Mat<N> exp(const Mat<N>& v) const {
    return exp_coords(vec(v));
  }

  double inner(const Mat<N>& u, const Mat<N>& v) const {
    return vec(u).dot(vec(v));
  }

  double norm(const Mat<N>& v) const {
    return vec(v).norm();
  }

  // X_jj / L_jj on the diagonal and X_ij below it.
  Coords<N> vec(const Mat<N>& v) const {
    const Mat<N> x = coordinates(v);
    const Index n = l_.rows();
    Coords<N> c(n * (n + 1) / 2);
    Index pos = 0;
    for (Index j = 0; j < n; ++j) {
      c(pos++) = x(j, j) / l_(j, j);
      for (Index i = j + 1; i < n; ++i)
        c(pos++) = x(i, j);
    }
    return c;
  }

  Mat<N> unvec(const Coords<N>& c) const {
    return from_coordinates(offsets_to_coordinates(c));
  }

  // The coordinates of Log_S(x) are the chart offsets of x from sigma:
  // log(K_jj / L_jj) and K_ij - L_ij, from the difference x - sigma where
  // that is the more accurate (see distance).
  Coords<N> log_coords(const Mat<N>& x) const {
    const Mat<N> k = cholesky_factor<N>(x);
    const Offset<N> near = nearby_chart_offset<N>(l_, x - sigma_);
    if (nearby_is_better(near, chart_of_factor<N>(l_).norm() +
                                   chart_of_factor<N>(k).norm())) {
      return near.c;
    }
    const Index n = l_.rows();
    Coords<N> c(n * (n + 1) / 2);
    Index pos = 0;
    for (Index j = 0; j < n; ++j) {
      c(pos++) = log_ratio(k(j, j), l_(j, j));
      for (Index i = j + 1; i < n; ++i)
        c(pos++) = k(i, j) - l_(i, j);
    }
    return c;
  }

  Mat<N> exp_coords(const Coords<N>& c) const {
    return gram<N>(factor_from_offsets<N>(l_, c));
  }

  // In Cholesky coordinates the strictly lower part is kept and the
  // diagonal scaled by D(K) D(L)^-1 (Lin 2019); zero stays zero.
  void transport(const Mat<N>& lambda, const Slices& v,
                 const Executor& executor) const {
    const Mat<N> k = cholesky_factor<N>(lambda);
    transport_each<N>(
        [&](const Mat<N>& x) {
          Mat<N> moved = coordinates(x);
          moved.diagonal() = moved.diagonal().cwiseProduct(
              k.diagonal().cwiseQuotient(l_.diagonal()));
          const Mat<N> half = k * moved.transpose();
          return Mat<N>(half + half.transpose());
        },
        v, executor);
  }

  // The global chart: log K_jj on the diagonal, K_ij below it; with a
  // shift, the logarithms are those of 2^-shift K_jj (chart_shift(x)
  // centres x's own), a translation of the chart.
  static Coords<N> chart(const Mat<N>& x, int shift) {
    return chart_of_factor(cholesky_factor<N>(x), shift);
  }
  // K_jj^2 lies within x_jj's range: half x's shift, rounded down.
  static int chart_shift(const Mat<N>& x) {
    return half_rounded_down(diagonal_shift<N>(x));
  }

  // A distance is the Euclidean one in the global chart, between two
  // charts, or, for a nearby pair, from the difference itself (see
  // nearby_chart_offset): what a point keeps for both.
  // The chart's logarithms are those of the factor's diagonal scaled by
  // 2^-shift (centring_shift): for data of size 2^k they would otherwise
  // carry k/2 log 2 and its rounding into every distance. Two charts differ
  // by log 2 times the difference of their shifts on the diagonal.
  struct Point {
    Coords<N> chart;
    int shift;
    Mat<N> x;
    Mat<N> factor;
  };
  static Point point(const Mat<N>& x) {
    const Mat<N> k = cholesky_factor<N>(x);
    const int shift =
        centring_shift(k.diagonal().maxCoeff(), k.diagonal().minCoeff());
    return {chart_of_factor<N>(k, shift), shift, x, k};
  }
  static double distance(const Point& a, const Point& b) {
    const Offset<N> near = nearby_chart_offset<N>(a.factor, b.x - a.x);
    if (nearby_is_better(near, a.chart.norm() + b.chart.norm()))
      return near.c.norm();
    thread_local Coords<N> difference;  // no allocation per pair
    difference = a.chart - b.chart;
    if (a.shift != b.shift)
      add_to_chart_diagonal<N>(&difference, a.x.rows(),
                               (a.shift - b.shift) * kLn2);
    return stable_norm(difference);  // factors beyond 1e154
  }

  // The chart (floor(K), log diag K) back to K K^T. The mean is the chart's
  // average, L = sum w_i floor(L_i) + exp(sum w_i log D(L_i)) (Lin 2019);
  // the median is Weiszfeld's in the chart.
  static Mat<N> unchart(const Coords<N>& c, Index n, int shift) {
    Mat<N> k = Mat<N>::Zero(n, n);
    Index pos = 0;
    for (Index j = 0; j < n; ++j) {
      k(j, j) = exp_shifted(c(pos++), shift);
      for (Index i = j + 1; i < n; ++i)
        k(i, j) = c(pos++);
    }
    return gram<N>(k);
  }
  static Estimate<Mat<N>> mean(const std::vector<Mat<N>>& x,
                               const std::vector<double>& w,
                               const SummaryOptions& options,
                               const Executor& executor) {
    return flat_mean<LogCholesky<N>, N>(x, w, options, executor);
  }
  static Estimate<Mat<N>> median(const std::vector<Mat<N>>& x,
                                 const std::vector<double>& w,
                                 const SummaryOptions& options,
                                 const Executor& executor) {
    return flat_median<LogCholesky<N>, N>(x, w, options, executor);
  }

 private:
  // X = L (L^-1 V L^-T)_half, lower triangular.
  Mat<N> coordinates(const Mat<N>& v) const {
    Mat<N> half = whiten<N>(l_, v);
    half.template triangularView<Eigen::StrictlyUpper>().setZero();
    half.diagonal() *= 0.5;
    return l_.template triangularView<Eigen::Lower>() * half;
  }

  // Cholesky coordinates from vec's layout: X_jj = c_jj L_jj, X_ij = c_ij.
  Mat<N> offsets_to_coordinates(const Coords<N>& c) const {
    const Index n = l_.rows();
    Mat<N> x = Mat<N>::Zero(n, n);
    Index pos = 0;
    for (Index j = 0; j < n; ++j) {
      x(j, j) = c(pos++) * l_(j, j);
      for (Index i = j + 1; i < n; ++i)
        x(i, j) = c(pos++);
    }
    return x;
  }

  // V = L X^T + X L^T, exactly symmetric.
  Mat<N> from_coordinates(const Mat<N>& x) const {
    const Mat<N> half = l_ * x.transpose();
    return half + half.transpose();
  }

  Mat<N> sigma_;
  Mat<N> l_;
};

// The batch operations of this metric (its row of the table of metrics).
inline const Metric& log_cholesky_metric() {
  static const MetricOf<LogCholesky> metric("log_cholesky");
  return metric;
}

}  // namespace velmora

#endif  // VELMORA_LOG_CHOLESKY_H

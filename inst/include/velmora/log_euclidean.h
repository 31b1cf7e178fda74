// The log-Euclidean metric type.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_LOG_EUCLIDEAN_H
#define VELMORA_LOG_EUCLIDEAN_H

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
// The log-Euclidean geometry at a base point: the Euclidean geometry of the
// logarithms, seen at sigma through D log(sigma). Everything is done in
// sigma's eigenbasis P, where D log(sigma)[V] = P (F o P^T V P) P^T with the
// divided differences F of log at sigma's eigenvalues, and D exp(log sigma)
// is its inverse.
// ---------------------------------------------------------------------------

namespace detail {

// log(2^-shift x) for an SPD matrix x.
template <int N>
Mat<N> shifted_log_spd(const Mat<N>& x, int shift) {
  const Spectrum<N> s = positive_spectrum<N>(x);
  return spectral<N>(s.vectors, shifted_logs<N>(s.values, shift));
}

// The decomposition of an SPD matrix with what the log-Euclidean maps need
// of it: its logarithm and the divided differences of log and exp. The
// logarithm is that of x scaled by 2^-shift to unit size (centring_shift),
// since log x has shift log 2 on its diagonal, whose rounding would cost
// every map at x |shift| eps (600 eps for data near 1e+-180); the maps
// scale back exactly.
template <int N>
struct LogarithmAt {
  explicit LogarithmAt(const Mat<N>& x) {
    const Spectrum<N> s = positive_spectrum<N>(x);
    vectors = s.vectors;
    values = s.values;
    shift = centring_shift(values.maxCoeff(), values.minCoeff());
    const Vec<N> log_values = shifted_logs<N>(values, shift);
    logarithm = spectral<N>(vectors, log_values);
    dlog = log_divided_differences(s.values);
    dexp = std::ldexp(1.0, shift) * exp_divided_differences(log_values);
  }

  // D log(x)[v] and D exp(log x)[v], in the original basis.
  Mat<N> dlog_of(const Mat<N>& v) const {
    return daleckii(dlog, v);
  }
  Mat<N> dexp_of(const Mat<N>& v) const {
    return daleckii(dexp, v);
  }

  Mat<N> daleckii(const Mat<N>& f, const Mat<N>& v) const {
    const Mat<N> rotated = vectors.transpose() * v * vectors;
    const Mat<N> weighted = f.cwiseProduct(rotated);
    return symmetrized<N>(vectors * weighted * vectors.transpose());
  }

  Mat<N> vectors;
  Vec<N> values;
  int shift = 0;
  Mat<N> logarithm;  // of 2^-shift x
  Mat<N> dlog;
  Mat<N> dexp;
};

// log[a, b, c], the second divided difference of log, for a, b, c > 0:
// from the two first ones over the most distant pair, which loses about
// eps over their relative distance; for three values within 1e-4 of each
// other, -1 / (2 m^2) at their mean m, off by their squared spread.
inline double log_first_difference(double a, double b) {
  if (a == b)
    return 1.0 / a;
  if (a < 0.5 * b || b < 0.5 * a)
    return (std::log(a) - std::log(b)) / (a - b);
  return 2.0 * std::atanh(relative_gap(a, b)) / (a - b);
}

inline double log_second_difference(double a, double b, double c) {
  const double lo = std::min(a, std::min(b, c));
  const double hi = std::max(a, std::max(b, c));
  const double mid = a + b + c - lo - hi;
  if (hi - lo <= 1e-4 * hi) {
    const double m = (a + b + c) / 3.0;
    return -0.5 / (m * m);
  }
  return (log_first_difference(lo, mid) - log_first_difference(mid, hi)) /
         (lo - hi);
}

// log(S + E) - log S for a small E, in S = Q diag(s) Q^T's eigenbasis, by
// Daleckii-Krein to second order:
//   F_ij = log[s_i, s_j] E~_ij + sum_k log[s_i, s_k, s_j] E~_ik E~_kj,
// E~ = Q^T E Q, with a truncation error of about (n rho)^2 relative,
// rho = max |E~_ij| / (s_i s_j)^1/2. Takes E as it is, where subtracting
// two logarithms computed apart would lose the digits they share.
template <int N>
struct LogDifference {
  Mat<N> f;  // in the eigenbasis; its Frobenius norm is the distance
  double truncation = 1.0;
  bool usable = false;
};

// Whether the nearby form, with this truncation bound and size d, is more
// accurate than the difference of two logarithms of size log_size computed
// apart. Errors in units of eps, relative: each logarithm is off by about
// eps cond |log| and the charts' difference keeps that over d; the nearby
// form by its truncation and the eigenbasis' eps cond.
template <int N>
bool nearby_wins(double truncation, const Vec<N>& s, double log_size,
                 double d) {
  const double condition = s.maxCoeff() / s.minCoeff();
  const double eps = std::numeric_limits<double>::epsilon();
  const double far_error = condition * std::max(1.0, log_size) / d;
  return d == 0.0 || truncation / eps + condition <= far_error;
}

// log_size: the largest entry of log S, for the choice above; the
// difference is not usable where the first-order term already shows that
// the nearby form cannot win (the second-order sum costs n^3 logarithms).
//
// log(S + E) - log S does not change when both are scaled: S and E are
// taken divided by a power of two near S's largest eigenvalue (exactly), so
// that the norms and products below neither overflow nor underflow for data
// near 1e+-300.
template <int N>
LogDifference<N> nearby_log_difference(const Vec<N>& values, const Mat<N>& q,
                                       const Mat<N>& difference,
                                       double log_size) {
  const double scale = std::ldexp(1.0, -std::ilogb(values.maxCoeff()));
  LogDifference<N> out;
  const Index n = values.size();
  if (difference.cwiseAbs().maxCoeff() == 0.0) {
    out.f = Mat<N>::Zero(n, n);
    out.truncation = 0.0;
    out.usable = true;
    return out;
  }
  // rho <= |E|_F / min s: far pairs stop here. Up to n rho = 0.1 the
  // truncation bound (1e-2 relative) still beats the charts' difference
  // where min s is below eps |S| / |E|: there the two logarithms computed
  // apart keep no digit of a difference of size |E| / min s.
  const double limit = 0.1 / static_cast<double>(n);
  const double size = (scale * difference).norm();
  if (!(size <= limit * (scale * values.minCoeff())))
    return out;
  // Copies only past the test that far pairs stop at.
  const Vec<N> s = scale * values;
  const Mat<N> e = scale * difference;
  // Beyond n rho = 1e-3, where the nearby form is needed only for
  // ill-conditioned S, bounds before any product spare clustered sets its
  // cost: n rho >= |E|_F / max s (rho is at least the largest entry of
  // Q^T E Q over max s, and that entry at least |E|_F / n), and
  // d <= (1 + n rho) |E|_F / min s.
  const double lowest_nr = size / s.maxCoeff();
  if (size > 1e-3 / static_cast<double>(n) * s.minCoeff() &&
      !nearby_wins<N>(lowest_nr * lowest_nr, s, log_size,
                      1.1 * size / s.minCoeff())) {
    return out;
  }
  const Mat<N> rotated = symmetrized<N>(q.transpose() * e * q);
  double rho = 0.0;
  for (Index j = 0; j < n; ++j) {
    for (Index i = 0; i < n; ++i)
      rho = std::max(rho, std::abs(rotated(i, j)) / std::sqrt(s(i) * s(j)));
  }
  const Mat<N> first = log_divided_differences(Eigen::VectorXd(s));
  out.f = first.cwiseProduct(rotated);
  const double nr = static_cast<double>(n) * rho;
  out.truncation = nr * nr;
  // The second-order term changes d by at most about n rho relative: the
  // smallest d it may reach decides, leniently; the caller decides again.
  if (!nearby_wins<N>(out.truncation, s, log_size, out.f.norm() * (1.0 - nr))) {
    return out;
  }
  for (Index j = 0; j < n; ++j) {
    for (Index i = 0; i < n; ++i) {
      double sum = 0.0;
      for (Index k = 0; k < n; ++k) {
        sum += log_second_difference(s(i), s(k), s(j)) * rotated(i, k) *
               rotated(k, j);
      }
      out.f(i, j) += sum;
    }
  }
  out.usable = true;
  return out;
}

}  // namespace detail

using namespace detail;

// velmora::LogEuclidean<N>: the log-Euclidean geometry at a base point sigma,
// for N x N matrices (N = 2, 3 or Eigen::Dynamic). Built from sigma (a Failure
// if it is not positive definite), it answers log(lambda), exp(v),
// inner(u, v), norm(v), vec(v), unvec(c), log_coords(x), exp_coords(c) and
// transport(lambda, slices, executor) there; point(x) and distance(a, b),
// mean() and median() are static. See metric.h for the signatures.
template <int N>
class LogEuclidean {
 public:
  explicit LogEuclidean(const Mat<N>& sigma) : sigma_(sigma), at_(sigma) {}

  // D exp(log S)[log lambda - log S], the difference of the logarithms
  // taken from lambda - S for a nearby lambda (see distance()).
  Mat<N> log(const Mat<N>& lambda) const {
    Mat<N> f;
    if (nearby_difference(lambda, &f)) {
      const Mat<N> weighted = at_.dexp.cwiseProduct(f);
      return symmetrized<N>(at_.vectors * weighted * at_.vectors.transpose());
    }
    return at_.dexp_of(shifted_log_spd<N>(lambda, at_.shift) - at_.logarithm);
  }

  Mat<N> exp(const Mat<N>& v) const {
    return exp_symmetric_shifted<N>(at_.logarithm + at_.dlog_of(v), at_.shift);
  }

  // <D log(S)[U], D log(S)[V]>_F, in the eigenbasis where D log is a
  // weighting of the entries.
  double inner(const Mat<N>& u, const Mat<N>& v) const {
    return weighted(u).cwiseProduct(weighted(v)).sum();
  }

  double norm(const Mat<N>& v) const {
    return weighted(v).norm();
  }

  Coords<N> vec(const Mat<N>& v) const {
    return vec_identity<N>(at_.dlog_of(v));
  }

  Mat<N> unvec(const Coords<N>& c) const {
    return at_.dexp_of(unvec_identity<N>(c, at_.vectors.rows()));
  }

  // vec(Log_S(x)) = vec(log x - log S): D log undoes D exp.
  Coords<N> log_coords(const Mat<N>& x) const {
    Mat<N> f;
    if (nearby_difference(x, &f)) {
      return vec_identity<N>(
          symmetrized<N>(at_.vectors * f * at_.vectors.transpose()));
    }
    return vec_identity<N>(
        symmetrized<N>(shifted_log_spd<N>(x, at_.shift) - at_.logarithm));
  }

  Mat<N> exp_coords(const Coords<N>& c) const {
    return exp_symmetric_shifted<N>(
        at_.logarithm + unvec_identity<N>(c, at_.vectors.rows()), at_.shift);
  }

  // P(V) = D exp(log lambda)[D log(sigma)[V]]: the logarithms move by a
  // translation, which carries every tangent vector unchanged.
  void transport(const Mat<N>& lambda, const Slices& v,
                 const Executor& executor) const {
    const LogarithmAt<N> target(lambda);
    transport_each<N>(
        [&](const Mat<N>& x) { return target.dexp_of(at_.dlog_of(x)); }, v,
        executor);
  }

  // The coordinates of the logarithm are a global isometric chart: a
  // distance is the Euclidean one between them, the mean is their average
  // (Arsigny et al. 2007), summed without forming the charts, and the median
  // Weiszfeld's in them.
  static Mat<N> unchart(const Coords<N>& c, Index n, int shift) {
    return exp_symmetric_shifted<N>(unvec_identity<N>(c, n), shift);
  }
  static Estimate<Mat<N>> mean(const std::vector<Mat<N>>& x,
                               const std::vector<double>& w,
                               const SummaryOptions&,
                               const Executor& executor) {
    Estimate<Mat<N>> out;
    out.point = log_euclidean_average<N>(x, w, executor);
    return out;
  }
  static Estimate<Mat<N>> median(const std::vector<Mat<N>>& x,
                                 const std::vector<double>& w,
                                 const SummaryOptions& options,
                                 const Executor& executor) {
    return flat_median<LogEuclidean<N>, N>(x, w, options, executor);
  }

  // The chart of 2^-shift x; chart_shift(x) centres x's own.
  static Coords<N> chart(const Mat<N>& x, int shift) {
    return vec_identity<N>(shifted_log_spd<N>(x, shift));
  }
  static int chart_shift(const Mat<N>& x) {
    return diagonal_shift<N>(x);
  }
  // A distance is the Euclidean one between the charts, or, for a nearby
  // pair, the norm of log(b) - log(a) from b - a itself: what a point keeps
  // for both. The chart is that of x scaled by 2^-shift to unit size (as
  // LogarithmAt); two charts differ by log 2 times the difference of their
  // shifts on the diagonal, added after the charts' difference.
  struct Point {
    Coords<N> chart;
    int shift;
    double log_size;   // the chart's largest entry
    double condition;  // of x
    Mat<N> x;
    Vec<N> values;
    Mat<N> vectors;
  };
  static Point point(const Mat<N>& x) {
    const Spectrum<N> s = positive_spectrum<N>(x);
    const double largest = s.values.maxCoeff();
    const double smallest = s.values.minCoeff();
    const int shift = centring_shift(largest, smallest);
    const Vec<N> log_values = shifted_logs<N>(s.values, shift);
    Coords<N> chart = vec_identity<N>(spectral<N>(s.vectors, log_values));
    const double log_size = chart.cwiseAbs().maxCoeff();
    return {std::move(chart), shift,    log_size, largest / smallest, x,
            s.values,         s.vectors};
  }
  // The nearby form where it is the more accurate (see nearby_wins). Most
  // pairs of a set are far: their charts' distance alone shows that the
  // nearby form does not apply (nearby_reach), and no difference of the
  // matrices is formed.
  static double distance(const Point& a, const Point& b) {
    const double far = chart_distance(a, b);
    if (far > nearby_reach(a, b))
      return far;
    const LogDifference<N> near =
        nearby_log_difference<N>(a.values, a.vectors, b.x - a.x, a.log_size);
    if (nearby_is_better(near, a.values, a.log_size))
      return near.f.norm();
    return far;
  }

 private:
  // |chart_a - chart_b|, the charts' shifts added on the diagonal.
  static double chart_distance(const Point& a, const Point& b) {
    if (a.shift == b.shift)
      return (a.chart - b.chart).norm();
    thread_local Coords<N> difference;  // no allocation per pair
    difference = a.chart - b.chart;
    add_to_chart_diagonal<N>(&difference, a.x.rows(),
                             (a.shift - b.shift) * kLn2);
    return difference.norm();
  }

  // A bound on the computed charts' distance of every pair that the nearby
  // form accepts (|B - A|_F <= 0.1 / n min s_A, nearby_log_difference):
  // D log(X) is bounded by 1 / lambda_min(X), and lambda_min is concave, so
  // along the segment from A to B the logarithms move by at most
  // |B - A|_F / min(lambda_min A, lambda_min B); each computed chart is off
  // by a few n eps (cond + |log|), for which the bound allows 64 n eps.
  static double nearby_reach(const Point& a, const Point& b) {
    const double n = static_cast<double>(a.x.rows());
    const double smallest_a = a.values.minCoeff();
    const double smallest_b = b.values.minCoeff();
    const double reach =
        0.1 / n * smallest_a / std::min(smallest_a, smallest_b);
    const double rounding =
        64.0 * n * std::numeric_limits<double>::epsilon() *
        (a.condition + b.condition + a.log_size + b.log_size);
    return reach + rounding;
  }

  static bool nearby_is_better(const LogDifference<N>& near,
                               const Vec<N>& values, double log_size) {
    return near.usable &&
           nearby_wins<N>(near.truncation, values, log_size, near.f.norm());
  }

  // log x - log S in S's eigenbasis from x - S, where that is the more
  // accurate (the same choice as the distance's).
  bool nearby_difference(const Mat<N>& x, Mat<N>* f) const {
    const double log_size = at_.logarithm.cwiseAbs().maxCoeff();
    LogDifference<N> near =
        nearby_log_difference<N>(at_.values, at_.vectors, x - sigma_, log_size);
    if (!nearby_is_better(near, at_.values, log_size))
      return false;
    require_positive_definite<N>(x);
    *f = std::move(near.f);
    return true;
  }

  Mat<N> weighted(const Mat<N>& v) const {
    return at_.dlog.cwiseProduct(at_.vectors.transpose() * v * at_.vectors);
  }

  Mat<N> sigma_;
  LogarithmAt<N> at_;
};

// The batch operations of this metric (its row of the table of metrics).
inline const Metric& log_euclidean_metric() {
  static const MetricOf<LogEuclidean> metric("log_euclidean");
  return metric;
}

}  // namespace velmora

#endif  // VELMORA_LOG_EUCLIDEAN_H

// Summaries of a set: the options and result of a mean or median, and the
// algorithms that the metric types share (Weiszfeld's median, the means
// and medians of flat metrics).
//
//   SummaryOptions   tol, max_iter, and on_iteration(iteration, criterion),
//                    called on the calling thread after each iteration
//   Estimate<P>      point, iterations, converged, gradient_norm (the final
//                    stopping criterion, NaN for a closed form) and
//                    data_point (the index of the data point that is the
//                    estimate, or -1)
//   Summary          Estimate<Eigen::MatrixXd>, what Metric::mean() and
//                    Metric::median() return
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_SUMMARIES_H
#define VELMORA_SUMMARIES_H

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "executor.h"
#include "failure.h"
#include "kernels.h"
#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Summaries of a set: means and medians.
// ---------------------------------------------------------------------------

struct SummaryOptions {
  double tol = 1e-12;
  int max_iter = 100;
  // Called after each iteration with its number and stopping criterion, on
  // the calling thread (the glue reports progress to R through it).
  std::function<void(int, double)> on_iteration;
};

// A mean or median with how it was reached. gradient_norm is NaN for the
// closed forms.
template <class P>
struct Estimate {
  P point;
  int iterations = 0;
  bool converged = true;
  double gradient_norm = std::numeric_limits<double>::quiet_NaN();
  Index data_point = -1;  // the index of the data point that is the estimate
};

using Summary = Estimate<Eigen::MatrixXd>;

// Records an iterate of a mean's iteration and tells whether to stop: at
// criterion <= tol, at max_iter, or where the criterion has stalled at its
// rounding floor (within the bound noise on its own rounding error, and no
// longer decreasing). The best iterate seen is what `best` holds, since at
// the floor the criterion only wanders.
template <class P>
bool record_iterate(const P& point, double criterion, double noise,
                    int iteration, const SummaryOptions& options,
                    double* previous, Estimate<P>* best) {
  if (options.on_iteration)
    options.on_iteration(iteration, criterion);
  if (iteration == 0 || criterion < best->gradient_norm) {
    best->point = point;
    best->gradient_norm = criterion;
  }
  best->iterations = iteration;
  best->converged = criterion <= options.tol ||
                    (criterion <= noise && criterion >= *previous);
  *previous = criterion;
  return best->converged || iteration == options.max_iter;
}

// sum_i term(i) over [0, count): per-chunk partial sums added in chunk
// order, so the result does not depend on the number of threads. term(i)
// may throw; the failure records i.
template <class T, class F>
T ordered_sum(const Executor& executor, Index count, double work, const T& zero,
              F term) {
  std::vector<T> partial(Executor::chunk_count(count), zero);
  executor.run(count, work, [&](Index chunk, Index begin, Index end) {
    T sum = zero;
    for (Index i = begin; i < end; ++i) {
      try {
        sum += term(i);
      } catch (Failure& failure) {
        failure.item = i;
        throw;
      }
    }
    partial[chunk] = sum;
  });
  T total = zero;
  for (const T& p : partial)
    total += p;
  return total;
}

// Solves A[x] = b for an operator A that is symmetric and positive definite
// on symmetric matrices (Frobenius inner product), by conjugate gradients
// from x = 0, until the residual is at most target or for at most as many
// steps as the space has dimensions, plus a few.
template <int N, class Operator>
Mat<N> conjugate_gradients(const Operator& apply, const Mat<N>& b,
                           double target) {
  const Index n = b.rows();
  const Index max_steps = n * (n + 1) / 2 + 5;
  Mat<N> x = Mat<N>::Zero(n, n);
  Mat<N> r = b;
  Mat<N> p = r;
  double rr = r.squaredNorm();
  for (Index k = 0; k < max_steps && std::sqrt(rr) > target; ++k) {
    const Mat<N> ap = apply(p);
    const double alpha = rr / p.cwiseProduct(ap).sum();
    x += alpha * p;
    r -= alpha * ap;
    const double next = r.squaredNorm();
    p = r + (next / rr) * p;
    rr = next;
  }
  return symmetrized<N>(x);
}

// Whether all matrices are the same, bit for bit: then each is the mean and
// the median.
template <int N>
bool all_equal(const std::vector<Mat<N>>& x) {
  for (const Mat<N>& m : x) {
    if (!(m.array() == x.front().array()).all())
      return false;
  }
  return true;
}

// A criterion (the mean's gradient, the median's pull) carries the rounding
// of the iterate it is taken at, and below that floor its digits are noise.
// A step may still gain there (its direction is as inexact as the
// criterion), but a line search can also pick, among thirty fractions of a
// step, one whose rounding happens to be smaller, and walk on for a hundred
// iterations. There, progress counts only while the criterion halves at
// least every third iteration. (For the mean, capped at 1e-3, where a full
// Newton step leaves K |D|^2, about 1e-6 K, of a true gradient; above, on
// very ill-conditioned sets, the floor says little. The median's pull is
// the mean of unit vectors, at most 1: for points a few ulps apart its
// floor is above 1e-3, and all of it is noise.)
struct RoundingProgress {
  double reference = std::numeric_limits<double>::infinity();
  int idle = 0;
};
inline bool stalled_in_rounding(double gradient_norm, double floor,
                                RoundingProgress* p, double cap = 1e-3) {
  if (!(gradient_norm <= std::min(floor, cap)) ||
      gradient_norm < 0.5 * p->reference) {
    p->reference = gradient_norm;
    p->idle = 0;
    return false;
  }
  return ++p->idle == 3;
}

// The weighted geometric median by Weiszfeld's iteration (on manifolds:
// Fletcher, Venkatasubramanian and Joshi 2009), with the modification of
// Vardi and Zhang (2000) at an iterate that coincides with data points:
// their weight eta holds the iterate back, and it is the median when the
// pull r of the others is at most eta. The stopping rule is the optimality
// condition itself: max(0, r - eta) <= tol, r the norm of sum_i w_i u_i over
// the unit vectors u_i towards the other points (dimensionless, so the rule
// is scale-invariant). Weiszfeld approaches a median that is a data point
// only linearly, so a data point that the iterate nears is tested directly.
//
// Space::at(z) gives a frame at z with Vector log(const Point&),
// double norm(const Vector&), Point exp(const Vector&) and Vector zero().
template <class Space>
Estimate<typename Space::Point> weiszfeld(
    const Space& space, const std::vector<typename Space::Point>& x,
    const std::vector<double>& w, typename Space::Point start,
    const SummaryOptions& options, const Executor& executor, double work) {
  using Point = typename Space::Point;
  using Vector = typename Space::Vector;
  const Index count = static_cast<Index>(x.size());
  // The pull at z of every point not on z, and the weight of those on it.
  struct Pull {
    Vector sum;          // sum_i w_i log_z(x_i) / d_i
    double inverse = 0;  // sum_i w_i / d_i
    double eta = 0;      // weight of the points at z
    double r = 0;        // |sum|
    double spread = 0;   // sum_i w_i d_i
    Index nearest = -1;  // the closest point with positive weight not at z
    double nearest_distance = 0;
  };
  auto pull_at = [&](const typename Space::Frame& frame) {
    std::vector<Vector> logs(count);
    std::vector<double> d(count, 0.0);
    for_each_item(executor, count, work, [&](Index i) {
      if (w[i] > 0.0) {
        logs[i] = frame.log(x[i]);
        d[i] = frame.norm(logs[i]);
      }
    });
    Pull p;
    p.sum = frame.zero();
    for (Index i = 0; i < count; ++i) {
      if (w[i] <= 0.0)
        continue;
      if (d[i] == 0.0) {
        p.eta += w[i];
        continue;
      }
      p.sum += (w[i] / d[i]) * logs[i];
      p.inverse += w[i] / d[i];
      p.spread += w[i] * d[i];
      if (p.nearest < 0 || d[i] < p.nearest_distance) {
        p.nearest = i;
        p.nearest_distance = d[i];
      }
    }
    p.r = frame.norm(p.sum);
    return p;
  };
  Estimate<Point> out;
  out.point = start;
  out.converged = false;
  typename Space::Frame frame = space.at(out.point);
  Pull p = pull_at(frame);
  const double total = std::accumulate(w.begin(), w.end(), 0.0);
  RoundingProgress progress;
  for (int iteration = 0;; ++iteration) {
    out.gradient_norm = std::max(0.0, p.r - p.eta);
    out.iterations = iteration;
    if (options.on_iteration)
      options.on_iteration(iteration, out.gradient_norm);
    if (out.gradient_norm <= options.tol || p.inverse == 0.0) {
      out.converged = true;
      return out;
    }
    // Near a data point, or seeing all of them in one direction (they
    // coincide up to rounding), test the nearest.
    if (p.nearest_distance <= 1e-3 * p.spread || p.r >= 1.0 - 1e-8) {
      const Pull q = pull_at(space.at(x[p.nearest]));
      if (q.r <= q.eta + options.tol) {
        out.point = x[p.nearest];
        out.data_point = p.nearest;
        out.gradient_norm = std::max(0.0, q.r - q.eta);
        out.converged = true;
        return out;
      }
    }
    // Each logarithm carries the frame's rounding floor (zero where the
    // geometry gives none), divided by its distance in the pull. (Tested
    // after the nearest data point, which may be the median exactly.)
    if (stalled_in_rounding(out.gradient_norm,
                            frame.rounding_floor() * p.inverse / total,
                            &progress, 1.0)) {
      out.converged = true;
      return out;
    }
    if (iteration == options.max_iter)
      return out;
    // The Weiszfeld step, halved until sum_i w_i d_i decreases: in flat
    // space the whole step always does, on a curved manifold it may not.
    const double held = p.eta > 0.0 ? std::max(0.0, 1.0 - p.eta / p.r) : 1.0;
    const Vector step = (held / p.inverse) * p.sum;
    double length = 1.0;
    for (int halving = 0;; ++halving, length *= 0.5) {
      Point trial = frame.exp(length * step);
      typename Space::Frame trial_frame = space.at(trial);
      Pull next = pull_at(trial_frame);
      if (next.spread < p.spread ||
          std::max(0.0, next.r - next.eta) < out.gradient_norm ||
          halving == 30) {
        out.point = std::move(trial);
        frame = std::move(trial_frame);
        p = std::move(next);
        break;
      }
    }
  }
}

// Euclidean space of coordinate vectors: Weiszfeld in a global chart.
template <int N>
struct EuclideanSpace {
  using Point = Coords<N>;
  using Vector = Coords<N>;
  struct Frame {
    Point z;
    Vector log(const Point& y) const {
      return y - z;
    }
    double norm(const Vector& v) const {
      return v.norm();
    }
    Point exp(const Vector& v) const {
      return z + v;
    }
    Vector zero() const {
      return Vector::Zero(z.size());
    }
    double rounding_floor() const {
      return 0.0;
    }
  };
  Frame at(const Point& z) const {
    return {z};
  }
};

// The rounding floor of a geometry at its base point (see
// RoundingProgress), for the geometries that give one; zero for the others,
// whose criteria are then taken as exact.
template <class Geometry>
auto rounding_floor_of(const Geometry& g, int) -> decltype(g.rounding_floor()) {
  return g.rounding_floor();
}
template <class Geometry>
double rounding_floor_of(const Geometry&, long) {
  return 0.0;
}

// A metric's own geometry at each iterate.
template <class Geometry, int N>
struct RiemannianSpace {
  using Point = Mat<N>;
  using Vector = Mat<N>;
  struct Frame {
    explicit Frame(const Point& z) : g(z), n(z.rows()) {}
    Vector log(const Point& y) const {
      return g.log(y);
    }
    double norm(const Vector& v) const {
      return g.norm(v);
    }
    Point exp(const Vector& v) const {
      return g.exp(v);
    }
    Vector zero() const {
      return Vector::Zero(n, n);
    }
    double rounding_floor() const {
      return rounding_floor_of(g, 0);
    }
    Geometry g;
    Index n;
  };
  Frame at(const Point& z) const {
    return Frame(z);
  }
};

// For a flat metric with a global isometric chart (its chart()) and the way
// back (unchart): the mean is the chart's weighted average, the median
// Weiszfeld's in the chart.
//
// The charts are those of the set scaled by one power of two: a translation
// of the flat chart, which moves neither the mean nor the median, but which
// takes the set's size out of the charts' logarithms and their rounding
// (k log 2 for data of size 2^k). The shift is the weighted mean of the
// matrices' own (Geometry::chart_shift), so that the summary's logarithms
// are small too, however the sizes are mixed. The summaries go back with
// unchart at the same shift.
template <int N>
struct ShiftedCharts {
  std::vector<Coords<N>> charts;
  int shift;
};

template <class Geometry, int N>
ShiftedCharts<N> charts_of(const std::vector<Mat<N>>& x,
                           const std::vector<double>& w,
                           const Executor& executor) {
  // Weights relative to the largest, whose products cannot overflow.
  const double largest = *std::max_element(w.begin(), w.end());
  double shifts = 0.0;
  double weights = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    shifts += (w[i] / largest) * Geometry::chart_shift(x[i]);
    weights += w[i] / largest;
  }
  const int shift =
      weights > 0.0 ? static_cast<int>(std::lround(shifts / weights)) : 0;
  ShiftedCharts<N> out{std::vector<Coords<N>>(x.size()), shift};
  const Index n = x.empty() ? 0 : x.front().rows();
  for_each_item(
      executor, static_cast<Index>(x.size()), decomposition_work(n),
      [&](Index i) { out.charts[i] = Geometry::chart(x[i], out.shift); });
  return out;
}

template <int N>
Coords<N> chart_average(const std::vector<Coords<N>>& charts,
                        const std::vector<double>& w,
                        const Executor& executor) {
  const Index length = charts.front().size();
  return ordered_sum<Coords<N>>(
      executor, static_cast<Index>(charts.size()), static_cast<double>(length),
      Coords<N>::Zero(length), [&](Index i) { return w[i] * charts[i]; });
}

template <class Geometry, int N>
Estimate<Mat<N>> flat_mean(const std::vector<Mat<N>>& x,
                           const std::vector<double>& w, const SummaryOptions&,
                           const Executor& executor) {
  const auto set = charts_of<Geometry, N>(x, w, executor);
  Estimate<Mat<N>> out;
  out.point = Geometry::unchart(chart_average<N>(set.charts, w, executor),
                                x.front().rows(), set.shift);
  return out;
}

template <class Geometry, int N>
Estimate<Mat<N>> flat_median(const std::vector<Mat<N>>& x,
                             const std::vector<double>& w,
                             const SummaryOptions& options,
                             const Executor& executor) {
  const auto set = charts_of<Geometry, N>(x, w, executor);
  const Estimate<Coords<N>> median =
      weiszfeld(EuclideanSpace<N>(), set.charts, w,
                chart_average<N>(set.charts, w, executor), options, executor,
                static_cast<double>(set.charts.front().size()));
  Estimate<Mat<N>> out;
  out.point =
      median.data_point >= 0
          ? x[median.data_point]
          : Geometry::unchart(median.point, x.front().rows(), set.shift);
  out.data_point = median.data_point;
  out.iterations = median.iterations;
  out.converged = median.converged;
  out.gradient_norm = median.gradient_norm;
  return out;
}

// exp(sum_i w_i log X_i), the log-Euclidean mean: one eigendecomposition
// per matrix, after the same test of definiteness as every other point.
// The weighted logarithms are summed in lower triangles, per chunk, with a
// solver and a workspace per thread (for small orders their allocations
// would cost as much as the decomposition).
// Each logarithm is that of X_i scaled by 2^-k_i (centring_shift): for
// data of size 2^k the logarithms would otherwise carry k log 2 and its
// rounding. The weights sum to one, so sum_i w_i k_i log 2 goes back on the
// diagonal as k_0 + sum_i w_i (k_i - k_0), k_0 that of the heaviest
// matrix: its whole part as an exact power of two, the rest (zero when
// every k_i is k_0, small when they are alike) on the logarithm.
template <int N>
struct LogSum {
  Mat<N> sum;
  double shift = 0.0;  // sum_i w_i (k_i - k_0)
};

template <int N>
Mat<N> log_euclidean_average(const std::vector<Mat<N>>& x,
                             const std::vector<double>& w,
                             const Executor& executor) {
  const Index count = static_cast<Index>(x.size());
  const Index n = x.front().rows();
  const Index heaviest = std::max_element(w.begin(), w.end()) - w.begin();
  const int base = diagonal_shift<N>(x[heaviest]);
  std::vector<LogSum<N>> partial(Executor::chunk_count(count));
  for (LogSum<N>& p : partial)
    p.sum = Mat<N>::Zero(n, n);
  executor.run(
      count, decomposition_work(n), [&](Index chunk, Index begin, Index end) {
        thread_local SymmetricEigensolver<N> solver;
        thread_local Vec<N> logs;
        thread_local Mat<N> scaled;
        thread_local Mat<N> term;
        LogSum<N>& part = partial[chunk];
        for (Index i = begin; i < end; ++i) {
          try {
            require_positive_definite<N>(x[i]);
            require_finite<N>(x[i]);
            if (!solver.compute(x[i], true))
              fail(kNoConvergence);
            const Vec<N>& values = solver.eigenvalues();
            if (!(values.minCoeff() > 0.0))
              fail(kNotPositiveDefinite);
            const int k = centring_shift(values.maxCoeff(), values.minCoeff());
            part.shift += w[i] * (k - base);
            shifted_logs<N>(values, k, &logs);
            scaled.noalias() =
                solver.eigenvectors() * (w[i] * logs).asDiagonal();
            term.resize(n, n);
            lower_product_transposed<N>(scaled, solver.eigenvectors(), &term);
            part.sum.template triangularView<Eigen::Lower>() += term;
          } catch (Failure& failure) {
            failure.item = i;
            throw;
          }
        }
      });
  Mat<N> total = Mat<N>::Zero(n, n);
  double shift = 0.0;
  for (const LogSum<N>& p : partial) {
    total += p.sum;
    shift += p.shift;
  }
  const double whole = std::floor(shift + 0.5);
  total.diagonal().array() += (shift - whole) * kLn2;
  return exp_symmetric_shifted<N>(
      Mat<N>(total.template selfadjointView<Eigen::Lower>()),
      base + static_cast<int>(whole));
}

// The Riemannian median, started at the metric's mean.
template <class Geometry, int N>
Estimate<Mat<N>> riemannian_median(const std::vector<Mat<N>>& x,
                                   const std::vector<double>& w,
                                   const SummaryOptions& options,
                                   const Executor& executor) {
  const Mat<N> start = Geometry::mean(x, w, options, executor).point;
  return weiszfeld(RiemannianSpace<Geometry, N>(), x, w, start, options,
                   executor, decomposition_work(x.front().rows()));
}

}  // namespace velmora

#endif  // VELMORA_SUMMARIES_H

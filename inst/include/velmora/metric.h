// The metric interface: what a metric type provides, the batch operations
// that the R layer calls (Metric), and MetricOf, which runs a metric type
// over batches.
//
// Metric is the interface of the batch operations of one metric: maps,
// coordinates, inner products, norms and transport at a base point,
// distances (cross, paired, pairwise), means and medians, each over whole
// batches on an Executor. Operands are numbered from 0 as the arguments of
// each call; a Failure records the operand and the matrix of a batch at
// fault. The metrics' instances are in the table (metric_table.h) and each
// metric's header (affine_invariant_metric(), ...).
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_METRIC_H
#define VELMORA_METRIC_H

#include <type_traits>
#include <utility>
#include <vector>

#include "batch.h"
#include "executor.h"
#include "failure.h"
#include "kernels.h"
#include "summaries.h"
#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Metric types.
//
// Each metric is a class template Geometry<N> over the compile-time order,
// built from a base point sigma, with:
//
//   explicit Geometry(const Mat<N>& sigma);        factorises sigma once
//   Mat<N> log(const Mat<N>& lambda) const;        Log_sigma(lambda)
//   Mat<N> exp(const Mat<N>& v) const;             Exp_sigma(v)
//   double inner(const Mat<N>& u, const Mat<N>& v) const;
//   double norm(const Mat<N>& v) const;
//   Coords<N> vec(const Mat<N>& v) const;          isometric coordinates
//   Mat<N> unvec(const Coords<N>& c) const;        their inverse
//   Coords<N> log_coords(const Mat<N>& x) const;   vec(log(x)), shortest path
//   Mat<N> exp_coords(const Coords<N>& c) const;   exp(unvec(c))
//   void transport(const Mat<N>& lambda, const Slices& v,
//                  const Executor& executor) const;
//                                     parallel transport of every slice of v
//                                     along the geodesic to lambda, in place
//   struct Point;                     what a distance needs of one matrix
//   static Point point(const Mat<N>& x);
//   static double distance(const Point& a, const Point& b);
//
// Points are symmetric matrices read from their lower triangle; tangent
// vectors are symmetric. Every method may throw Failure. Adding a metric
// means one such template in its own header, with the function that returns
// its MetricOf, and one row in the table of metric_table.h.
// ---------------------------------------------------------------------------

// The operations on whole batches that the R layer calls, for one metric.
// The base point and other single matrices are passed as n x n column-major
// data. Operands are numbered as the R functions number their arguments.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual const char* name() const = 0;

  // sigma (0), points (1) -> n x n slices
  virtual void log(const double* sigma, const Batch& points, const Slices& out,
                   const Executor& executor) const = 0;
  // sigma (0), vectors (1) -> n x n slices
  virtual void exp(const double* sigma, const Batch& vectors, const Slices& out,
                   const Executor& executor) const = 0;
  // sigma (0), vectors (1) -> coordinate rows
  virtual void vec(const double* sigma, const Batch& vectors,
                   const CoordinateRows& out,
                   const Executor& executor) const = 0;
  // sigma (0), coordinate rows (1) -> n x n slices
  virtual void unvec(const double* sigma, const CoordinateRows& coords,
                     const Slices& out, const Executor& executor) const = 0;
  // sigma (0), points (1) -> coordinate rows of their logarithms
  virtual void log_coords(const double* sigma, const Batch& points,
                          const CoordinateRows& out,
                          const Executor& executor) const = 0;
  // sigma (0), coordinate rows (1) -> the points they stand for
  virtual void exp_coords(const double* sigma, const CoordinateRows& coords,
                          const Slices& out,
                          const Executor& executor) const = 0;
  // sigma (0), u (1), v (2) -> out[i] = <u_i, v_i>; a batch of one matrix
  // is paired with every matrix of the other
  virtual void inner(const double* sigma, const Batch& u, const Batch& v,
                     double* out, const Executor& executor) const = 0;
  // sigma (0), vectors (1) -> norms
  virtual void norm(const double* sigma, const Batch& vectors, double* out,
                    const Executor& executor) const = 0;
  // sigma (0), lambda (1), vectors (2) -> the transported vectors
  virtual void transport(const double* sigma, const double* lambda,
                         const Batch& vectors, const Slices& out,
                         const Executor& executor) const = 0;
  // x (0), y (1) -> out[i + j * |x|] = d(x_i, y_j)
  virtual void cross_distances(const Batch& x, const Batch& y, double* out,
                               const Executor& executor) const = 0;
  // x (0), y (1) -> out[i] = d(x_i, y_i); a batch of one matrix is paired
  // with every matrix of the other
  virtual void paired_distances(const Batch& x, const Batch& y, double* out,
                                const Executor& executor) const = 0;
  // x (0) -> the distances d(x_i, x_j), i > j, column by column (the order
  // of R's "dist" objects)
  virtual void pairwise_distances(const Batch& x, double* out,
                                  const Executor& executor) const = 0;
  // x (0), weights summing to 1 -> the weighted Frechet mean
  virtual Summary mean(const Batch& x, const std::vector<double>& weights,
                       const SummaryOptions& options,
                       const Executor& executor) const = 0;
  // x (0), weights summing to 1 -> the weighted geometric median
  virtual Summary median(const Batch& x, const std::vector<double>& weights,
                         const SummaryOptions& options,
                         const Executor& executor) const = 0;
};

// Whether orders 2 and 3 use their fixed-size kernels. On by
// default; switched off only to compare them with the general ones.
inline bool fixed_size_kernels();
inline void set_fixed_size_kernels(bool on);

namespace detail {

// Set from R's main thread between calls, read during them.
inline bool& use_fixed_size_kernels() {
  static bool on = true;
  return on;
}

}  // namespace detail

using namespace detail;

inline bool fixed_size_kernels() {
  return use_fixed_size_kernels();
}

inline void set_fixed_size_kernels(bool on) {
  use_fixed_size_kernels() = on;
}

// Calls f(std::integral_constant<int, N>()) with the compile-time order for
// n x n matrices: fixed for 2 and 3, Eigen::Dynamic otherwise.
template <class F>
void with_order(Index n, F&& f) {
  if (fixed_size_kernels() && n == 2) {
    f(std::integral_constant<int, 2>());
  } else if (fixed_size_kernels() && n == 3) {
    f(std::integral_constant<int, 3>());
  } else {
    f(std::integral_constant<int, Eigen::Dynamic>());
  }
}

// The number of pairs of two operands of which either may be one matrix
// paired with every matrix of the other: an empty set gives none.
inline Index paired_count(const Batch& u, const Batch& v) {
  if (u.size() == 1)
    return v.size();
  return u.size();
}

// Transport slice by slice, for metrics whose transport is a closed-form
// map of each vector: move(v) is the transported v.
template <int N, class Move>
void transport_each(const Move& move, const Slices& v,
                    const Executor& executor) {
  for_each_item(executor, v.count, decomposition_work(v.n), [&](Index i) {
    const Mat<N> moved = move(read_lower<N>(v.at(i), v.n));
    require_finite<N>(moved);
    write_matrix<N>(moved, v.at(i));
  });
}

// Tangent vectors go through a geometry's coordinates scaled by a power of
// two first (vec is linear), to a size at which the coordinates neither
// overflow nor underflow. Where tangent vectors have the size of points,
// their coordinates divide them by sigma, in one step (a whitening) or
// after sums of products of the vector (the log-Euclidean derivative): at
// the square root of sigma's size both the vector and its quotient stay
// within about 1e+-154 of one (at unit size, a vector whitened by a sigma
// near 1e307 became subnormal; at sigma's size, its products overflowed).
// Where a geometry declares its vectors dimensionless
// (kDimensionlessTangents), at unit size. The exponent of that size, from
// sigma's n x n entries.
template <class G>
constexpr auto dimensionless_tangents(int)
    -> decltype(G::kDimensionlessTangents) {
  return G::kDimensionlessTangents;
}
template <class G>
constexpr bool dimensionless_tangents(long) {
  return false;
}
template <class G>
int tangent_exponent(const double* sigma, Index n) {
  if (dimensionless_tangents<G>(0))
    return 0;
  return scale_exponent(Eigen::Map<const Eigen::MatrixXd>(sigma, n, n)) / 2;
}

// The batch operations of the Metric interface for one metric type: a
// metric's header defines the one instance, MetricOf<Geometry>(name).
template <template <int> class Geometry>
class MetricOf final : public Metric {
 public:
  explicit MetricOf(const char* name) : name_(name) {}
  const char* name() const override {
    return name_;
  }

  void log(const double* sigma, const Batch& points, const Slices& out,
           const Executor& executor) const override {
    at_base(sigma, points.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, points.size(), points.n, 1, [&](Index i) {
        const Mat<N> v = g.log(read_lower<N>(points.items[i], points.n));
        require_finite<N>(v);
        write_matrix<N>(v, out.at(i));
      });
    });
  }

  void exp(const double* sigma, const Batch& vectors, const Slices& out,
           const Executor& executor) const override {
    at_base(sigma, vectors.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, vectors.size(), vectors.n, 1, [&](Index i) {
        const Mat<N> p =
            g.exp(read_symmetric_part<N>(vectors.items[i], vectors.n));
        require_finite<N>(p);
        write_matrix<N>(p, out.at(i));
      });
    });
  }

  // Where sums of products of entries beyond half the double range
  // overflow although the coordinates do not, they are taken again of the
  // vector scaled as for its norm (see tangent_exponent()) and scaled back:
  // only a coordinate that is itself beyond the range fails. Other vectors
  // take the one pass, unscaled, as before.
  void vec(const double* sigma, const Batch& vectors, const CoordinateRows& out,
           const Executor& executor) const override {
    at_base(sigma, vectors.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      const int base = tangent_exponent<Geometry<N>>(sigma, vectors.n);
      each(executor, vectors.size(), vectors.n, 1, [&](Index i) {
        const Mat<N> v = read_symmetric_part<N>(vectors.items[i], vectors.n);
        Coords<N> c = g.vec(v);
        if (!c.allFinite()) {
          const int e = scale_exponent(v) - base;
          c = scaled_by(g.vec(scaled_by(v, e)), -e);
          require_finite_coords(c);
        }
        out.write<N>(i, c);
      });
    });
  }

  // The inverse of vec, again at a second pass where the first overflows:
  // the coordinates scaled to the size of those of a vector at
  // tangent_exponent(), and the vector scaled back.
  void unvec(const double* sigma, const CoordinateRows& coords,
             const Slices& out, const Executor& executor) const override {
    at_base(sigma, out.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      const int base = tangent_exponent<Geometry<N>>(sigma, out.n);
      each(executor, coords.count, out.n, 1, [&](Index i) {
        const Coords<N> c = coords.read<N>(i);
        Mat<N> v = g.unvec(c);
        if (!v.allFinite()) {
          const int e = scale_exponent(c) + base;
          v = scaled_by(g.unvec(scaled_by(c, e)), -e);
          require_finite<N>(v);
        }
        write_matrix<N>(v, out.at(i));
      });
    });
  }

  void log_coords(const double* sigma, const Batch& points,
                  const CoordinateRows& out,
                  const Executor& executor) const override {
    at_base(sigma, points.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, points.size(), points.n, 1, [&](Index i) {
        const Coords<N> c =
            g.log_coords(read_lower<N>(points.items[i], points.n));
        require_finite_coords(c);
        out.write<N>(i, c);
      });
    });
  }

  void exp_coords(const double* sigma, const CoordinateRows& coords,
                  const Slices& out, const Executor& executor) const override {
    at_base(sigma, out.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, coords.count, out.n, 1, [&](Index i) {
        const Mat<N> p = g.exp_coords(coords.read<N>(i));
        require_finite<N>(p);
        write_matrix<N>(p, out.at(i));
      });
    });
  }

  // Through the isometric coordinates, whose dot product is the inner
  // product: with the vectors scaled first (see tangent_exponent()), no
  // intermediate leaves the double range unless the value does.
  void inner(const double* sigma, const Batch& u, const Batch& v, double* out,
             const Executor& executor) const override {
    const Index count = paired_count(u, v);
    at_base(sigma, u.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      const int base = tangent_exponent<Geometry<N>>(sigma, u.n);
      each(executor, count, u.n, 1, [&](Index i) {
        const Mat<N> a =
            read_symmetric_part<N>(u.items[u.size() == 1 ? 0 : i], u.n);
        const Mat<N> b =
            read_symmetric_part<N>(v.items[v.size() == 1 ? 0 : i], v.n);
        const int ea = scale_exponent(a) - base;
        const int eb = scale_exponent(b) - base;
        const Scaled dot =
            scaled_dot(g.vec(scaled_by(a, ea)), g.vec(scaled_by(b, eb)));
        out[i] = in_range(dot.mantissa, dot.exponent + ea + eb);
      });
    });
  }

  void norm(const double* sigma, const Batch& vectors, double* out,
            const Executor& executor) const override {
    at_base(sigma, vectors.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      const int base = tangent_exponent<Geometry<N>>(sigma, vectors.n);
      each(executor, vectors.size(), vectors.n, 1, [&](Index i) {
        const Mat<N> v = read_symmetric_part<N>(vectors.items[i], vectors.n);
        const int e = scale_exponent(v) - base;
        const Scaled length = scaled_norm(g.vec(scaled_by(v, e)));
        out[i] = in_range(length.mantissa, length.exponent + e);
      });
    });
  }

  void transport(const double* sigma, const double* lambda,
                 const Batch& vectors, const Slices& out,
                 const Executor& executor) const override {
    at_base(sigma, vectors.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      const Index n = vectors.n;
      for (Index i = 0; i < vectors.size(); ++i) {
        write_matrix<N>(read_symmetric_part<N>(vectors.items[i], n), out.at(i));
      }
      const Mat<N> target = read_lower<N>(lambda, n);
      try {
        g.transport(target, out, executor);
      } catch (Failure& failure) {
        // A failure of the geometry of lambda, or of one vector.
        if (failure.operand < 0)
          failure.operand = failure.item < 0 ? 1 : 2;
        throw;
      }
    });
  }

  // A failed distance is charged to the matrix of y (of x, for the pairwise
  // distances) whose pair failed.
  void cross_distances(const Batch& x, const Batch& y, double* out,
                       const Executor& executor) const override {
    const Index rows = x.size();
    distances_over(x, y, rows * y.size(), out, executor, [rows](Index k) {
      return std::make_pair(k % rows, k / rows);
    });
  }

  void paired_distances(const Batch& x, const Batch& y, double* out,
                        const Executor& executor) const override {
    const bool one_x = x.size() == 1;
    const bool one_y = y.size() == 1;
    distances_over(x, y, paired_count(x, y), out, executor,
                   [one_x, one_y](Index k) {
                     return std::make_pair(one_x ? 0 : k, one_y ? 0 : k);
                   });
  }

  void pairwise_distances(const Batch& x, double* out,
                          const Executor& executor) const override {
    with_order(x.n, [&](auto order) {
      constexpr int N = decltype(order)::value;
      const auto px = points_of<N>(x, 0, executor);
      const Index count = x.size();
      const Index pairs = count * (count - 1) / 2;
      executor.run(pairs, decomposition_work(x.n),
                   [&](Index, Index begin, Index end) {
                     // The pair (i, j), i > j, at flat position begin.
                     Index j = 0;
                     Index column_start = 0;
                     while (column_start + (count - 1 - j) <= begin) {
                       column_start += count - 1 - j;
                       ++j;
                     }
                     Index i = j + 1 + (begin - column_start);
                     for (Index k = begin; k < end; ++k) {
                       out[k] = distance<N>(px[i], px[j], 0, i);
                       if (++i == count) {
                         ++j;
                         i = j + 1;
                       }
                     }
                   });
    });
  }

  Summary mean(const Batch& x, const std::vector<double>& weights,
               const SummaryOptions& options,
               const Executor& executor) const override {
    Summary out;
    with_order(x.n, [&](auto order) {
      constexpr int N = decltype(order)::value;
      out = summarise<N>(x, false, [&](const std::vector<Mat<N>>& points) {
        return Geometry<N>::mean(points, weights, options, executor);
      });
    });
    return out;
  }

  Summary median(const Batch& x, const std::vector<double>& weights,
                 const SummaryOptions& options,
                 const Executor& executor) const override {
    Summary out;
    with_order(x.n, [&](auto order) {
      constexpr int N = decltype(order)::value;
      out = summarise<N>(x, true, [&](const std::vector<Mat<N>>& points) {
        return Geometry<N>::median(points, weights, options, executor);
      });
    });
    return out;
  }

 private:
  // Builds the geometry at sigma (its failures charged to operand 0) and
  // calls f(geometry, order).
  template <class F>
  static void at_base(const double* sigma, Index n, F&& f) {
    with_order(n, [&](auto order) {
      constexpr int N = decltype(order)::value;
      const Geometry<N> g =
          on_operand(0, [&] { return Geometry<N>(read_lower<N>(sigma, n)); });
      f(g, order);
    });
  }

  // Items of operand `operand`, failures charged to it.
  template <class F>
  static void each(const Executor& executor, Index count, Index n, int operand,
                   F item) {
    on_operand(operand, [&] {
      for_each_item(executor, count, decomposition_work(n), item);
      return 0;
    });
  }

  // The factored points of a set, before a loop over them whose progress
  // the executor tells.
  template <int N>
  static std::vector<typename Geometry<N>::Point> points_of(
      const Batch& x, int operand, const Executor& executor) {
    std::vector<typename Geometry<N>::Point> points(x.size());
    each(executor.without_progress(), x.size(), x.n, operand, [&](Index i) {
      points[i] = Geometry<N>::point(read_lower<N>(x.items[i], x.n));
    });
    return points;
  }

  // Reads the set once and runs estimate on it. When every matrix is the
  // same, that matrix is the answer, exactly.
  template <int N, class F>
  static Summary summarise(const Batch& x, bool median, F estimate) {
    std::vector<Mat<N>> points(x.size());
    for (Index i = 0; i < x.size(); ++i)
      points[i] = read_lower<N>(x.items[i], x.n);
    const bool all_same = all_equal<N>(points);
    Estimate<Mat<N>> e;
    if (median && all_same) {
      // Checked like any other set, then answered without iterating:
      // Weiszfeld's weights 1 / d_i are undefined there.
      on_operand(0, [&] { return Geometry<N>(points.front()); });
      e.point = points.front();
      e.gradient_norm = 0.0;
    } else {
      e = on_operand(0, [&] { return estimate(points); });
    }
    if (all_same)
      e.point = points.front();
    Summary out;
    out.point = e.point;
    out.iterations = e.iterations;
    out.converged = e.converged;
    out.gradient_norm = e.gradient_norm;
    return out;
  }

  // out[k] = d(x_i, y_j) for (i, j) = pair(k), k in [0, count).
  template <class Pair>
  static void distances_over(const Batch& x, const Batch& y, Index count,
                             double* out, const Executor& executor, Pair pair) {
    with_order(x.n, [&](auto order) {
      constexpr int N = decltype(order)::value;
      const auto px = points_of<N>(x, 0, executor);
      const auto py = points_of<N>(y, 1, executor);
      executor.run(
          count, decomposition_work(x.n), [&](Index, Index begin, Index end) {
            for (Index k = begin; k < end; ++k) {
              const std::pair<Index, Index> ij = pair(k);
              out[k] = distance<N>(px[ij.first], py[ij.second], 1, ij.second);
            }
          });
    });
  }

  // One distance, its failure charged to the given operand and item.
  template <int N>
  static double distance(const typename Geometry<N>::Point& a,
                         const typename Geometry<N>::Point& b, int operand,
                         Index item) {
    try {
      return in_range(Geometry<N>::distance(a, b), 0);
    } catch (Failure& failure) {
      failure.operand = operand;
      failure.item = item;
      throw;
    }
  }

  template <class C>
  static void require_finite_coords(const C& c) {
    if (!c.allFinite())
      fail(kNotFinite);
  }

  const char* name_;
};

}  // namespace velmora

#endif  // VELMORA_METRIC_H

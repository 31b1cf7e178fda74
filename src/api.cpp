// The glue between the R functions and the geometry core. Each entry point
// reads its operands (a matrix, an n x n x N array or a list of matrices,
// all of double storage and checked by the R layer), allocates the result
// in R, runs the core on it, and returns it. A failure of the core comes
// back as a character vector (message, operand, item) for the R layer to
// raise with the argument's name; an interrupt becomes R's own.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

// Rcpp (here through RcppEigen) must come before any header of R itself,
// which RcppThread includes.
#include <RcppEigen.h>
#include <RcppThread.h>

#include "instances.h"

// After instances.h, which keeps the metric types from being compiled here.
#include <velmora/metric_table.h>

namespace {

using velmora::Batch;
using velmora::CoordinateRows;
using velmora::Executor;
using velmora::Index;
using velmora::Slices;

bool all_finite(const double* x, R_xlen_t size) {
  for (R_xlen_t i = 0; i < size; ++i) {
    if (!std::isfinite(x[i]))
      return false;
  }
  return true;
}

bool is_single_matrix(SEXP x) {
  return !Rf_isNewList(x) && Rf_length(Rf_getAttrib(x, R_DimSymbol)) == 2;
}

// The order of the matrices of x, or 0 for an empty list.
Index order_of(SEXP x) {
  if (Rf_isNewList(x)) {
    if (Rf_xlength(x) == 0)
      return 0;
    return Rf_nrows(VECTOR_ELT(x, 0));
  }
  return INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
}

Batch batch_of(SEXP x) {
  Batch batch;
  batch.n = order_of(x);
  if (Rf_isNewList(x)) {
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
      batch.items.push_back(REAL(VECTOR_ELT(x, i)));
    return batch;
  }
  const Index size = batch.n * batch.n;
  const Index count = size == 0 ? 0 : Rf_xlength(x) / size;
  for (Index i = 0; i < count; ++i)
    batch.items.push_back(REAL(x) + i * size);
  return batch;
}

// A result with the given dimensions (none: a plain vector). It is not
// initialised: the core writes every entry, and writing it first on the
// worker threads spreads the cost of its fresh pages over them. Results of
// 0 x 0 matrices, which the core never sees, are zero.
Rcpp::NumericVector result(std::vector<Index> dims, Index n) {
  Index total = 1;
  for (const Index d : dims)
    total *= d;
  Rcpp::NumericVector out(Rcpp::no_init(total));
  if (n == 0)
    std::fill(out.begin(), out.end(), 0.0);
  if (dims.size() > 1) {
    Rcpp::IntegerVector dim(dims.begin(), dims.end());
    out.attr("dim") = dim;
  }
  return out;
}

// n x n for one matrix, n x n x count for a batch.
Rcpp::NumericVector matrices(Index n, Index count, bool single) {
  if (single)
    return result({n, n}, n);
  return result({n, n, count}, n);
}

// A vector of n(n + 1)/2 for one matrix, count rows for a batch.
Rcpp::NumericVector coordinate_rows(Index n, Index count, bool single) {
  const Index length = n * (n + 1) / 2;
  if (single)
    return result({length}, n);
  return result({count, length}, n);
}

Slices slices_of(Rcpp::NumericVector& out, Index n, Index count) {
  return {n, count, out.begin()};
}

CoordinateRows rows_of(Rcpp::NumericVector& out, Index count, Index length) {
  return {count, length, out.begin()};
}

SEXP failure_value(const velmora::Failure& failure) {
  return Rcpp::CharacterVector::create(failure.what(),
                                       std::to_string(failure.operand),
                                       std::to_string(failure.item));
}

// Runs compute(), handing failures of the core back to R as values.
template <class F>
SEXP guarded(F compute) {
  try {
    return compute();
  } catch (const velmora::Failure& failure) {
    return failure_value(failure);
  } catch (const RcppThread::UserInterruptException&) {
    throw Rcpp::internal::InterruptedException();
  }
}

// The executor of a call: its threads, and progress reported to an R
// function (on R's thread) unless progress is NULL.
Executor executor_for(int threads, SEXP progress) {
  if (Rf_isNull(progress))
    return Executor(threads);
  const Rcpp::Function report(progress);
  return Executor(threads, [report](double fraction) { report(fraction); });
}

const velmora::Metric& metric(int index) {
  if (index < 0 || index >= velmora::metric_count())
    Rcpp::stop("Unknown metric");
  return velmora::metric_at(index);
}

// The operands of a map at sigma: the result has one matrix (or coordinate
// vector) per matrix of x.
struct MapOperands {
  MapOperands(SEXP sigma, SEXP x)
      : base(REAL(sigma)),
        n(Rf_nrows(sigma)),
        single(is_single_matrix(x)),
        batch(batch_of(x)) {
    batch.n = n;
  }
  const double* base;
  Index n;
  bool single;
  Batch batch;
};

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector metric_names_cpp() {
  Rcpp::CharacterVector names(velmora::metric_count());
  for (int i = 0; i < velmora::metric_count(); ++i)
    names[i] = velmora::metric_at(i).name();
  return names;
}

namespace {

// An operation at the base point sigma over the matrices of x: allocate(op)
// makes the R result, run(metric, op, out, executor) fills it.
template <class Allocate, class Run>
SEXP at_base_point(int metric_index, SEXP sigma, SEXP x, int threads,
                   SEXP progress, Allocate allocate, Run run) {
  return guarded([&] {
    const MapOperands op(sigma, x);
    Rcpp::NumericVector out = allocate(op);
    if (op.n > 0)
      run(metric(metric_index), op, out, executor_for(threads, progress));
    return SEXP(out);
  });
}

Rcpp::NumericVector matrices_for(const MapOperands& op) {
  return matrices(op.n, op.batch.size(), op.single);
}

Rcpp::NumericVector coordinates_for(const MapOperands& op) {
  return coordinate_rows(op.n, op.batch.size(), op.single);
}

Slices slices_for(const MapOperands& op, Rcpp::NumericVector& out) {
  return slices_of(out, op.n, op.batch.size());
}

CoordinateRows rows_for(const MapOperands& op, Rcpp::NumericVector& out) {
  return rows_of(out, op.batch.size(), op.n * (op.n + 1) / 2);
}

}  // namespace

// [[Rcpp::export(rng = false)]]
SEXP geometry_log_cpp(int metric_index, SEXP sigma, SEXP x, int threads,
                      SEXP progress) {
  return at_base_point(metric_index, sigma, x, threads, progress, matrices_for,
                       [](const velmora::Metric& m, const MapOperands& op,
                          Rcpp::NumericVector& out, const Executor& e) {
                         m.log(op.base, op.batch, slices_for(op, out), e);
                       });
}

// [[Rcpp::export(rng = false)]]
SEXP geometry_exp_cpp(int metric_index, SEXP sigma, SEXP v, int threads,
                      SEXP progress) {
  return at_base_point(metric_index, sigma, v, threads, progress, matrices_for,
                       [](const velmora::Metric& m, const MapOperands& op,
                          Rcpp::NumericVector& out, const Executor& e) {
                         m.exp(op.base, op.batch, slices_for(op, out), e);
                       });
}

// [[Rcpp::export(rng = false)]]
SEXP geometry_vec_cpp(int metric_index, SEXP sigma, SEXP v, int threads,
                      SEXP progress) {
  return at_base_point(metric_index, sigma, v, threads, progress,
                       coordinates_for,
                       [](const velmora::Metric& m, const MapOperands& op,
                          Rcpp::NumericVector& out, const Executor& e) {
                         m.vec(op.base, op.batch, rows_for(op, out), e);
                       });
}

// [[Rcpp::export(rng = false)]]
SEXP geometry_log_coords_cpp(int metric_index, SEXP sigma, SEXP x, int threads,
                             SEXP progress) {
  return at_base_point(metric_index, sigma, x, threads, progress,
                       coordinates_for,
                       [](const velmora::Metric& m, const MapOperands& op,
                          Rcpp::NumericVector& out, const Executor& e) {
                         m.log_coords(op.base, op.batch, rows_for(op, out), e);
                       });
}

// coords: one coordinate vector, or a matrix with one row per vector.
// [[Rcpp::export(rng = false)]]
SEXP geometry_unvec_cpp(int metric_index, SEXP sigma, SEXP coords,
                        bool to_points, int threads, SEXP progress) {
  return guarded([&] {
    const Index n = Rf_nrows(sigma);
    const bool single = !Rf_isMatrix(coords);
    const Index count = single ? 1 : Rf_nrows(coords);
    const Index length = n * (n + 1) / 2;
    Rcpp::NumericVector out = matrices(n, count, single);
    if (n > 0) {
      const CoordinateRows rows{count, length, REAL(coords)};
      const velmora::Metric& m = metric(metric_index);
      const Slices slices = slices_of(out, n, count);
      if (to_points)
        m.exp_coords(REAL(sigma), rows, slices,
                     executor_for(threads, progress));
      else
        m.unvec(REAL(sigma), rows, slices, executor_for(threads, progress));
    }
    return SEXP(out);
  });
}

// [[Rcpp::export(rng = false)]]
SEXP geometry_inner_cpp(int metric_index, SEXP sigma, SEXP u, SEXP v,
                        int threads, SEXP progress) {
  return guarded([&] {
    const MapOperands first(sigma, u);
    const MapOperands second(sigma, v);
    const Index count = velmora::paired_count(first.batch, second.batch);
    Rcpp::NumericVector out = result({count}, first.n);
    if (first.n > 0) {
      metric(metric_index)
          .inner(first.base, first.batch, second.batch, out.begin(),
                 executor_for(threads, progress));
    }
    return SEXP(out);
  });
}

// [[Rcpp::export(rng = false)]]
SEXP geometry_norm_cpp(int metric_index, SEXP sigma, SEXP v, int threads,
                       SEXP progress) {
  return at_base_point(
      metric_index, sigma, v, threads, progress,
      [](const MapOperands& op) { return result({op.batch.size()}, op.n); },
      [](const velmora::Metric& m, const MapOperands& op,
         Rcpp::NumericVector& out,
         const Executor& e) { m.norm(op.base, op.batch, out.begin(), e); });
}

// [[Rcpp::export(rng = false)]]
SEXP geometry_transport_cpp(int metric_index, SEXP sigma, SEXP lambda, SEXP v,
                            int threads, SEXP progress) {
  return at_base_point(metric_index, sigma, v, threads, progress, matrices_for,
                       [lambda](const velmora::Metric& m, const MapOperands& op,
                                Rcpp::NumericVector& out, const Executor& e) {
                         m.transport(op.base, REAL(lambda), op.batch,
                                     slices_for(op, out), e);
                       });
}

// Distances between the matrices of x and y: a number for two matrices, a
// vector for a matrix and a batch, a |x| x |y| matrix for two batches, and
// the pairwise distances of x (R's "dist" order) when y is NULL.
// [[Rcpp::export(rng = false)]]
SEXP geometry_dist_cpp(int metric_index, SEXP x, SEXP y, int threads,
                       SEXP progress) {
  return guarded([&] {
    const velmora::Metric& m = metric(metric_index);
    Batch bx = batch_of(x);
    if (Rf_isNull(y)) {
      const Index count = bx.size();
      Rcpp::NumericVector out = result({count * (count - 1) / 2}, bx.n);
      if (bx.n > 0)
        m.pairwise_distances(bx, out.begin(), executor_for(threads, progress));
      return SEXP(out);
    }
    Batch by = batch_of(y);
    if (bx.n == 0)
      bx.n = by.n;
    by.n = bx.n;
    const bool matrix_result = !is_single_matrix(x) && !is_single_matrix(y);
    Rcpp::NumericVector out = matrix_result
                                  ? result({bx.size(), by.size()}, bx.n)
                                  : result({bx.size() * by.size()}, bx.n);
    if (bx.n > 0)
      m.cross_distances(bx, by, out.begin(), executor_for(threads, progress));
    return SEXP(out);
  });
}

namespace {

// The largest |x_ij - x_ji| that still counts as rounding, relative to the
// largest entry (as isSymmetric() allows for rounding).
constexpr double kSymmetryTolerance =
    100.0 * std::numeric_limits<double>::epsilon();

// How far an n x n matrix is from symmetric: 0 exactly symmetric, 1 within
// rounding, 2 beyond.
int asymmetry(const double* x, Index n) {
  double largest = 0.0;
  double difference = 0.0;
  for (Index j = 0; j < n; ++j) {
    largest = std::max(largest, std::abs(x[j + j * n]));
    for (Index i = j + 1; i < n; ++i) {
      const double a = x[i + j * n];
      const double b = x[j + i * n];
      largest = std::max(largest, std::max(std::abs(a), std::abs(b)));
      difference = std::max(difference, std::abs(a - b));
    }
  }
  if (difference == 0.0)
    return 0;
  return difference <= kSymmetryTolerance * largest ? 1 : 2;
}

}  // namespace

// What the R layer needs to know of a matrix, an n x n x N array or a list
// of square matrices, all of double storage: the first item (from 1) with a
// non-finite entry, the first that is not symmetric to rounding (only when
// symmetric is true), and whether any item is symmetric only to rounding.
// Items are counted from 1; 0 means none.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector inspect_set_cpp(SEXP x, bool symmetric) {
  const Batch batch = batch_of(x);
  Index nonfinite = 0;
  Index asymmetric = 0;
  bool inexact = false;
  const Index size = batch.n * batch.n;
  for (Index i = 0; i < batch.size(); ++i) {
    const double* item = batch.items[i];
    if (nonfinite == 0 && !all_finite(item, size)) {
      nonfinite = i + 1;
      continue;
    }
    if (!symmetric || asymmetric != 0)
      continue;
    const int a = asymmetry(item, batch.n);
    if (a == 2)
      asymmetric = i + 1;
    inexact = inexact || a == 1;
  }
  return Rcpp::IntegerVector::create(static_cast<int>(nonfinite),
                                     static_cast<int>(asymmetric),
                                     inexact ? 1 : 0);
}

// The symmetric part of every matrix of a double matrix or n x n x N array,
// as a new object with the same attributes. Entries are halved before they
// are added, so that nothing overflows.
// [[Rcpp::export(rng = false)]]
SEXP symmetric_part_cpp(SEXP x) {
  Rcpp::NumericVector out = Rcpp::clone(Rcpp::NumericVector(x));
  Batch batch = batch_of(out);
  const Index n = batch.n;
  for (Index k = 0; k < batch.size(); ++k) {
    double* m = out.begin() + k * n * n;
    for (Index j = 0; j < n; ++j) {
      for (Index i = j + 1; i < n; ++i) {
        const double value = 0.5 * m[i + j * n] + 0.5 * m[j + i * n];
        m[i + j * n] = value;
        m[j + i * n] = value;
      }
    }
  }
  return out;
}

// Whether every matrix of x is positive definite as the geometry core tests
// it (a Cholesky factorisation whose pivots keep their digits): NULL, or the
// failure (message, operand 0, item) for the R layer to raise.
// [[Rcpp::export(rng = false)]]
SEXP check_points_cpp(SEXP x) {
  return guarded([&]() -> SEXP {
    const Batch batch = batch_of(x);
    velmora::for_each_item(Executor(1), batch.size(), 0.0, [&](Index i) {
      velmora::on_operand(0, [&] {
        return velmora::cholesky_factor<Eigen::Dynamic>(
            velmora::read_lower<Eigen::Dynamic>(batch.items[i], batch.n));
      });
    });
    return R_NilValue;
  });
}

// d(x_i, y_i): a vector with one distance per pair, a single matrix paired
// with every matrix of the other operand.
// [[Rcpp::export(rng = false)]]
SEXP geometry_paired_dist_cpp(int metric_index, SEXP x, SEXP y, int threads,
                              SEXP progress) {
  return guarded([&] {
    const velmora::Metric& m = metric(metric_index);
    Batch bx = batch_of(x);
    Batch by = batch_of(y);
    bx.n = by.n = std::max(bx.n, by.n);  // an empty list has order 0
    const Index count = velmora::paired_count(bx, by);
    Rcpp::NumericVector out = result({count}, bx.n);
    if (count > 0)
      m.paired_distances(bx, by, out.begin(), executor_for(threads, progress));
    return SEXP(out);
  });
}

// The cores this process may run on: on Linux those of its affinity mask
// (taskset, a container's cpuset), which may be fewer than the machine's;
// threads beyond them only take turns.
// [[Rcpp::export(rng = false)]]
int hardware_threads_cpp() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0)
      return count;
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

// The weighted mean (median = false) or median of the set x, with weights
// summing to one: the matrix, with attributes iterations, converged and
// gradient_norm (NA for the closed forms). progress, unless NULL, is an R
// function called with the iteration and its criterion after each
// iteration.
// [[Rcpp::export(rng = false)]]
SEXP geometry_summary_cpp(int metric_index, SEXP x, Rcpp::NumericVector weights,
                          bool median, double tol, int max_iter, int threads,
                          SEXP progress) {
  return guarded([&] {
    const Batch batch = batch_of(x);
    const std::vector<double> w(weights.begin(), weights.end());
    velmora::SummaryOptions options;
    options.tol = tol;
    options.max_iter = max_iter;
    if (!Rf_isNull(progress)) {
      const Rcpp::Function report(progress);
      options.on_iteration = [report](int iteration, double criterion) {
        report(iteration, criterion);
      };
    }
    const velmora::Metric& m = metric(metric_index);
    const velmora::Summary s =
        median ? m.median(batch, w, options, Executor(threads))
               : m.mean(batch, w, options, Executor(threads));
    Rcpp::NumericMatrix out(batch.n, batch.n);
    std::copy(s.point.data(), s.point.data() + s.point.size(), out.begin());
    out.attr("iterations") = s.iterations;
    out.attr("converged") = s.converged;
    out.attr("gradient_norm") =
        std::isnan(s.gradient_norm) ? NA_REAL : s.gradient_norm;
    return SEXP(out);
  });
}

// Switches the fixed-size kernels of orders 2 and 3 off or on, for tests
// that compare them with the general ones; returns the previous setting.
// [[Rcpp::export(rng = false)]]
bool fixed_size_kernels_cpp(bool on) {
  const bool previous = velmora::fixed_size_kernels();
  velmora::set_fixed_size_kernels(on);
  return previous;
}

// Switches the AVX2 kernels off or on, for tests that compare them with the
// portable ones; returns whether they ran before (never where the processor
// lacks AVX2 and FMA).
// [[Rcpp::export(rng = false)]]
bool wide_kernels_cpp(bool on) {
  const bool previous = velmora::wide_kernels();
  velmora::set_wide_kernels(on);
  return previous;
}

// Whether every entry of a double array is finite, without the logical
// vector that all(is.finite(x)) would allocate.
// [[Rcpp::export(rng = false)]]
bool all_finite_cpp(const Rcpp::NumericVector& x) {
  return all_finite(x.begin(), x.size());
}

namespace {

// The metric given as the functions' default (every name, in the table's
// order) or as one exact name; -1 for anything else.
int plain_metric_index(SEXP metric) {
  if (TYPEOF(metric) != STRSXP)
    return -1;
  const int count = velmora::metric_count();
  const R_xlen_t length = Rf_xlength(metric);
  if (length == 1) {
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(CHAR(STRING_ELT(metric, 0)),
                      velmora::metric_at(i).name()) == 0)
        return i;
    }
    return -1;
  }
  if (length != count)
    return -1;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(metric, i)),
                    velmora::metric_at(i).name()) != 0)
      return -1;
  }
  return 0;
}

// The order of x if it is a non-empty square double matrix of finite
// entries (and exactly symmetric, when it is a point), else 0.
Index plain_matrix_order(SEXP x, bool point) {
  if (TYPEOF(x) != REALSXP)
    return 0;
  const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1])
    return 0;
  const Index n = INTEGER(dim)[0];
  if (!all_finite(REAL(x), Rf_xlength(x)) || (point && asymmetry(REAL(x), n)))
    return 0;
  return n;
}

// A thread count the R layer would accept: NULL, or one whole number of at
// least 1 (the count of one operation on two matrices does not matter).
bool plain_threads(SEXP threads) {
  if (Rf_isNull(threads))
    return true;
  if ((TYPEOF(threads) != REALSXP && TYPEOF(threads) != INTSXP) ||
      Rf_xlength(threads) != 1 ||
      Rf_getAttrib(threads, R_DimSymbol) != R_NilValue)
    return false;
  const double t = Rf_asReal(threads);
  return std::isfinite(t) && t >= 1.0 && t == std::floor(t) &&
         t <= std::numeric_limits<int>::max();
}

enum class QuickOperation { log = 0, exp = 1, vec = 2, dist = 3 };

}  // namespace

// One operation on two matrices, for the common call whose arguments need
// no conversion: two square double matrices of one order with finite
// entries (points exactly symmetric), the metric by its exact name or the
// default, threads and the option velmora.threads NULL or valid. For these,
// a few comparisons here replace the R layer's checks, which cost more than
// the operation itself at small n. Anything else, and any failure of the
// core, returns NULL: the R function then takes its full path, which checks
// every argument and words the error. Matrices come back with the dimnames
// of the base point (else of the other matrix).
// [[Rcpp::export(rng = false)]]
SEXP quick_pair_cpp(SEXP operation, SEXP metric, SEXP a, SEXP b, SEXP threads) {
  static const SEXP threads_option = Rf_install("velmora.threads");
  const int index = plain_metric_index(metric);
  const auto op = static_cast<QuickOperation>(Rf_asInteger(operation));
  const bool b_is_point =
      op == QuickOperation::log || op == QuickOperation::dist;
  const Index n = plain_matrix_order(a, true);
  if (index < 0 || n == 0 || plain_matrix_order(b, b_is_point) != n ||
      !plain_threads(threads) || !plain_threads(Rf_GetOption1(threads_option)))
    return R_NilValue;
  const velmora::Metric& m = velmora::metric_at(index);
  const Batch second = batch_of(b);
  const Executor executor(1);
  auto with_names = [&](Rcpp::NumericVector out) -> SEXP {
    SEXP names = Rf_getAttrib(a, R_DimNamesSymbol);
    if (Rf_isNull(names))
      names = Rf_getAttrib(b, R_DimNamesSymbol);
    if (!Rf_isNull(names))
      out.attr("dimnames") = names;
    return out;
  };
  try {
    switch (op) {
      case QuickOperation::log: {
        Rcpp::NumericVector out = matrices(n, 1, true);
        m.log(REAL(a), second, slices_of(out, n, 1), executor);
        return with_names(out);
      }
      case QuickOperation::exp: {
        Rcpp::NumericVector out = matrices(n, 1, true);
        m.exp(REAL(a), second, slices_of(out, n, 1), executor);
        return with_names(out);
      }
      case QuickOperation::vec: {
        Rcpp::NumericVector out = coordinate_rows(n, 1, true);
        m.vec(REAL(a), second, rows_of(out, 1, n * (n + 1) / 2), executor);
        return out;
      }
      case QuickOperation::dist: {
        double distance = 0;
        m.cross_distances(batch_of(a), second, &distance, executor);
        return Rcpp::wrap(distance);
      }
    }
  } catch (const velmora::Failure&) {
  }
  return R_NilValue;
}

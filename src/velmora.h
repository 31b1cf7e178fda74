// Declarations that the sources of the native library share.
//
// Two layers live here:
//
// * The registered routines and their kernels (global namespace). Every
//   matrix argument is taken by constant reference and every result is
//   returned by value. Failures are reported with Rcpp::stop and a fixed
//   message; the generated entry layer turns them into R errors.
//
// * The geometry core (namespace velmora): one type per metric that
//   factorises a base point once and answers maps, inner products,
//   coordinates, distances and transport there, and the engine that runs
//   these types over batches of matrices on several threads. Nothing in the
//   core calls R: failures are velmora::Failure exceptions, which the glue
//   (api.cpp) hands back to the R functions.
#ifndef VELMORA_VELMORA_H
#define VELMORA_VELMORA_H

#include <RcppEigen.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Shape contracts (symmetric.cpp).
//
// R builds packages with NDEBUG, which switches off Eigen's own size checks:
// a size mismatch that reached Eigen would read or write out of bounds. Every
// computing function therefore checks the shapes of its operands first.
// ---------------------------------------------------------------------------

// Messages shared by every routine that rejects a malformed operand.
extern const char* const kNotSquareMessage;
extern const char* const kSizeMismatchMessage;
extern const char* const kCoordinateLengthMessage;

void require_square(const Eigen::MatrixXd& x);
// Both square and of the same order.
void require_same_square(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);
// n(n + 1) / 2, the length of the coordinate vector of an n x n symmetric
// matrix, in 64-bit arithmetic.
Eigen::Index packed_length(Eigen::Index n);

// ---------------------------------------------------------------------------
// Symmetric-matrix basics (symmetric.cpp).
// ---------------------------------------------------------------------------

// The off-diagonal weight of the coordinate vector at the identity.
constexpr double kSqrt2 = 1.4142135623730951;

Eigen::MatrixXd symmpart_fast(const Eigen::MatrixXd& x);
Eigen::MatrixXd similarity_transform(const Eigen::MatrixXd& a,
                                     const Eigen::MatrixXd& b);
Eigen::VectorXd vec_at_id_fast(const Eigen::MatrixXd& x);
Eigen::VectorXd scale_vector_for_unvec_cpp(const Eigen::VectorXd& c, int n);

// Removes the sqrt2 weight of a coordinate vector: the n entries at
// position(0), ..., position(n - 1) go through (x * sqrt2) / sqrt2, which
// is x up to the last bit, every other entry through x / sqrt2.
template <typename Position>
Eigen::VectorXd remove_weight(const Eigen::VectorXd& c, Eigen::Index n,
                              Position position) {
  Eigen::VectorXd w = c;
  for (Eigen::Index i = 0; i < n; ++i)
    w(position(i)) *= kSqrt2;
  w /= kSqrt2;  // a true division of every entry, vectorised
  return w;
}

// ---------------------------------------------------------------------------
// Spectral functions of symmetric matrices (spectral.cpp).
// ---------------------------------------------------------------------------

// Eigenvalues in increasing order with orthonormal eigenvectors as columns,
// computed from the lower triangle of a square matrix.
struct SymmetricEigen {
  Eigen::VectorXd values;
  Eigen::MatrixXd vectors;
};

// Decomposes a square matrix; false when the solver does not converge. An
// empty matrix gives an empty decomposition without calling the solver.
bool try_eigen_sym(const Eigen::MatrixXd& s, SymmetricEigen* out);
// The same, stopping with failure_message when the solver fails.
SymmetricEigen eigen_sym(const Eigen::MatrixXd& s, const char* failure_message);
// Stops with "Matrix is not positive definite" at the first value <= 0.
void require_positive_eigenvalues(const Eigen::VectorXd& values);
// The decomposition behind the logarithm and square root of an SPD matrix:
// "Eigendecomposition failed", then "Matrix is not positive definite".
SymmetricEigen eigen_spd(const Eigen::MatrixXd& s);
// V * diag(f) * V^T, not symmetrised afterwards.
Eigen::MatrixXd spectral_reconstruct(const Eigen::MatrixXd& vectors,
                                     const Eigen::VectorXd& f_values);

Eigen::MatrixXd safe_logm_cpp(const Eigen::MatrixXd& s);
Eigen::MatrixXd sqrtm_sympd(const Eigen::MatrixXd& s);
Eigen::MatrixXd expm_sym(const Eigen::MatrixXd& s);
Eigen::MatrixXd sqrtm_sympd_bw(const Eigen::MatrixXd& a);

// The two guarded steps of the metrics that whiten by a square root: any
// std::exception raised inside is replaced by Rcpp::stop(message).
Eigen::MatrixXd sqrtm_or_stop(const Eigen::MatrixXd& s, const char* message);
// R^-1 by an LDLT solve against the identity; the factorisation's status is
// not consulted (a zero pivot contributes zero through the pseudo-inverse).
Eigen::MatrixXd ldlt_inverse_or_stop(const Eigen::MatrixXd& r,
                                     const char* message);

// ---------------------------------------------------------------------------
// Differentials of the matrix exponential and logarithm (differentials.cpp).
// ---------------------------------------------------------------------------

Eigen::MatrixXd dexp_cpp(const Eigen::MatrixXd& x, const Eigen::MatrixXd& e,
                         int n);
Eigen::MatrixXd dlog_cpp(const Eigen::MatrixXd& a, const Eigen::MatrixXd& e,
                         int n);

// First divided differences f[l_i, l_j] (f'(l_i) on the diagonal) of exp
// and of log at the given eigenvalues, free of cancellation.
Eigen::MatrixXd exp_divided_differences(const Eigen::VectorXd& values);
Eigen::MatrixXd log_divided_differences(const Eigen::VectorXd& values);
// Daleckii-Krein: D f(X)[E] = V (F o (V^T E V)) V^T for X = V diag(l) V^T.
Eigen::MatrixXd daleckii_krein(const Eigen::MatrixXd& vectors,
                               const Eigen::MatrixXd& divided_differences,
                               const Eigen::MatrixXd& direction);

// ---------------------------------------------------------------------------
// Log-Cholesky (log_cholesky.cpp).
// ---------------------------------------------------------------------------

// Strictly lower part plus half the diagonal; any shape.
Eigen::MatrixXd half_underscore_cpp(const Eigen::MatrixXd& x);

// ===========================================================================
// The geometry core.
// ===========================================================================
namespace velmora {

using Index = Eigen::Index;

// Matrices of compile-time order N, or Eigen::Dynamic for any order. The
// fixed orders 2 and 3 keep small matrices on the stack; DontAlign lets them
// live in standard containers without aligned allocation.
// (Dynamic sizes keep Eigen's aligned heap storage.)
constexpr int storage_options(int n) {
  return n == Eigen::Dynamic ? Eigen::AutoAlign : Eigen::DontAlign;
}
template <int N>
using Mat = Eigen::Matrix<double, N, N, storage_options(N)>;
template <int N>
using Vec = Eigen::Matrix<double, N, 1, storage_options(N)>;

// Eigen's symmetric eigensolver on a fixed-size matrix type mixes that type
// with its plain (aligned) counterpart inside, which only compiles for the
// aligned one; it lives on the stack or in thread-local storage, where
// alignment costs nothing.
template <int N>
using EigenSolver = Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>>;

// n(n + 1)/2, the length of a coordinate vector, at compile time.
constexpr int packed_order(int n) {
  return n == Eigen::Dynamic ? Eigen::Dynamic : n * (n + 1) / 2;
}
template <int N>
using Coords =
    Eigen::Matrix<double, packed_order(N), 1, storage_options(packed_order(N))>;

// ---------------------------------------------------------------------------
// Failures (engine.cpp).
// ---------------------------------------------------------------------------

// A failure of the core. The message says what went wrong with "{arg}" in
// place of the argument at fault; the engine records which argument
// (operand, from 0) and which matrix of a batch (item, from 0), and the R
// layer puts the argument's name in.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  int operand = -1;
  Index item = -1;
};

[[noreturn]] void fail(const char* message);

extern const char* const kNotPositiveDefinite;
extern const char* const kPivotUnderflow;
extern const char* const kNoConvergence;
extern const char* const kExpOverflow;
extern const char* const kExpUnderflow;
extern const char* const kNotFinite;
extern const char* const kValueOverflow;
extern const char* const kValueUnderflow;

// Runs make() and charges its failures to the given operand.
template <class F>
auto on_operand(int operand, F make) -> decltype(make()) {
  try {
    return make();
  } catch (Failure& failure) {
    if (failure.operand < 0)
      failure.operand = operand;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Small kernels shared by the metric types.
// ---------------------------------------------------------------------------

// log(DBL_MAX) and log(DBL_MIN): beyond them exp leaves the normal range.
constexpr double kLogMax = 709.782712893384;
constexpr double kLogMin = -708.3964185322641;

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

// The symmetric part (x + x^T)/2: how tangent vectors are read.
template <int N>
Mat<N> read_symmetric_part(const double* data, Index n) {
  Mat<N> x(n, n);
  for (Index j = 0; j < n; ++j) {
    for (Index i = j; i < n; ++i) {
      x(i, j) = (data[i + j * n] + data[j + i * n]) * 0.5;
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
      out(i, j) = (x(i, j) + x(j, i)) * 0.5;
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
  const EigenSolver<N> solver(s, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success)
    fail(kNoConvergence);
  return {solver.eigenvalues(), solver.eigenvectors()};
}

template <int N>
Vec<N> eigenvalues(const Mat<N>& s) {
  require_finite<N>(s);
  const EigenSolver<N> solver(s, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success)
    fail(kNoConvergence);
  return solver.eigenvalues();
}

// V diag(f) V^T, exactly symmetric.
template <int N>
Mat<N> spectral(const Mat<N>& vectors, const Vec<N>& f) {
  const Mat<N> scaled = vectors * f.asDiagonal();
  return symmetrized<N>(scaled * vectors.transpose());
}

// The lower Cholesky factor, zero above the diagonal. Fails unless every
// pivot is positive and its square in the normal range: a smaller pivot has
// lost its digits to underflow.
template <int N>
Mat<N> cholesky_factor(const Mat<N>& s) {
  const Eigen::LLT<Mat<N>> llt(s);
  if (llt.info() != Eigen::Success)
    fail(kNotPositiveDefinite);
  Mat<N> l = llt.matrixL();
  for (Index i = 0; i < l.rows(); ++i) {
    const double d = l(i, i);
    if (!(d > 0.0) || !std::isfinite(d))
      fail(kNotPositiveDefinite);
    if (d * d < std::numeric_limits<double>::min())
      fail(kPivotUnderflow);
  }
  return l;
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

// L^-1 X L^-T for a lower-triangular L and symmetric X, exactly symmetric.
template <int N>
Mat<N> whiten(const Mat<N>& l, const Mat<N>& x) {
  const auto tri = l.template triangularView<Eigen::Lower>();
  const Mat<N> left = tri.solve(x);
  const Mat<N> both = tri.solve(left.transpose());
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

// f(X) for an SPD matrix X and a function f of its eigenvalues, after the
// same test of definiteness as every other point (its Cholesky
// factorisation).
template <int N, class F>
Mat<N> spd_function(const Mat<N>& x, F f) {
  cholesky_factor<N>(x);
  const Spectrum<N> s = spectrum<N>(x);
  if (!(s.values.minCoeff() > 0.0))
    fail(kNotPositiveDefinite);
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
// without overflow of the quotient when they are far apart.
inline double log_ratio(double a, double b) {
  const double r = a / b;
  if (r > 0.5 && r < 2.0)
    return std::log1p((a - b) / b);
  return std::log(a) - std::log(b);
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

// ---------------------------------------------------------------------------
// Running work over many matrices (engine.cpp).
// ---------------------------------------------------------------------------

class ProgressReport;

// Runs a loop over [0, count) in chunks on up to `threads` threads. The
// chunks depend on count alone, so that per-chunk partial results, combined
// in chunk order, are the same for every thread count. Small jobs run on the
// calling thread. A failed item stops its chunk; the failure of the
// lowest-numbered item is rethrown once every chunk has ended, so the error
// does not depend on the threads either. A user interrupt in R stops the
// loop between chunks.
class Executor {
 public:
  // progress, if given, is called on the calling thread with the fraction
  // of a long loop done, at most a few times a second.
  using Progress = std::function<void(double fraction)>;
  explicit Executor(int threads = 1, Progress progress = Progress())
      : threads_(threads < 1 ? 1 : threads), progress_(std::move(progress)) {}
  int threads() const {
    return threads_;
  }

  using ChunkBody = std::function<void(Index chunk, Index begin, Index end)>;
  // work_per_item: a rough count of flops, to decide whether threads pay.
  void run(Index count, double work_per_item, const ChunkBody& body) const;

  static Index chunk_count(Index count);
  static Index chunk_begin(Index count, Index chunk);

 private:
  void run_on_threads(Index chunks, const std::function<void(Index)>& run_chunk,
                      ProgressReport* report, std::atomic<bool>* stop) const;

  int threads_;
  Progress progress_;
};

// Runs item(i) for every i, recording i in the failure of a failed item.
template <class F>
void for_each_item(const Executor& executor, Index count, double work, F item) {
  executor.run(count, work, [&item](Index, Index begin, Index end) {
    for (Index i = begin; i < end; ++i) {
      try {
        item(i);
      } catch (Failure& failure) {
        failure.item = i;
        throw;
      }
    }
  });
}

// A rough flop count of one small decomposition of order n.
inline double decomposition_work(Index n) {
  const double order = static_cast<double>(n);
  return 30.0 * order * order * order + 100.0;
}

// ---------------------------------------------------------------------------
// Batches in R's memory.
// ---------------------------------------------------------------------------

// n x n matrices, read-only: the slices of an array or the elements of a
// list, each in column-major storage.
struct Batch {
  Index n = 0;
  std::vector<const double*> items;
  Index size() const {
    return static_cast<Index>(items.size());
  }
};

// Coordinate vectors as the rows of a count x length matrix (R's layout:
// coordinate k of vector i at data[i + k * count]).
struct CoordinateRows {
  Index count = 0;
  Index length = 0;
  double* data = nullptr;
  template <int N>
  Coords<N> read(Index i) const {
    Coords<N> c(length);
    for (Index k = 0; k < length; ++k)
      c(k) = data[i + k * count];
    return c;
  }
  template <int N>
  void write(Index i, const Coords<N>& c) const {
    for (Index k = 0; k < length; ++k)
      data[i + k * count] = c(k);
  }
};

// Matrices written one after another: slice i at data + i n^2.
struct Slices {
  Index n = 0;
  Index count = 0;
  double* data = nullptr;
  double* at(Index i) const {
    return data + i * n * n;
  }
};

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
// means one such template in its own source and one row in the table of
// engine.cpp.
// ---------------------------------------------------------------------------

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
  };
  Frame at(const Point& z) const {
    return {z};
  }
};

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
template <class Geometry, int N>
std::vector<Coords<N>> charts_of(const std::vector<Mat<N>>& x,
                                 const Executor& executor) {
  std::vector<Coords<N>> charts(x.size());
  const Index n = x.empty() ? 0 : x.front().rows();
  for_each_item(executor, static_cast<Index>(x.size()), decomposition_work(n),
                [&](Index i) { charts[i] = Geometry::chart(x[i]); });
  return charts;
}

template <class Geometry, int N>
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
  const auto charts = charts_of<Geometry, N>(x, executor);
  Estimate<Mat<N>> out;
  out.point = Geometry::unchart(chart_average<Geometry, N>(charts, w, executor),
                                x.front().rows());
  return out;
}

template <class Geometry, int N>
Estimate<Mat<N>> flat_median(const std::vector<Mat<N>>& x,
                             const std::vector<double>& w,
                             const SummaryOptions& options,
                             const Executor& executor) {
  const auto charts = charts_of<Geometry, N>(x, executor);
  const Estimate<Coords<N>> median =
      weiszfeld(EuclideanSpace<N>(), charts, w,
                chart_average<Geometry, N>(charts, w, executor), options,
                executor, static_cast<double>(charts.front().size()));
  Estimate<Mat<N>> out;
  out.point = median.data_point >= 0
                  ? x[median.data_point]
                  : Geometry::unchart(median.point, x.front().rows());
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
template <int N>
Mat<N> log_euclidean_average(const std::vector<Mat<N>>& x,
                             const std::vector<double>& w,
                             const Executor& executor) {
  const Index count = static_cast<Index>(x.size());
  const Index n = x.front().rows();
  std::vector<Mat<N>> partial(Executor::chunk_count(count), Mat<N>::Zero(n, n));
  executor.run(
      count, decomposition_work(n), [&](Index chunk, Index begin, Index end) {
        thread_local EigenSolver<N> solver;
        thread_local Mat<N> scaled;
        thread_local Mat<N> term;
        Mat<N>& sum = partial[chunk];
        for (Index i = begin; i < end; ++i) {
          try {
            cholesky_factor<N>(x[i]);
            require_finite<N>(x[i]);
            solver.compute(x[i], Eigen::ComputeEigenvectors);
            if (solver.info() != Eigen::Success)
              fail(kNoConvergence);
            if (!(solver.eigenvalues().minCoeff() > 0.0))
              fail(kNotPositiveDefinite);
            scaled.noalias() = solver.eigenvectors() *
                               (w[i] * solver.eigenvalues().array().log())
                                   .matrix()
                                   .asDiagonal();
            term.resize(n, n);
            lower_product<N>(scaled, solver.eigenvectors().transpose(), &term);
            sum.template triangularView<Eigen::Lower>() += term;
          } catch (Failure& failure) {
            failure.item = i;
            throw;
          }
        }
      });
  Mat<N> total = Mat<N>::Zero(n, n);
  for (const Mat<N>& p : partial)
    total += p;
  return exp_symmetric<N>(
      Mat<N>(total.template selfadjointView<Eigen::Lower>()));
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

// The table of metrics (engine.cpp), in the order of the R layer's names.
int metric_count();
const Metric& metric_at(int index);

// One row of the table per metric, each defined in its metric's source.
const Metric& affine_invariant_metric();
const Metric& log_euclidean_metric();
const Metric& bures_wasserstein_metric();
const Metric& log_cholesky_metric();

// Whether orders 2 and 3 use their fixed-size kernels (engine.cpp). On by
// default; switched off only to compare them with the general ones.
bool fixed_size_kernels();
void set_fixed_size_kernels(bool on);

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

// The batch operations of the Metric interface for one metric type.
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

  void vec(const double* sigma, const Batch& vectors, const CoordinateRows& out,
           const Executor& executor) const override {
    at_base(sigma, vectors.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, vectors.size(), vectors.n, 1, [&](Index i) {
        const Coords<N> c =
            g.vec(read_symmetric_part<N>(vectors.items[i], vectors.n));
        require_finite_coords(c);
        out.write<N>(i, c);
      });
    });
  }

  void unvec(const double* sigma, const CoordinateRows& coords,
             const Slices& out, const Executor& executor) const override {
    at_base(sigma, out.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, coords.count, out.n, 1, [&](Index i) {
        const Mat<N> v = g.unvec(coords.read<N>(i));
        require_finite<N>(v);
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
  // product: with the vectors scaled to unit size first (vec is linear), no
  // intermediate leaves the double range unless the value does.
  void inner(const double* sigma, const Batch& u, const Batch& v, double* out,
             const Executor& executor) const override {
    const Index count = paired_count(u, v);
    at_base(sigma, u.n, [&](const auto& g, auto order) {
      constexpr int N = decltype(order)::value;
      each(executor, count, u.n, 1, [&](Index i) {
        const Mat<N> a =
            read_symmetric_part<N>(u.items[u.size() == 1 ? 0 : i], u.n);
        const Mat<N> b =
            read_symmetric_part<N>(v.items[v.size() == 1 ? 0 : i], v.n);
        const int ea = scale_exponent(a);
        const int eb = scale_exponent(b);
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
      each(executor, vectors.size(), vectors.n, 1, [&](Index i) {
        const Mat<N> v = read_symmetric_part<N>(vectors.items[i], vectors.n);
        const int e = scale_exponent(v);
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

  template <int N>
  static std::vector<typename Geometry<N>::Point> points_of(
      const Batch& x, int operand, const Executor& executor) {
    std::vector<typename Geometry<N>::Point> points(x.size());
    each(executor, x.size(), x.n, operand, [&](Index i) {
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

#endif  // VELMORA_VELMORA_H

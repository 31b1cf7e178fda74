// The affine-invariant metric type.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_AFFINE_INVARIANT_H
#define VELMORA_AFFINE_INVARIANT_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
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
// The affine-invariant geometry at a base point.
//
// Any factor G of sigma = G G^T whitens: Log_S(L) = G log(G^-1 L G^-T) G^T,
// and the same holds for Exp, the inner product and the transport. The
// Cholesky factor is the cheapest and, unlike the square root, is exact
// enough for every matrix that has one. The symmetric square root is kept
// for the coordinates, which are defined with it.
// ---------------------------------------------------------------------------

namespace detail {

// The whitened lambda, G^-1 lambda G^-T = U diag(mu) U^T, is taken from its
// offset from the identity, G^-1 (lambda - sigma) G^-T = U diag(mu - 1) U^T:
// lambda - sigma is exact for nearby matrices, and log(mu) = log1p(mu - 1)
// keeps the digits of a small distance (lambda = sigma gives exactly 0).
// The offsets carry an absolute error of a few eps * max|mu - 1|, so
// log(mu_min) is exact to about n eps max|mu - 1| / mu_min. Where that bound
// passes this tolerance the singular values of G^-1 K (lambda = K K^T) take
// over: they keep the small mu to eps * sqrt(max(mu) / mu).
constexpr double kWhitenedTolerance = 1e-11;

// An exact Newton step of the mean leaves a gradient of about K |g|^2, K
// the change of the Hessian along the step. From the log-Euclidean start K
// is 2e-3 to 1e-2 (on sets of condition 1e2 to 1e8 and EEG covariances).
// Solved only to |g|^2 (K = 1), the first step's residual made up nearly
// all of the next gradient, and cost an iteration more.
constexpr double kCurvatureGuess = 3e-3;

template <int N>
bool offsets_are_accurate(const Vec<N>& offsets,
                          double tolerance = kWhitenedTolerance) {
  const double n = static_cast<double>(offsets.size());
  const double lowest = 1.0 + offsets.minCoeff();
  return lowest > 0.0 && n * std::numeric_limits<double>::epsilon() *
                                 offsets.cwiseAbs().maxCoeff() <=
                             tolerance * lowest;
}

// U and log(mu) of a whitened matrix, with a bound on the rounding error of
// the log(mu), and whether they came from the offsets (see above) or from
// the factors.
template <int N>
struct Whitened {
  Mat<N> vectors;
  Vec<N> log_values;
  double error;
  bool from_offsets;
};

// From the factors: G^-1 K = U S W^T gives mu = s^2.
template <int N>
Whitened<N> from_factors(const Mat<N>& g, const Mat<N>& k) {
  const Mat<N> m = g.template triangularView<Eigen::Lower>().solve(k);
  const Eigen::JacobiSVD<Mat<N>> svd(m, Eigen::ComputeFullU);
  const Vec<N> s = svd.singularValues();
  const double n = static_cast<double>(s.size());
  return {svd.matrixU(), 2.0 * s.array().log().matrix(),
          n * kEps * s.maxCoeff() / s.minCoeff(), false};
}

// What a distance needs of a matrix: the matrix and its Cholesky factor.
template <int N>
struct FactoredPoint {
  Mat<N> x;
  Mat<N> l;
};

// Sum of log(mu)^2 over the generalised eigenvalues mu of (b, a).
template <int N>
double squared_log_spread(const FactoredPoint<N>& a,
                          const FactoredPoint<N>& b) {
  // An offset that overflows (see whiten_offset) leaves only the factors.
  const Mat<N> offset = whiten<N>(a.l, b.x - a.x);
  if (offset.allFinite()) {
    const Vec<N> offsets = eigenvalues<N>(offset);
    if (offsets_are_accurate<N>(offsets))
      return offsets.array().log1p().square().sum();
  }
  const Mat<N> m = a.l.template triangularView<Eigen::Lower>().solve(b.l);
  const Eigen::JacobiSVD<Mat<N>> svd(m);
  return (2.0 * svd.singularValues().array().log()).square().sum();
}

// x coth(x) for x >= 0, given t = exp(-2x): the Hessian of d^2/2 along a
// direction in which the whitened logarithm's eigenvalues differ by 2x.
// x (1 + t) / (1 - t) loses about eps / (2x) to the cancellation in 1 - t;
// below 0.05 the series 1 + x^2/3 - x^4/45 + 2x^6/945 - x^8/4725 takes over,
// its next term below 1e-17 there.
inline double x_coth_x(double x, double t) {
  if (x < 0.05) {
    const double y = x * x;
    return 1.0 +
           y * (1.0 / 3.0 + y * (-1.0 / 45.0 + y * (2.0 / 945.0 - y / 4725.0)));
  }
  return x * (1.0 + t) / (1.0 - t);
}

// The Hessian factors F_jk = x coth(x), x = |l_j - l_k| / 2, for the
// eigenvalues l of a whitened logarithm, times scale, into *f. With
// e_i = exp(l_i), coth(x) = (e_j + e_k) / |e_j - e_k|: one exponential per
// eigenvalue and one quotient per pair, the difference as exact as
// 1 - exp(-2x) is (each e_i to an ulp, so about eps coth(x) relative, 20 eps
// at x = 0.05). Where an e_i would leave the normal range (|l_i| > 700),
// the exponentials of all pairs are taken, vectorised (one tanh per pair
// cost a seventh of the eigendecomposition they come from).
template <int N>
void hessian_factors(const Vec<N>& l, double scale, Mat<N>* f) {
  const Index n = l.size();
  f->resize(n, n);
  if (n > 0 && l.cwiseAbs().maxCoeff() <= 700.0) {
    thread_local Eigen::ArrayXd e;
    e = l.array().exp();
    for (Index k = 0; k < n; ++k) {
      (*f)(k, k) = scale;
      for (Index j = k + 1; j < n; ++j) {
        const double x = 0.5 * std::abs(l(j) - l(k));
        (*f)(j, k) =
            scale * (x < 0.05 ? x_coth_x(x, 0.0)
                              : x * (e(j) + e(k)) / std::abs(e(j) - e(k)));
        (*f)(k, j) = (*f)(j, k);
      }
    }
    return;
  }
  thread_local Eigen::ArrayXd gaps;
  thread_local Eigen::ArrayXd decays;
  gaps.resize(n * (n - 1) / 2);
  Index pair = 0;
  for (Index k = 0; k < n; ++k) {
    for (Index j = k + 1; j < n; ++j)
      gaps(pair++) = std::abs(l(j) - l(k));
  }
  decays = (-gaps).exp();
  pair = 0;
  for (Index k = 0; k < n; ++k) {
    (*f)(k, k) = scale;
    for (Index j = k + 1; j < n; ++j, ++pair) {
      (*f)(j, k) = scale * x_coth_x(0.5 * gaps(pair), decays(pair));
      (*f)(k, j) = (*f)(j, k);
    }
  }
}

// What the Frechet function F(M) = 1/2 sum_i w_i d^2(M, X_i) and its
// derivatives look like from M = L L^T, in the frame whitened by L: with
// log(L^-1 X_i L^-T) = U_i diag(l_i) U_i^T, the gradient is -g,
// g = sum_i w_i U_i diag(l_i) U_i^T, and the Hessian is
// H[D] = sum_i U_i (W_i o U_i^T D U_i) U_i^T with W_i = w_i F_i (kept so,
// weighted, for the products of the conjugate gradients). A state is
// refilled in place from one iterate to the next: its n x n matrices per
// item keep their memory.
template <int N>
struct FrechetState {
  std::vector<Whitened<N>> items;
  std::vector<Mat<N>> factors;
  Mat<N> gradient;
  double value = 0.0;
  double noise = 0.0;  // a bound on the rounding error of |g|
  bool exact = true;   // |g| as exact as with each log to kWhitenedTolerance
};

template <int N>
struct GradientSum {
  Mat<N> gradient;
  double value;
  double noise;
  GradientSum& operator+=(const GradientSum& other) {
    gradient += other.gradient;
    value += other.value;
    noise += other.noise;
    return *this;
  }
};

// A solution of H[D] = b and the norm of its residual b - H[D].
template <int N>
struct Solved {
  Mat<N> x;
  double residual;
};

// Conjugate gradients for an operator that is symmetric and positive
// semidefinite on symmetric matrices, from x = 0, until the residual is at
// most target or the steps stop reducing it.
template <int N, class Operator>
Solved<N> solve_newton(const Operator& apply, const Mat<N>& b, double target) {
  const Index n = b.rows();
  const Index max_steps = n * (n + 1) / 2 + 5;
  Mat<N> x = Mat<N>::Zero(n, n);
  Mat<N> r = b;
  Mat<N> p = r;
  double rr = r.squaredNorm();
  for (Index k = 0; k < max_steps && std::sqrt(rr) > target; ++k) {
    const Mat<N> ap = apply(p);
    const double curvature = p.cwiseProduct(ap).sum();
    if (!(curvature > 0.0))
      break;
    const double alpha = rr / curvature;
    x += alpha * p;
    r -= alpha * ap;
    const double next = r.squaredNorm();
    p = r + (next / rr) * p;
    rr = next;
  }
  return {symmetrized<N>(x), std::sqrt(rr)};
}

// What the median's objective f(M) = sum_i w_i d(M, X_i) looks like from
// M = L L^T in the frame whitened by L. With the whitened logarithms
// L_i = U_i diag(l_i) U_i^T and d_i = |l_i|, the pull is
// s = sum_i (w_i / d_i) L_i (the gradient is -s, and |s| is Weiszfeld's r),
// and the Hessian of d_i is (H_i - u_i <u_i, .>) / d_i, u_i = L_i / d_i,
// H_i the Hessian of d_i^2 / 2 (the factors x coth(x) of the mean).
template <int N>
struct MedianState {
  std::vector<Whitened<N>> items;
  std::vector<double> d;
  std::vector<Mat<N>> factors;  // (w_i / d_i) F_i, when asked for
  Mat<N> pull;
  double inverse = 0.0;  // sum_i w_i / d_i
  double spread = 0.0;   // sum_i w_i d_i
  double r = 0.0;        // |pull|
  double nearest = std::numeric_limits<double>::infinity();
  bool at_point = false;  // the iterate is one of the points (d_i = 0)
};

template <int N>
struct PullSum {
  Mat<N> pull;
  double inverse;
  double spread;
  double nearest;
  bool at_point;
  PullSum& operator+=(const PullSum& other) {
    pull += other.pull;
    inverse += other.inverse;
    spread += other.spread;
    nearest = std::min(nearest, other.nearest);
    at_point = at_point || other.at_point;
    return *this;
  }
};

}  // namespace detail

using namespace detail;

// velmora::AffineInvariant<N>: the affine-invariant geometry at a base point
// sigma, for N x N matrices (N = 2, 3 or Eigen::Dynamic). Built from sigma (a
// Failure if it is not positive definite), it answers log(lambda), exp(v),
// inner(u, v), norm(v), vec(v), unvec(c), log_coords(x), exp_coords(c) and
// transport(lambda, slices, executor) there; point(x) and distance(a, b),
// mean() and median() are static. See metric.h for the signatures.
template <int N>
class AffineInvariant {
 public:
  explicit AffineInvariant(const Mat<N>& sigma)
      : sigma_(sigma),
        l_(cholesky_factor<N>(sigma)),
        frame_(std::make_shared<Frame>()) {}

  Mat<N> log(const Mat<N>& lambda) const {
    const Whitened<N> w = whitened(lambda);
    return colour(spectral<N>(w.vectors, w.log_values));
  }

  Mat<N> exp(const Mat<N>& v) const {
    const Spectrum<N> w = spectrum<N>(whiten<N>(l_, v));
    return colour(spectral<N>(w.vectors, exp_in_range<N>(w.values)));
  }

  double inner(const Mat<N>& u, const Mat<N>& v) const {
    return whiten<N>(l_, u).cwiseProduct(whiten<N>(l_, v)).sum();
  }

  double norm(const Mat<N>& v) const {
    return whiten<N>(l_, v).norm();
  }

  // Coordinates at the identity of sigma^-1/2 v sigma^-1/2 = Q L^-1 v L^-T
  // Q^T (see frame()).
  Coords<N> vec(const Mat<N>& v) const {
    const Mat<N>& q = frame().rotation;
    return vec_identity<N>(
        symmetrized<N>(q * whiten<N>(l_, v) * q.transpose()));
  }

  Mat<N> unvec(const Coords<N>& c) const {
    const Mat<N>& root = frame().root;
    return symmetrized<N>(root * unvec_identity<N>(c, l_.rows()) * root);
  }

  // The coordinates of Log_S(x) are those of log(S^-1/2 x S^-1/2)
  // = (Q U) log(mu) (Q U)^T, where L^-1 x L^-T = U diag(mu) U^T is the
  // whitened matrix the distance uses (taken from its offset, or from the
  // factors) and Q the polar factor of L: the coordinates are as exact as
  // the distance, and nothing is inverted but L. Only the lower triangle
  // of the logarithm is formed, which is what the coordinates read.
  Coords<N> log_coords(const Mat<N>& x) const {
    // One workspace per thread: for large orders the allocations of the
    // temporaries and of the solver would cost as much as a product.
    thread_local Workspace w;
    const Index n = x.rows();
    const Mat<N>& q = frame().rotation;
    const Mat<N>* left = &w.left;  // Q U
    if (whiten_offset(x, &w, &q) &&
        offsets_are_accurate<N>(w.solver.eigenvalues())) {
      left = &w.solver.eigenvectors();
      w.values = w.solver.eigenvalues().array().log1p().matrix();
    } else {
      const Whitened<N> f = from_factors<N>(l_, cholesky_factor<N>(x));
      product<N>(q, f.vectors, &w.left);
      w.values = f.log_values;
    }
    w.offset.noalias() = *left * w.values.asDiagonal();
    w.right.resize(n, n);
    lower_product_transposed<N>(w.offset, *left, &w.right);
    return vec_identity<N>(w.right);
  }

  Mat<N> exp_coords(const Coords<N>& c) const {
    const Spectrum<N> w = spectrum<N>(unvec_identity<N>(c, l_.rows()));
    const Mat<N>& root = frame().root;
    return symmetrized<N>(
        root * spectral<N>(w.vectors, exp_in_range<N>(w.values)) * root);
  }

  // P(V) = E V E^T with E = L R L^-1, R = (L^-1 lambda L^-T)^1/2. With K
  // lambda's Cholesky factor and L^-1 K = U S W^T, R = U S U^T and
  // L R = K W U^T, so that P(V) = K Q^T (L^-1 V L^-T) Q K^T, Q = U W^T:
  // the whitened V turned by an orthogonal matrix and coloured by lambda's
  // own factor. Its norm at lambda is then the whitened V's to rounding,
  // however ill-conditioned the pair. Coloured by L R, a factor of lambda
  // only to the rounding of R (whose square has the pair's condition, up
  // to 1e24), the norm was lost: by 40 % on pairs of condition 1e12.
  void transport(const Mat<N>& lambda, const Slices& v,
                 const Executor& executor) const {
    const Mat<N> k = cholesky_factor<N>(lambda);
    const Mat<N> m = l_.template triangularView<Eigen::Lower>().solve(k);
    const Eigen::JacobiSVD<Mat<N>> svd(
        m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Mat<N> q = svd.matrixU() * svd.matrixV().transpose();
    const auto factor = k.template triangularView<Eigen::Lower>();
    transport_each<N>(
        [&](const Mat<N>& x) {
          const Mat<N> turned =
              symmetrized<N>(q.transpose() * whiten<N>(l_, x) * q);
          const Mat<N> left = factor * turned;
          return symmetrized<N>(left * k.transpose());
        },
        v, executor);
  }

  // The whitened gradient that the rounding of M itself leaves: entries of
  // M rounded by eps |M| are, whitened, up to eps cond(M) in the directions
  // of its smallest eigenvalues, and no representable step moves M by less.
  // cond(M) from its eigenvalues, once per iterate (their smallest is off
  // by eps cond(M) relative at most: enough for a floor).
  double rounding_floor() const {
    thread_local SymmetricEigensolver<N> solver;
    if (!solver.compute(sigma_, false))
      return std::numeric_limits<double>::infinity();
    const Vec<N>& lambda = solver.eigenvalues();
    const double condition = lambda.maxCoeff() / lambda.minCoeff();
    if (!(condition >= 1.0))
      return std::numeric_limits<double>::infinity();
    return std::sqrt(static_cast<double>(l_.rows())) * kEps * condition;
  }

  // The Frechet (Karcher) mean by a damped Riemannian Newton method,
  // started at the log-Euclidean mean. The plain fixed point
  // M <- M^1/2 exp(g) M^1/2 is a gradient step of length one, which
  // overshoots once the Hessian's factors x coth(x) pass 2, i.e. on widely
  // spread data; Newton's step solves H[D] = g instead (by conjugate
  // gradients: H is at least the identity) and is halved until F decreases.
  // It stops when the whitened gradient |g|_F is at most tol, or, for very
  // ill-conditioned sets, when it has stalled within its own rounding
  // error.
  //
  // The cost is one eigendecomposition per matrix and iterate (the products
  // of the conjugate gradients reuse them), and the last iterate needs none:
  // a full Newton step leaves g_+ = r + q(D), r the residual of the solve and
  // |q(D)| <= K |D|^2 with a K that hardly changes near the mean. Once a
  // full step has measured K (from |g_+| <= |r| + K |D|^2, so K is
  // overestimated), a step whose bound |r| + 2 K |D|^2 is at most tol is
  // the last one, and that bound is what is reported as the gradient norm.
  //
  // The whitened logarithms need be exact only to a small part of the
  // gradient they sum to: far from the mean the offsets' own eigenvalues
  // serve where the exact path (singular values of the factors) would cost
  // an SVD per matrix (frechet_state_near). Near it, from 10 sqrt(tol)
  // down, where the last step may be taken, every state is exact.
  static Estimate<Mat<N>> mean(const std::vector<Mat<N>>& x,
                               const std::vector<double>& w,
                               const SummaryOptions& options,
                               const Executor& executor) {
    Mat<N> m = log_euclidean_average<N>(x, w, executor);  // tests each x_i
    Estimate<Mat<N>> out;
    double previous = std::numeric_limits<double>::infinity();
    // Copies of one matrix are their own mean, exactly. Iterated, an
    // ill-conditioned one would stall at the rounding of its whitening.
    if (const Mat<N>* only = single_point(x, w)) {
      record_iterate(*only, 0.0, 0.0, 0, options, &previous, &out);
      return out;
    }
    AffineInvariant at(m);
    // From the log-Euclidean mean the gradient is rarely below 1e-3; where
    // it is, the state is made again.
    const double exact_below = 10.0 * std::sqrt(options.tol);
    FrechetState<N> state;
    FrechetState<N> trial_state;
    at.frechet_state_near(x, w, 1e-3, exact_below, executor, &state);
    double curvature = -1.0;  // K, once a full step has measured it
    RoundingProgress progress;
    for (int iteration = 0;; ++iteration) {
      const double gradient_norm = state.gradient.norm();
      if (record_iterate(m, gradient_norm, state.noise, iteration, options,
                         &previous, &out)) {
        return out;
      }
      if (stalled_in_rounding(gradient_norm, at.rounding_floor(), &progress)) {
        out.converged = true;
        return out;
      }
      // A residual below the step's own second-order error K |g|^2, or
      // below tol / 2, is as good as any smaller one; a larger one is what
      // the next gradient would be made of (a state costs as much as five
      // to ten products of the conjugate gradients, so the solve is not
      // spared). Until a full step has measured K, K is taken as
      // kCurvatureGuess.
      const double k = curvature >= 0.0 ? curvature : kCurvatureGuess;
      const double target = std::max(
          std::min(0.1 * gradient_norm, k * gradient_norm * gradient_norm),
          0.5 * options.tol);
      const Solved<N> newton = solve_newton<N>(
          [&](const Mat<N>& p) { return apply_hessian(state, p, executor); },
          state.gradient, target);
      const Mat<N>& d = newton.x;
      const double length = d.norm();
      if (curvature >= 0.0 && state.exact) {
        const double bound =
            newton.residual + 2.0 * curvature * length * length;
        if (bound <= options.tol && bound < gradient_norm) {
          out.point = at.moved(d);
          out.gradient_norm = bound;
          out.iterations = iteration + 1;
          out.converged = true;
          if (options.on_iteration)
            options.on_iteration(iteration + 1, bound);
          return out;
        }
      }
      const double slope = state.gradient.cwiseProduct(d).sum();
      // The gradient a full step leaves: r + K |D|^2, or |g|^2 before K is
      // known (as for the target above); a halved step leaves more.
      const double expected =
          curvature >= 0.0 ? newton.residual + curvature * length * length
                           : std::min(1.0, gradient_norm) * gradient_norm;
      double step = 1.0;
      for (int halving = 0;; ++halving, step *= 0.5) {
        const Mat<N> trial = at.moved(step * d);
        AffineInvariant trial_at(trial);
        trial_at.frechet_state_near(x, w, expected, exact_below, executor,
                                    &trial_state);
        const double trial_norm = trial_state.gradient.norm();
        const bool better =
            trial_state.value <= state.value - 1e-4 * step * slope ||
            trial_norm < gradient_norm;
        if (!better && halving == 30) {
          // No fraction of the Newton step lowers F or |g|: with H at least
          // the identity that happens only where the gradient is the
          // rounding of the iterate (nearly equal matrices of condition
          // 1e12 leave 1e-7 to 1e-5 that no representable step removes).
          // Stalled there, with the best iterate kept.
          out.converged = true;
          return out;
        }
        if (better) {
          curvature = halving == 0 && trial_norm < gradient_norm && length > 0.0
                          ? (trial_norm + newton.residual) / (length * length)
                          : -1.0;
          m = trial;
          at = trial_at;
          std::swap(state, trial_state);
          break;
        }
      }
    }
  }

  // The geometric median: Weiszfeld's iteration in the frame whitened by
  // the iterate, where one eigendecomposition per matrix gives its
  // logarithm, its distance and the curvature of that distance. Each
  // iteration first tries the Newton step on f(M) = sum_i w_i d(M, X_i)
  // (f is geodesically convex, its Hessian in the whitened frame
  // sum_i (w_i / d_i)(H_i - u_i <u_i, .>)), which converges quadratically,
  // and falls back to Weiszfeld's step, halved until f decreases, where it
  // does not decrease f or the optimality criterion. It starts at the
  // log-Euclidean mean, and, like the mean, takes its last Newton step on a
  // bound of the criterion after it. Near a data point, or where the points
  // are seen in one direction, the general iteration takes over, with its
  // treatment of data points (Vardi and Zhang).
  static Estimate<Mat<N>> median(const std::vector<Mat<N>>& x,
                                 const std::vector<double>& w,
                                 const SummaryOptions& options,
                                 const Executor& executor) {
    Mat<N> z = log_euclidean_average<N>(x, w, executor);
    AffineInvariant at(z);
    MedianState<N> state;
    MedianState<N> next;
    at.median_state(x, w, executor, &state);
    Estimate<Mat<N>> out;
    out.converged = false;
    double curvature = -1.0;  // as for the mean, after a Newton step
    const double total = std::accumulate(w.begin(), w.end(), 0.0);
    RoundingProgress progress;
    for (int iteration = 0;; ++iteration) {
      if (state.at_point || state.nearest <= 1e-3 * state.spread ||
          state.r >= 1.0 - 1e-8) {
        SummaryOptions rest = options;
        rest.max_iter = options.max_iter - iteration;
        if (options.on_iteration) {
          rest.on_iteration = [&options, iteration](int k, double criterion) {
            options.on_iteration(iteration + k, criterion);
          };
        }
        Estimate<Mat<N>> general =
            weiszfeld(RiemannianSpace<AffineInvariant<N>, N>(), x, w, z, rest,
                      executor, decomposition_work(z.rows()));
        general.iterations += iteration;
        return general;
      }
      out.point = z;
      out.gradient_norm = state.r;
      out.iterations = iteration;
      if (options.on_iteration)
        options.on_iteration(iteration, state.r);
      if (state.r <= options.tol) {
        out.converged = true;
        return out;
      }
      // Each whitened logarithm carries the rounding of the iterate (see
      // rounding_floor()), and the criterion sums them over their distances:
      // for points closer than that rounding allows to resolve (nearly
      // equal matrices), the criterion stalls far above tol, as the mean's
      // gradient does, and the iterate is the median to rounding.
      if (stalled_in_rounding(state.r,
                              at.rounding_floor() * state.inverse / total,
                              &progress, 1.0)) {
        out.converged = true;
        return out;
      }
      if (iteration == options.max_iter)
        return out;
      bool moved = false;
      // Solved to a tenth of |s|^2 (as for the mean, the residual would
      // otherwise make up the next criterion: to |s|^2 the median of the
      // benchmark's sets took an iteration more).
      const Solved<N> newton = solve_newton<N>(
          [&](const Mat<N>& p) { return median_hessian(state, p, executor); },
          state.pull,
          std::max(0.1 * std::min(1.0, state.r) * state.r, 0.25 * options.tol));
      const double length = newton.x.norm();
      // The Hessian is only semidefinite: along a geodesic through all the
      // points (scalar multiples of one matrix, 1 x 1 matrices) it vanishes,
      // and the solve returns a step of any length, or none. No point
      // farther than 2 max_i d_i from the iterate is better than it (by the
      // triangle inequality), so a longer step is not tried.
      const double farthest = *std::max_element(state.d.begin(), state.d.end());
      const bool descent = length <= 2.0 * farthest &&
                           newton.x.cwiseProduct(state.pull).sum() > 0.0;
      // The last Newton step, on a bound of the criterion after it (as for
      // the mean).
      if (descent && curvature >= 0.0) {
        const double bound =
            newton.residual + 2.0 * curvature * length * length;
        if (bound <= options.tol && bound < state.r) {
          out.point = at.moved(newton.x);
          out.gradient_norm = bound;
          out.iterations = iteration + 1;
          out.converged = true;
          if (options.on_iteration)
            options.on_iteration(iteration + 1, bound);
          return out;
        }
      }
      curvature = -1.0;
      if (descent) {
        const Mat<N> trial = at.moved(newton.x);
        AffineInvariant trial_at(trial);
        trial_at.median_state(x, w, executor, &next);
        if (next.spread < state.spread || next.r < state.r) {
          if (next.r < state.r && length > 0.0)
            curvature = (next.r + newton.residual) / (length * length);
          z = trial;
          at = trial_at;
          std::swap(state, next);
          moved = true;
        }
      }
      // Weiszfeld's step, halved until f decreases: in flat space the whole
      // step always does, on a curved manifold it may not.
      const Mat<N> step = state.pull / state.inverse;
      double fraction = 1.0;
      for (int halving = 0; !moved; ++halving, fraction *= 0.5) {
        const Mat<N> trial = at.moved(fraction * step);
        AffineInvariant trial_at(trial);
        trial_at.median_state(x, w, executor, &next);
        if (next.spread < state.spread || next.r < state.r || halving == 30) {
          z = trial;
          at = trial_at;
          std::swap(state, next);
          moved = true;
        }
      }
    }
  }

  using Point = FactoredPoint<N>;
  static Point point(const Mat<N>& x) {
    return {x, cholesky_factor<N>(x)};
  }
  static double distance(const Point& a, const Point& b) {
    return std::sqrt(squared_log_spread<N>(a, b));
  }

 private:
  struct Workspace {
    Mat<N> offset;
    Mat<N> left;
    Mat<N> right;
    Vec<N> values;
    SymmetricEigensolver<N> solver;
  };

  // What the coordinates need besides L: with L = U S W^T, the symmetric
  // square root sigma^1/2 = U S U^T and the polar factor Q = U W^T of
  // L = sigma^1/2 Q. The singular values of L keep the small eigenvalues of
  // sigma that sigma's own eigendecomposition would lose. Computed once, on
  // first use, for the geometry and its copies.
  struct Frame {
    std::once_flag once;
    Mat<N> root;
    Mat<N> rotation;
  };

  const Frame& frame() const {
    std::call_once(frame_->once, [this] {
      const Eigen::JacobiSVD<Mat<N>> svd(
          l_, Eigen::ComputeFullU | Eigen::ComputeFullV);
      frame_->root = spectral<N>(svd.matrixU(), svd.singularValues());
      frame_->rotation = svd.matrixU() * svd.matrixV().transpose();
    });
    return *frame_;
  }

  // L^-1 (x - sigma) L^-T, in w.offset (its lower triangle exact), and its
  // eigendecomposition in w.solver, with the eigenvectors turned by
  // rotation where one is given.
  //
  // False where the offset overflows (x and sigma some 1e300 apart): the
  // generalised eigenvalues are then beyond the double range, though their
  // logarithms are not, and only the factors' singular values reach them.
  bool whiten_offset(const Mat<N>& x, Workspace* w,
                     const Mat<N>* rotation = nullptr) const {
    w->offset.noalias() = x - sigma_;
    whiten_in_place<N>(l_, &w->offset);
    if (!w->offset.allFinite())
      return false;
    const bool solved = rotation != nullptr
                            ? w->solver.compute_rotated(w->offset, *rotation)
                            : w->solver.compute(w->offset, true);
    if (!solved)
      fail(kNoConvergence);
    return true;
  }

  // The matrix that every item of positive weight is a copy of, if any.
  static const Mat<N>* single_point(const std::vector<Mat<N>>& x,
                                    const std::vector<double>& w) {
    const Mat<N>* first = nullptr;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(w[i] > 0.0))
        continue;
      if (first == nullptr)
        first = &x[i];
      else if (x[i] != *first)
        return nullptr;
    }
    return first;
  }

  // The state with each whitened logarithm exact to tolerance (at least),
  // into *state.
  void frechet_state(const std::vector<Mat<N>>& x, const std::vector<double>& w,
                     const Executor& executor, double tolerance,
                     FrechetState<N>* state) const {
    const Index count = static_cast<Index>(x.size());
    state->items.resize(count);
    state->factors.resize(count);
    executor.run(count, decomposition_work(l_.rows()),
                 [&](Index, Index begin, Index end) {
                   for (Index i = begin; i < end; ++i) {
                     try {
                       whitened_into(x[i], tolerance, &state->items[i]);
                       hessian_factors<N>(state->items[i].log_values, w[i],
                                          &state->factors[i]);
                     } catch (Failure& failure) {
                       failure.item = i;
                       throw;
                     }
                   }
                 });
    sum_frechet_state(w, executor, state);
  }

  // The state made exact to a smaller tolerance: only the items whose
  // offsets' logarithms are less exact than that are made again (from the
  // factors, as frechet_state() would), and the sums with them.
  void refine_frechet_state(const std::vector<Mat<N>>& x,
                            const std::vector<double>& w,
                            const Executor& executor, double tolerance,
                            FrechetState<N>* state) const {
    const Index count = static_cast<Index>(x.size());
    std::atomic<bool> changed(false);
    executor.run(count, decomposition_work(l_.rows()),
                 [&](Index, Index begin, Index end) {
                   for (Index i = begin; i < end; ++i) {
                     Whitened<N>& item = state->items[i];
                     if (!item.from_offsets || item.error <= tolerance)
                       continue;
                     try {
                       item = from_factors<N>(l_, cholesky_factor<N>(x[i]));
                     } catch (Failure& failure) {
                       failure.item = i;
                       throw;
                     }
                     hessian_factors<N>(item.log_values, w[i],
                                        &state->factors[i]);
                     changed = true;
                   }
                 });
    if (changed)
      sum_frechet_state(w, executor, state);
  }

  // The gradient, value and noise bound of a state from its items. Partial
  // sums per chunk, added in chunk order; only lower triangles are
  // accumulated.
  void sum_frechet_state(const std::vector<double>& w, const Executor& executor,
                         FrechetState<N>* state) const {
    const Index count = static_cast<Index>(state->items.size());
    const Index n = l_.rows();
    const GradientSum<N> zero{Mat<N>::Zero(n, n), 0.0, 0.0};
    std::vector<GradientSum<N>> partial(Executor::chunk_count(count), zero);
    executor.run(
        count, 2.0 * n * n * n, [&](Index chunk, Index begin, Index end) {
          thread_local Mat<N> scaled;
          thread_local Mat<N> term;
          GradientSum<N>& sum = partial[chunk];
          for (Index i = begin; i < end; ++i) {
            const Whitened<N>& item = state->items[i];
            scaled.noalias() = item.vectors * item.log_values.asDiagonal();
            term.resize(n, n);
            lower_product_transposed<N>(scaled, item.vectors, &term);
            sum.gradient.template triangularView<Eigen::Lower>() += w[i] * term;
            sum.value += 0.5 * w[i] * item.log_values.squaredNorm();
            sum.noise += w[i] * item.error;
          }
        });
    GradientSum<N> total = zero;
    for (const GradientSum<N>& p : partial)
      total += p;
    state->gradient = total.gradient.template selfadjointView<Eigen::Lower>();
    state->value = total.value;
    state->noise = std::sqrt(static_cast<double>(n)) * total.noise;
  }

  // The state, into *state, where the gradient's norm is expected near
  // `expected`: for a gradient of at least exact_below, each whitened
  // logarithm exact to 1e-3 of it over sqrt(n) sum w (so that the bound on
  // the gradient's rounding error, sqrt(n) sum_i w_i e_i, stays below 1e-3
  // of it), and never looser than kWhitenedTolerance needs; below, exact.
  // Where the gradient comes out below exact_below, or so small that the
  // bound exceeds 1e-2 of it, the state is refined to the accuracy that
  // gradient needs.
  void frechet_state_near(const std::vector<Mat<N>>& x,
                          const std::vector<double>& w, double expected,
                          double exact_below, const Executor& executor,
                          FrechetState<N>* state) const {
    const double scale = std::sqrt(static_cast<double>(l_.rows())) *
                         std::accumulate(w.begin(), w.end(), 0.0);
    const auto tolerance_for = [&](double gradient_norm) {
      if (!(gradient_norm >= exact_below))
        return kWhitenedTolerance;
      return std::max(kWhitenedTolerance, 1e-3 * gradient_norm / scale);
    };
    const auto mark_exact = [&](double tolerance) {
      state->exact = tolerance <= kWhitenedTolerance ||
                     state->noise <= scale * kWhitenedTolerance;
    };
    const double tolerance = tolerance_for(expected);
    frechet_state(x, w, executor, tolerance, state);
    mark_exact(tolerance);
    if (!state->exact) {
      const double gradient_norm = state->gradient.norm();
      const double needed = tolerance_for(gradient_norm);
      if (needed < tolerance && (gradient_norm < exact_below ||
                                 !(state->noise <= 1e-2 * gradient_norm))) {
        refine_frechet_state(x, w, executor, needed, state);
        mark_exact(needed);
      }
    }
  }

  // H[D], with the products in a workspace per thread.
  static Mat<N> apply_hessian(const FrechetState<N>& state, const Mat<N>& d,
                              const Executor& executor) {
    return rotated_sum(
        state.items, d, executor, [](Index) { return true; },
        [&](Index i, Mat<N>* b) { b->array() *= state.factors[i].array(); });
  }

  // sum_i U_i B_i U_i^T over the items i included, B_i the direction d in
  // item i's eigenbasis, U_i^T d U_i, weighted in place by weigh(i, &B_i).
  // Both Hessians have this form. Items left out (a zero weight, the iterate
  // itself) have no eigenbasis: for fixed orders theirs is uninitialised, so
  // it is never read. The sums are taken per chunk and added in chunk order.
  // B_i and U_i B_i U_i^T are symmetric (so is d), and are formed as such.
  template <class Included, class Weigh>
  static Mat<N> rotated_sum(const std::vector<Whitened<N>>& items,
                            const Mat<N>& d, const Executor& executor,
                            Included included, Weigh weigh) {
    const Index n = d.rows();
    const Index count = static_cast<Index>(items.size());
    // The partial sums keep their memory from call to call (a solve makes
    // a few such calls, a mean a dozen): allocated anew, one matrix per
    // chunk cost as much as a tenth of the products. Each chunk's first
    // included item writes its sum, so none is zeroed first. They are the
    // calling thread's: the workers reach them through this reference, not
    // by the name of a thread_local, which would be their own; and a call
    // made while they are in use (from a progress handler of the
    // executor) takes storage of its own.
    thread_local std::vector<Mat<N>> kept;
    thread_local bool kept_in_use = false;
    std::vector<Mat<N>> own;
    std::vector<Mat<N>>& partial = kept_in_use ? own : kept;
    const InUse in_use(&partial == &kept ? &kept_in_use : nullptr);
    partial.resize(Executor::chunk_count(count));
    executor.run(count, 8.0 * n * n * n,
                 [&](Index chunk, Index begin, Index end) {
                   thread_local Mat<N> a;
                   thread_local Mat<N> b;
                   thread_local Mat<N> ut;
                   Mat<N>& sum = partial[chunk];
                   bool first = true;
                   for (Index i = begin; i < end; ++i) {
                     if (!included(i))
                       continue;
                     // U^T as a matrix of its own: the small products
                     // (products.h) take their left factor by columns.
                     const Mat<N>& u = items[i].vectors;
                     transpose<N>(u, &ut);
                     product<N>(ut, d, &a);
                     symmetric_product<N>(a, u, &b);
                     weigh(i, &b);
                     product<N>(u, b, &a);
                     if (first)
                       symmetric_product_transposed<N>(a, u, &sum);
                     else
                       add_symmetric_product_transposed<N>(a, u, &sum);
                     first = false;
                   }
                   if (first)
                     sum.setZero(n, n);
                 });
    Mat<N> total = Mat<N>::Zero(n, n);
    for (const Mat<N>& p : partial)
      total += p;
    return symmetrized<N>(total);
  }

  // Marks storage as in use for as long as it lives (flag may be null).
  class InUse {
   public:
    explicit InUse(bool* flag) : flag_(flag) {
      if (flag_ != nullptr)
        *flag_ = true;
    }
    ~InUse() {
      if (flag_ != nullptr)
        *flag_ = false;
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    bool* flag_;
  };

  // The median's state at this base point, into *state: every point with a
  // positive weight whitened and decomposed once. (The items of the others
  // are left as they were, and never read: their d_i is 0.)
  void median_state(const std::vector<Mat<N>>& x, const std::vector<double>& w,
                    const Executor& executor, MedianState<N>* state) const {
    const Index count = static_cast<Index>(x.size());
    const Index n = l_.rows();
    state->items.resize(count);
    state->factors.resize(count);
    state->d.assign(count, 0.0);
    const PullSum<N> zero{Mat<N>::Zero(n, n), 0.0, 0.0,
                          std::numeric_limits<double>::infinity(), false};
    std::vector<PullSum<N>> partial(Executor::chunk_count(count), zero);
    executor.run(count, decomposition_work(n),
                 [&](Index chunk, Index begin, Index end) {
                   thread_local Mat<N> scaled;
                   thread_local Mat<N> term;
                   PullSum<N>& sum = partial[chunk];
                   for (Index i = begin; i < end; ++i) {
                     if (!(w[i] > 0.0))
                       continue;
                     Whitened<N>& item = state->items[i];
                     try {
                       whitened_into(x[i], kWhitenedTolerance, &item);
                     } catch (Failure& failure) {
                       failure.item = i;
                       throw;
                     }
                     const double di = item.log_values.norm();
                     state->d[i] = di;
                     if (di == 0.0) {
                       sum.at_point = true;
                       continue;
                     }
                     const double c = w[i] / di;
                     scaled.noalias() =
                         item.vectors * (c * item.log_values).asDiagonal();
                     term.resize(n, n);
                     lower_product_transposed<N>(scaled, item.vectors, &term);
                     sum.pull.template triangularView<Eigen::Lower>() += term;
                     sum.inverse += c;
                     sum.spread += w[i] * di;
                     sum.nearest = std::min(sum.nearest, di);
                     hessian_factors<N>(item.log_values, c, &state->factors[i]);
                   }
                 });
    PullSum<N> total = zero;
    for (const PullSum<N>& p : partial)
      total += p;
    state->pull = total.pull.template selfadjointView<Eigen::Lower>();
    state->inverse = total.inverse;
    state->spread = total.spread;
    state->nearest = total.nearest;
    state->at_point = total.at_point;
    state->r = state->pull.norm();
  }

  // The median's Hessian applied to D: in U_i's basis, B = U_i^T D U_i
  // goes to (w_i / d_i)(F_i o B - <l_i, diag B> / d_i^2 diag(l_i)).
  static Mat<N> median_hessian(const MedianState<N>& state, const Mat<N>& d,
                               const Executor& executor) {
    // d_i = 0 for the items the pull leaves out: weight zero, or the
    // iterate itself.
    return rotated_sum(
        state.items, d, executor, [&](Index i) { return state.d[i] > 0.0; },
        [&](Index i, Mat<N>* b) {
          const Vec<N>& l = state.items[i].log_values;
          const double along = l.dot(b->diagonal()) / (state.d[i] * state.d[i]);
          b->array() *= state.factors[i].array();
          // factors(0, 0) = w_i / d_i
          b->diagonal() -= (state.factors[i](0, 0) * along) * l;
        });
  }

  // The point exp_M(L D L^T) = L exp(D) L^T reached by a whitened step D.
  Mat<N> moved(const Mat<N>& d) const {
    const Spectrum<N> e = spectrum<N>(symmetrized<N>(d));
    return colour(spectral<N>(e.vectors, exp_in_range<N>(e.values)));
  }

  // The whitened lambda from its offset, or from the singular values of
  // L^-1 K where the offset's eigenvalues are too inaccurate (see above).
  // tolerance: the error of the logarithms up to which the offsets' own
  // eigenvalues serve (see kWhitenedTolerance).
  Whitened<N> whitened(const Mat<N>& lambda,
                       double tolerance = kWhitenedTolerance) const {
    Whitened<N> out;
    whitened_into(lambda, tolerance, &out);
    return out;
  }

  // The same into *out, whose storage is reused.
  void whitened_into(const Mat<N>& lambda, double tolerance,
                     Whitened<N>* out) const {
    // L^-1 (lambda - sigma) L^-T in place, in a workspace per thread; the
    // eigensolver reads its lower triangle.
    thread_local Workspace w;
    if (whiten_offset(lambda, &w) &&
        offsets_are_accurate<N>(w.solver.eigenvalues(), tolerance)) {
      const Vec<N>& offsets = w.solver.eigenvalues();
      const double n = static_cast<double>(offsets.size());
      out->vectors = w.solver.eigenvectors();
      out->log_values = offsets.array().log1p().matrix();
      out->error =
          n * kEps * offsets.cwiseAbs().maxCoeff() / (1.0 + offsets.minCoeff());
      out->from_offsets = true;
    } else {
      *out = from_factors<N>(l_, cholesky_factor<N>(lambda));
    }
  }

  // L X L^T, exactly symmetric.
  Mat<N> colour(const Mat<N>& x) const {
    const Mat<N> left = l_.template triangularView<Eigen::Lower>() * x;
    return symmetrized<N>(left * l_.transpose());
  }

  Mat<N> sigma_;
  Mat<N> l_;
  std::shared_ptr<Frame> frame_;
};

// The batch operations of this metric (its row of the table of metrics).
inline const Metric& affine_invariant_metric() {
  static const MetricOf<AffineInvariant> metric("affine_invariant");
  return metric;
}

}  // namespace velmora

#endif  // VELMORA_AFFINE_INVARIANT_H

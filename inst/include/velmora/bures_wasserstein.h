// The Bures-Wasserstein metric type.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_BURES_WASSERSTEIN_H
#define VELMORA_BURES_WASSERSTEIN_H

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
// The Bures-Wasserstein geometry at a base point.
//
// SPD matrices are the quotient of invertible matrices A by rotations,
// sigma = A A^T, with the Frobenius metric upstairs. The tangent vector V
// (this package's convention, T - I) lifts to V A, so that
//   <U, V>_sigma = tr(U sigma V),
// and geodesics lift to straight lines: (I + tV) A. Everything is computed
// in sigma's eigenbasis Q, sigma = Q diag(s) Q^T, with the eigenvectors'
// signs fixed (largest entry positive) so that coordinates are a function
// of sigma.
// ---------------------------------------------------------------------------

namespace detail {

// Entry (i, j) of the Lyapunov kernel 1 / (g_i + g_j) and friends.
template <int N>
Mat<N> pair_sums(const Vec<N>& g) {
  const Index n = g.size();
  Mat<N> out(n, n);
  for (Index j = 0; j < n; ++j) {
    for (Index i = 0; i < n; ++i)
      out(i, j) = g(i) + g(j);
  }
  return out;
}

// sqrt(a + b) for a, b >= 0, where a + b overflows as sqrt(a/2 + b/2)
// sqrt(2): the weight of an off-diagonal coordinate at two eigenvalues near
// the top of the double range is representable although their sum is not.
inline double root_of_sum(double a, double b) {
  const double sum = a + b;
  if (std::isfinite(sum))
    return std::sqrt(sum);
  return std::sqrt(0.5 * a + 0.5 * b) * kSqrt2;
}

// Eigenvectors with their largest entry positive, so that coordinates are a
// function of sigma.
template <int N>
void fix_signs(Mat<N>* vectors) {
  for (Index j = 0; j < vectors->cols(); ++j) {
    Index largest = 0;
    vectors->col(j).cwiseAbs().maxCoeff(&largest);
    if ((*vectors)(largest, j) < 0.0)
      vectors->col(j) = -vectors->col(j);
  }
}

// The spectrum of sigma = L L^T. The symmetric eigensolver's eigenvalues
// carry an absolute error of about eps |sigma|, so for a matrix that passes
// the Cholesky test but whose condition is near 1/eps the smallest may come
// out non-positive; the singular values of L, squared, are positive then.
template <int N>
Spectrum<N> factored_spectrum(const Mat<N>& sigma, const Mat<N>& chol) {
  Spectrum<N> s = spectrum<N>(sigma);
  if (!(s.values.minCoeff() > 0.0)) {
    const Eigen::JacobiSVD<Mat<N>> svd(chol, Eigen::ComputeFullU);
    const Index n = sigma.rows();
    for (Index i = 0; i < n; ++i) {
      s.values(i) =
          svd.singularValues()(n - 1 - i) * svd.singularValues()(n - 1 - i);
      s.vectors.col(i) = svd.matrixU().col(n - 1 - i);
    }
    if (!(s.values.minCoeff() > 0.0))
      fail(kNotPositiveDefinite);
  }
  fix_signs<N>(&s.vectors);
  return s;
}

// What a distance or a logarithm at sigma needs: sigma, its Cholesky
// factor, its spectrum, and the spectrum scaled by a power of two into
// [1, 2), in which the nearby form below works: the logarithm does not
// depend on the scale and the distance has a known factor.
template <int N>
struct BaseSpectrum {
  Mat<N> sigma;
  Mat<N> chol;  // lower Cholesky factor
  Vec<N> values;
  Mat<N> vectors;
  double scale;       // a power of two
  Vec<N> scaled;      // scale * values, exactly
  double trace_root;  // |chol|_F = tr(sigma)^1/2
  double condition() const {
    return values.maxCoeff() / values.minCoeff();
  }
};

template <int N>
BaseSpectrum<N> base_spectrum(const Mat<N>& sigma) {
  const Mat<N> chol = cholesky_factor<N>(sigma);  // the common test
  const Spectrum<N> s = factored_spectrum<N>(sigma, chol);
  const double scale = std::ldexp(1.0, -std::ilogb(s.values.maxCoeff()));
  return {sigma,      chol, s.values, s.vectors, scale, scale * s.values,
          chol.norm()};
}

// Two ways to the optimal map T from sigma to lambda (T sigma T = lambda)
// and the distance, each exact where the other is not.
//
// Nearby pairs. In sigma's eigenbasis Q, with sigma scaled to diag(s), the
// offset X = Q^T (C^1/2 - sigma) Q, C = sigma^1/2 lambda sigma^1/2, solves
//   X_ij (s_i + s_j) + (X^2)_ij = R_ij,  R = diag(s)^1/2 D diag(s)^1/2,
// D = Q^T (lambda - sigma) Q, and Log = Q diag(s)^-1/2 X diag(s)^-1/2 Q^T.
// The fixed point X <- (R - X^2) / (s_i + s_j) takes lambda - sigma as it
// is (lambda = sigma gives X = 0 exactly) and never squares sigma's
// condition; it contracts by about 2 n rho, rho = max |D_ij| / (s_i s_j)^1/2
// the relative size of the difference, and its error is that of the
// eigenbasis: about eps cond(sigma) relative.
//
// Far pairs (Procrustes). With sigma = L_s L_s^T, lambda = L_l L_l^T and
// the singular value decomposition L_l^T L_s = P S Q'^T,
//   d = |L_s Q' - L_l P|_F,  T = G S G^T,  G = L_s^-T Q',
// the distance a residual (stationary in the rotation P Q'^T, so its
// rounding errors enter squared) and T free of any square root of a
// computed eigenvalue: both accurate to eps times the size of the pair.
template <int N>
struct NearbyOffset {
  Mat<N> x;  // X for the scaled sigma (scale * X for the true one)
  bool converged = false;
};

template <int N>
NearbyOffset<N> nearby_offset(const BaseSpectrum<N>& b, const Mat<N>& lambda) {
  const Mat<N>& q = b.vectors;
  const Vec<N>& s = b.scaled;
  const Index n = s.size();
  NearbyOffset<N> out;
  out.x = Mat<N>::Zero(n, n);
  // rho >= |lambda - sigma|_F / (n max s): far pairs stop here, cheaply.
  // The difference is scaled before its norm, which would overflow for data
  // near 1e300.
  const double limit = 0.05 / static_cast<double>(n);
  const Mat<N> scaled = b.scale * (lambda - b.sigma);
  if (!(scaled.norm() <= limit * static_cast<double>(n) * s.maxCoeff()))
    return out;
  const Vec<N> roots = s.array().sqrt().matrix();
  const Mat<N> difference = symmetrized<N>(q.transpose() * scaled * q);
  double rho = 0.0;
  for (Index j = 0; j < n; ++j) {
    for (Index i = 0; i < n; ++i)
      rho = std::max(rho, std::abs(difference(i, j)) / (roots(i) * roots(j)));
  }
  if (!(rho <= limit))
    return out;  // too far apart to contract quickly
  const Mat<N> rhs = roots.asDiagonal() * difference * roots.asDiagonal();
  const Mat<N> kernel = pair_sums<N>(s).cwiseInverse();
  out.x = rhs.cwiseProduct(kernel);
  // Stopped once the change is at the level of rounding (where it may
  // oscillate rather than vanish), after two more steps for the smaller
  // entries.
  const double floor = 4.0 * static_cast<double>(n) * kEps;
  int extra = -1;
  for (int iteration = 0; iteration < 60 && extra != 0; ++iteration) {
    const Mat<N> next =
        symmetrized<N>((rhs - out.x * out.x).cwiseProduct(kernel));
    const double change = (next - out.x).cwiseAbs().maxCoeff();
    out.x = next;
    if (extra > 0)
      --extra;
    else if (extra < 0 && change <= floor * out.x.cwiseAbs().maxCoeff())
      extra = 2;
  }
  out.converged = extra == 0;
  return out;
}

// d from the nearby offset: d^2 = tr(V sigma V) = sum_ij X_ij^2 / s_i.
template <int N>
double nearby_distance(const BaseSpectrum<N>& b, const Mat<N>& x) {
  const Vec<N> inverse = b.scaled.array().sqrt().inverse().matrix();
  return (inverse.asDiagonal() * x).norm() / std::sqrt(b.scale);
}

template <int N>
struct Procrustes {
  double distance;
  Mat<N> g;  // T = G diag(values) G^T, filled when asked for
  Vec<N> values;
};

// The singular value decomposition A = P diag(c) Q^T of a square A. While
// A^T A is well conditioned its eigendecomposition gives Q, and a QR
// factorisation of A Q = P R gives P orthogonal to rounding and c = |R_jj|:
// the polar factor P Q^T is then within eps cond(A^T A) of the true one,
// which enters the Procrustes residual squared. Beyond, Jacobi's SVD.
template <int N>
struct SingularValues {
  Mat<N> u;
  Vec<N> values;
  Mat<N> v;
};

constexpr double kGramCondition = 1e8;

template <int N>
SingularValues<N> singular_values(const Mat<N>& a) {
  const Spectrum<N> gram = spectrum<N>(symmetrized<N>(a.transpose() * a));
  if (gram.values.minCoeff() > gram.values.maxCoeff() / kGramCondition) {
    const Eigen::HouseholderQR<Mat<N>> qr(a * gram.vectors);
    SingularValues<N> out{qr.householderQ(), qr.matrixQR().diagonal(),
                          gram.vectors};
    for (Index j = 0; j < out.values.size(); ++j) {
      if (out.values(j) < 0.0) {
        out.values(j) = -out.values(j);
        out.u.col(j) = -out.u.col(j);
      }
    }
    return out;
  }
  const Eigen::JacobiSVD<Mat<N>> svd(a,
                                     Eigen::ComputeFullU | Eigen::ComputeFullV);
  return {svd.matrixU(), svd.singularValues(), svd.matrixV()};
}

template <int N>
Procrustes<N> procrustes(const Mat<N>& chol_s, const Mat<N>& chol_l,
                         bool with_map) {
  // A common power of two keeps the products in range and changes
  // nothing but the distance's known factor.
  const double largest =
      std::max(chol_s.cwiseAbs().maxCoeff(), chol_l.cwiseAbs().maxCoeff());
  const double f = std::ldexp(1.0, -std::ilogb(largest));
  const Mat<N> ls = f * chol_s;
  const Mat<N> ll = f * chol_l;
  // The factors are triangular: half products, where that pays.
  const bool triangular = N == Eigen::Dynamic && ls.rows() >= 6;
  const auto lower_times = [&](const Mat<N>& l, const Mat<N>& x) {
    return triangular ? Mat<N>(l.template triangularView<Eigen::Lower>() * x)
                      : Mat<N>(l * x);
  };
  const SingularValues<N> svd = singular_values<N>(
      triangular
          ? Mat<N>(ll.transpose().template triangularView<Eigen::Upper>() * ls)
          : Mat<N>(ll.transpose() * ls));
  Procrustes<N> out{0.0, Mat<N>(), Vec<N>()};
  if (!with_map) {
    out.distance = (lower_times(ls, svd.v) - lower_times(ll, svd.u)).norm() / f;
  } else {
    out.g = ls.template triangularView<Eigen::Lower>().transpose().solve(svd.v);
    out.values = svd.values;
  }
  return out;
}

// Whether the nearby form is the more accurate, by the error bounds above
// (in units of eps, relative): cond(sigma) for the nearby form against the
// Procrustes form's far_error.
template <int N>
bool nearby_is_better(const BaseSpectrum<N>& b, const NearbyOffset<N>& near,
                      double far_error) {
  return near.converged && b.condition() <= far_error;
}

// The geodesic gamma(t) = (I + tW) sigma (I + tW) and what the transport
// equation needs of it at one time t.
template <int N>
struct GeodesicPoint {
  Mat<N> vectors;      // eigenvectors of gamma(t)
  Mat<N> denominator;  // g_i + g_j for its eigenvalues g
  Mat<N> m;            // W sigma (I + tW)
};

// Parallel transport along the geodesic from sigma to lambda. Its horizontal
// lift Z = V A(t), A(t) = (I + tW) sigma^1/2, has a vertical derivative, so
// d pi(Z') = 0, i.e.
//   gamma V' + V' gamma = -(R + R^T),  R = V W sigma (I + tW):
// a linear equation, integrated by the classical Runge-Kutta scheme with
// steps shortened where the geodesic moves fast (kappa(t) = |w| / (1 + t w)
// over W's eigenvalues w), all vectors together so that each step's three
// decompositions serve them all.
template <int N>
class GeodesicTransport {
 public:
  GeodesicTransport(const Mat<N>& sigma, const Mat<N>& chol, const Mat<N>& w)
      : chol_(chol), w_(w), ws_(w * sigma), wsw_(w * sigma * w) {
    w_values_ = eigenvalues<N>(w);
    // The geodesic's points are formed from I + tW, which near an
    // eigenvalue t of T = I + W far below one keeps only eps / t of its
    // digits (W holds T - I), and far above one grows with T: the
    // transported vectors are off by about 1e-16 max(|T|, |T^-1|) relative
    // (measured: 5e-6 at T's eigenvalues 7e-11, 1e-5 at 2e12). Beyond
    // [1e-10, 1e12] the answer would be wrong, and toward a point 1e40
    // times smaller the steps, 1e-2 (1 + t w) / |w|, no longer moved t.
    const double low = 1.0 + w_values_.minCoeff();
    const double high = 1.0 + w_values_.maxCoeff();
    if (!(low >= kLowestMap && high <= kHighestMap))
      fail(kTransportOutOfReach);
    // I + W = T is positive definite, but an eigenvalue of W within
    // rounding of -1 may come out at or below it: the rate bound then
    // takes T's smallest eigenvalue at the size of its rounding error.
    const double floor = kEps * static_cast<double>(w.rows()) *
                         std::max(1.0, 1.0 + w_values_.maxCoeff());
    w_values_ = w_values_.cwiseMax(floor - 1.0);
  }

  void run(const Slices& v, const Executor& executor) const {
    const Index n = v.n;
    double t = 0.0;
    GeodesicPoint<N> start = at(0.0);
    std::vector<Mat<N>> state(v.count);
    for (Index i = 0; i < v.count; ++i)
      state[i] = read_lower<N>(v.at(i), n);
    while (t < 1.0) {
      const double h = step(t);
      const GeodesicPoint<N> middle = at(t + 0.5 * h);
      const GeodesicPoint<N> end = at(t + h);
      for_each_item(executor, v.count, 8.0 * decomposition_work(n),
                    [&](Index i) {
                      Mat<N>& x = state[i];
                      const Mat<N> k1 = slope(start, x);
                      const Mat<N> k2 = slope(middle, x + (0.5 * h) * k1);
                      const Mat<N> k3 = slope(middle, x + (0.5 * h) * k2);
                      const Mat<N> k4 = slope(end, x + h * k3);
                      x += (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
                    });
      start = end;
      // A step below the rounding of t ends the geodesic (the bounds on T
      // keep the steps far above it).
      t = t + h > t ? t + h : 1.0;
    }
    for (Index i = 0; i < v.count; ++i)
      write_matrix<N>(symmetrized<N>(state[i]), v.at(i));
  }

 private:
  // The step from t: its rate bound times the step is kStepRate, shortened
  // to the end of the geodesic.
  double step(double t) const {
    const double h = kStepRate / rate(t);
    const double shorter = kStepRate / rate(std::min(1.0, t + h));
    return std::min(std::min(h, shorter), 1.0 - t);
  }

  double rate(double t) const {
    double kappa = 1e-300;
    for (Index i = 0; i < w_values_.size(); ++i) {
      const double w = w_values_(i);
      kappa = std::max(kappa, std::abs(w) / (1.0 + t * w));
    }
    return kappa;
  }

  // gamma(t) as the Gram product G G^T, G = (I + tW) L, as in exp(): the
  // product (I + tW) sigma (I + tW) cancels terms far above gamma's small
  // eigenvalues, which the transport equation divides by.
  GeodesicPoint<N> at(double t) const {
    Mat<N> moving = t * w_;
    moving.diagonal().array() += 1.0;
    const Mat<N> g = moving * chol_.template triangularView<Eigen::Lower>();
    const Mat<N> gamma = symmetrized<N>(g * g.transpose());
    Spectrum<N> s = spectrum<N>(gamma);
    // gamma is positive definite; its eigenvalues, as computed, at least
    // their rounding error.
    s.values = s.values.cwiseMax(kEps * s.values.cwiseAbs().maxCoeff());
    return {s.vectors, pair_sums<N>(s.values), ws_ + t * wsw_};
  }

  // -L_gamma[V M + M^T V], L_gamma the inverse of Y -> gamma Y + Y gamma.
  static Mat<N> slope(const GeodesicPoint<N>& p, const Mat<N>& v) {
    const Mat<N> r = v * p.m;
    const Mat<N> rotated =
        p.vectors.transpose() * (r + r.transpose()) * p.vectors;
    return -(p.vectors * rotated.cwiseQuotient(p.denominator) *
             p.vectors.transpose());
  }

  // Step times the rate of the geodesic. The scheme's error goes with its
  // fourth power: measured on random pairs of condition up to 1e4, at most
  // 1.2e-9 (relative) at 0.02, 7.5e-11 at 0.01 and 4.7e-12 at 0.005.
  static constexpr double kStepRate = 0.01;
  // The eigenvalues of the optimal map T within which the integration keeps
  // its accuracy (see the constructor).
  static constexpr double kLowestMap = 1e-10;
  static constexpr double kHighestMap = 1e12;

  Mat<N> chol_;  // sigma's lower Cholesky factor
  Mat<N> w_;
  Mat<N> ws_;
  Mat<N> wsw_;
  Vec<N> w_values_;
};

// Commuting sigma and lambda share eigenvectors Q, and the transport is the
// entrywise scaling of Q^T V Q by sqrt((d_i + d_j) / (l_i + l_j)).
// The test is homogeneous in a and in b: each is taken at unit size (by a
// power of two, exactly), where neither the commutator nor the squares of
// its norm leave the double range. (Unscaled, the squares of a commutator
// of entries near 1e-160 underflowed to zero, and any pair commuted.)
template <int N>
bool commute(const Mat<N>& a, const Mat<N>& b) {
  const double n = static_cast<double>(a.rows());
  const Mat<N> x = scaled_by(a, scale_exponent(a));
  const Mat<N> y = scaled_by(b, scale_exponent(b));
  const double commutator = (x * y - y * x).norm();
  return commutator <=
         8.0 * n * std::numeric_limits<double>::epsilon() * x.norm() * y.norm();
}

template <int N>
Mat<N> commuting_transport_scale(const Mat<N>& sigma, const Mat<N>& lambda,
                                 Mat<N>* basis) {
  // A generic combination separates the common eigenvectors.
  const Mat<N> mix = sigma / stable_norm(sigma) +
                     0.6180339887498949 * lambda / stable_norm(lambda);
  *basis = spectrum<N>(symmetrized<N>(mix)).vectors;
  const Vec<N> d = (basis->transpose() * sigma * *basis).diagonal();
  const Vec<N> l = (basis->transpose() * lambda * *basis).diagonal();
  return pair_sums<N>(d).cwiseQuotient(pair_sums<N>(l)).cwiseSqrt();
}

// The barycentre's equation T(M) = sum_i w_i T_i(M) = I. With any factor
// A_i of X_i = A_i A_i^T (its Cholesky factor, computed once), the optimal
// map from M to X_i is
//   T_i = A_i (A_i^T M A_i)^-1/2 A_i^T,
// (T_i M T_i = X_i). The iterate is held by its Cholesky factor, M = L L^T,
// never formed and factorised again: in L's frame the equation reads
//   L^T L = sum_i w_i H_i,  H_i = L^T T_i L = (Y_i^T Y_i)^1/2,  Y_i = A_i^T L,
// H_i the symmetric polar factor of Y_i = P_i diag(c_i) W_i^T: one
// decomposition per matrix and iterate (the eigendecomposition of
// Y_i Y_i^T while it is well conditioned, which gives c_i to a relative
// error of eps cond, the singular value decomposition of Y_i beyond, which
// gives them to eps |Y_i|). H_i is a sum of products of the data, exact to
// a few eps |H_i| however ill-conditioned M and the X_i; T_i - I, a
// difference of matrices of size |M^-1|, is not. Two measures follow:
//   r = |F|_F / |L^T L|_F,  F = sum_i w_i H_i - L^T L,
// the relative residual of the equation, which reaches a few eps on any
// set, and the gradient relative to the spread of the data,
//   g = |T(M) - I|_M / sqrt(sum_i w_i |T_i - I|_M^2)
//     = |L^-T F|_F / sqrt(sum_i w_i |L^-T (H_i - L^T L)|_F^2)
// (T_i - I is Log_M(X_i), |X|_M^2 = tr(X M X)), the reported criterion,
// which weighs the directions where M is small as the logarithms at M do.
// Neither depends on the scale of the data. g inherits F's rounding error
// times |L^-1|, so on ill-conditioned sets it may not reach tol: the
// iteration has converged when g <= tol, or when r is at its rounding
// floor: within a few times its bound and no longer falling. Newton's
// steps are judged by g and the Frechet function (see progresses()).
constexpr double kWellConditioned = 1e4;

// X^1/2 from X's eigenvalues or, should one of them come out non-positive,
// as U diag(s) U^T from the singular values of its factor L = U S V^T,
// positive for any factor that passed the Cholesky test.
template <int N>
Mat<N> root_from_factor(const Mat<N>& x, const Mat<N>& l) {
  const Spectrum<N> s = spectrum<N>(x);
  if (s.values.minCoeff() > 0.0)
    return spectral<N>(s.vectors, s.values.cwiseSqrt());
  const Eigen::JacobiSVD<Mat<N>> svd(l, Eigen::ComputeFullU);
  const Mat<N> scaled = svd.matrixU() * svd.singularValues().asDiagonal();
  return symmetrized<N>(scaled * svd.matrixU().transpose());
}

// The lower Cholesky factor of R^T R from the QR decomposition R = Q U:
// R^T R = U^T U, so L = U^T with its rows' signs made positive. Exact to
// rounding in R, where forming R^T R and factorising it would square the
// condition. Returns false if a diagonal entry vanishes.
template <int N>
bool gram_factor(const Mat<N>& r, Mat<N>* l) {
  const Eigen::HouseholderQR<Mat<N>> qr(r);
  Mat<N> u = qr.matrixQR().template triangularView<Eigen::Upper>();
  for (Index j = 0; j < u.rows(); ++j) {
    if (!(std::abs(u(j, j)) > 0.0) || !std::isfinite(u(j, j)))
      return false;
    if (u(j, j) < 0.0)
      u.row(j) *= -1.0;
  }
  *l = u.transpose();
  return true;
}

template <int N>
class Barycentre {
 public:
  Barycentre(const std::vector<Mat<N>>& x, const std::vector<double>& w,
             const Executor& executor)
      : w_(w), executor_(executor), n_(x.front().rows()), factors_(x.size()) {
    for_each_item(executor, count(), decomposition_work(n_),
                  [&](Index i) { factors_[i] = cholesky_factor<N>(x[i]); });
    start_ = ordered_sum<Mat<N>>(
        executor_, count(), decomposition_work(n_), Mat<N>::Zero(n_, n_),
        [&](Index i) {
          return Mat<N>(w_[i] * root_from_factor<N>(x[i], factors_[i]));
        });
  }

  // From `start` when given (a point), else from (sum_i w_i X_i^1/2)^2,
  // factorised through its root.
  Estimate<Mat<N>> solve(const SummaryOptions& options,
                         const Mat<N>* start = nullptr) const {
    Mat<N> l;
    bool started = false;
    if (start) {
      const Eigen::LLT<Mat<N>> given(*start);
      started = given.info() == Eigen::Success;
      if (started)
        l = given.matrixL();
    }
    if (!started && !gram_factor<N>(start_, &l))
      fail(kNotPositiveDefinite);
    State state = evaluate(l);
    Estimate<Mat<N>> out;
    double previous = std::numeric_limits<double>::infinity();
    for (int iteration = 0;; ++iteration) {
      if (options.on_iteration)
        options.on_iteration(iteration, state.gradient);
      out.iterations = iteration;
      out.converged = converged(state, previous, options.tol);
      previous = state.criterion;
      // The best iterate by g, or the one that converged.
      if (iteration == 0 || out.converged ||
          state.gradient < out.gradient_norm) {
        out.point = symmetrized<N>(state.chol * state.chol.transpose());
        out.gradient_norm = state.gradient;
      }
      if (out.converged || iteration == options.max_iter || !advance(&state))
        return out;
    }
  }

 private:
  struct State {
    std::vector<Mat<N>> vectors;   // W_i
    std::vector<Vec<N>> roots;     // c_i
    Mat<N> gap;                    // F = sum_i w_i H_i - L^T L
    Mat<N> chol;                   // L, M = L L^T
    double criterion = 0.0;        // r
    double noise = 0.0;            // r's rounding error, bounded
    double gradient = 0.0;         // g
    double frechet = 0.0;          // sum_i w_i d^2(M, X_i)
    double frechet_noise = 0.0;    // its rounding error, bounded
    bool ill_conditioned = false;  // some Y_i needed its singular values
  };

  struct Sums {
    Mat<N> polars;
    double noise;
    double squares;
    double singular;  // the number of Y_i by their singular values
    double traces;    // sum_i w_i (tr X_i - 2 tr H_i)
    double size;      // sum_i w_i tr X_i
    Sums& operator+=(const Sums& other) {
      polars += other.polars;
      noise += other.noise;
      squares += other.squares;
      singular += other.singular;
      traces += other.traces;
      size += other.size;
      return *this;
    }
  };

  // Within this many times its bound, r that no longer falls is at its
  // floor. (A fixed-point step lowers r slowly but steadily: a slower fall
  // is not a floor.)
  static constexpr double kFloorSlack = 64.0;

  Index count() const {
    return static_cast<Index>(factors_.size());
  }

  static bool converged(const State& state, double previous, double tol) {
    if (state.gradient <= tol)
      return true;
    return state.criterion <= kFloorSlack * state.noise &&
           state.criterion >= previous;
  }

  // H_i = (L^T X_i L)^1/2 = (Y_i^T Y_i)^1/2, the symmetric polar factor of
  // Y_i = A_i^T L = P_i diag(c_i) W_i^T, with W_i and c_i stored in the
  // state; returns a bound on H_i's relative error in units of eps, negative
  // when it came from Y_i's singular values.
  double polar_factor(const Mat<N>& l, Index i, State* state,
                      Mat<N>* polar) const {
    const Mat<N>& a = factors_[i];
    const Mat<N> y = a.transpose() * l;
    const Spectrum<N> b = spectrum<N>(symmetrized<N>(y * y.transpose()));
    const double condition = b.values.maxCoeff() / b.values.minCoeff();
    if (b.values.minCoeff() > 0.0 && condition <= kWellConditioned) {
      // Y = P C W^T: H = W C W^T = Z^T C^-1 Z with Z = P^T Y = C W^T.
      state->roots[i] = b.values.array().sqrt().matrix();
      const Mat<N> z = b.vectors.transpose() * y;
      state->vectors[i] =
          z.transpose() * state->roots[i].cwiseInverse().asDiagonal();
      *polar = symmetrized<N>(state->vectors[i] * z);
      return condition;
    }
    const Eigen::JacobiSVD<Mat<N>> svd(y, Eigen::ComputeFullV);
    const Vec<N> c = svd.singularValues();
    if (!(c.minCoeff() > 0.0))
      fail(kNotPositiveDefinite);
    state->vectors[i] = svd.matrixV();
    state->roots[i] = c;
    *polar = spectral<N>(svd.matrixV(), c);
    return -1.0;
  }

  State evaluate(const Mat<N>& l) const {
    const auto tri = l.template triangularView<Eigen::Lower>();
    State state;
    state.chol = l;
    state.vectors.resize(count());
    state.roots.resize(count());
    const Mat<N> gram = symmetrized<N>(l.transpose() * l);
    const Sums sums = ordered_sum<Sums>(
        executor_, count(), decomposition_work(n_),
        Sums{Mat<N>::Zero(n_, n_), 0.0, 0.0, 0.0, 0.0, 0.0}, [&](Index i) {
          Mat<N> polar;
          const double bound = polar_factor(l, i, &state, &polar);
          const double error = std::abs(bound);
          // |T_i - I|_M = |L^-T (H_i - L^T L)|_F
          const Mat<N> log = tri.transpose().solve(Mat<N>(polar - gram));
          const double trace = factors_[i].squaredNorm();  // tr X_i
          return Sums{w_[i] * polar,
                      w_[i] * error * polar.norm(),
                      w_[i] * log.squaredNorm(),
                      bound < 0.0 ? 1.0 : 0.0,
                      w_[i] * (trace - 2.0 * state.roots[i].sum()),
                      w_[i] * trace};
        });
    state.ill_conditioned = sums.singular > 0.0;
    state.gap = symmetrized<N>(sums.polars) - gram;
    const double size = gram.norm();
    state.criterion = state.gap.norm() / size;
    state.noise =
        static_cast<double>(n_) * kEps * (sums.noise + 2.0 * size) / size;
    // d^2(M, X_i) = tr M + tr X_i - 2 tr H_i, tr H_i = sum_j c_ij.
    const double trace = l.squaredNorm();
    state.frechet = trace + sums.traces;
    state.frechet_noise =
        4.0 * static_cast<double>(n_) * kEps * (trace + sums.size);
    const double spread = std::sqrt(sums.squares);
    state.gradient =
        spread > 0.0 ? tri.transpose().solve(state.gap).norm() / spread : 0.0;
    return state;
  }

  // -L^T D T[L P L^T] L, positive definite: with Y_i = A_i^T L =
  // P_i C_i W_i^T, the congruence by L turns A_i P_i into W_i C_i, and the
  // Daleckii-Krein factors -1 / (c_j c_k (c_j + c_k)) of D T_i into
  // c_j c_k / (c_j + c_k): bounded weights on orthogonal frames, free of
  // the dynamic range of M and the X_i.
  Mat<N> apply_whitened(const State& state, const Mat<N>& p) const {
    return symmetrized<N>(ordered_sum<Mat<N>>(
        executor_, count(), 8.0 * n_ * n_ * n_, Mat<N>::Zero(n_, n_),
        [&](Index i) {
          const Mat<N>& v = state.vectors[i];
          const Vec<N>& c = state.roots[i];
          Mat<N> inner = v.transpose() * p * v;
          for (Index k = 0; k < n_; ++k) {
            for (Index j = 0; j < n_; ++j)
              inner(j, k) *= c(j) * c(k) / (c(j) + c(k));
          }
          return Mat<N>(w_[i] * (v * inner * v.transpose()));
        }));
  }

  // Newton's step in L's frame, P = L^-1 E L^-T for the step E of M:
  // -L^T D T[L P L^T] L = F, by conjugate gradients to the relative
  // residual min(0.1, r) while every Y_i is well conditioned. Beyond, the
  // operator's weights span the condition of the Y_i, which conjugate
  // gradients do not resolve in their n(n + 1) / 2 steps: the equation is
  // then solved directly, on the orthonormal basis of the symmetric
  // matrices, by the LDL^T factorisation of the operator's matrix scaled to
  // a unit diagonal.
  Mat<N> newton_step(const State& state) const {
    const Mat<N>& f = state.gap;
    if (!state.ill_conditioned) {
      const double target = std::min(0.1, state.criterion) * f.norm();
      return conjugate_gradients<N>(
          [&](const Mat<N>& p) { return apply_whitened(state, p); }, f, target);
    }
    return direct_solve(state, f);
  }

  // Newton's equation in the coordinates at the identity (the basis E_jj,
  // (E_jk + E_kj) / sqrt(2)), solved by LDL^T.
  Mat<N> direct_solve(const State& state, const Mat<N>& f) const {
    const Index dim = n_ * (n_ + 1) / 2;
    Eigen::MatrixXd a(dim, dim);
    Coords<N> unit = Coords<N>::Zero(dim);
    for (Index c = 0; c < dim; ++c) {
      unit(c) = 1.0;
      a.col(c) =
          vec_identity<N>(apply_whitened(state, unvec_identity<N>(unit, n_)));
      unit(c) = 0.0;
    }
    const Eigen::VectorXd b = vec_identity<N>(f);
    const Eigen::VectorXd d = a.diagonal().cwiseMax(0.0).cwiseSqrt();
    if (!(d.minCoeff() > 0.0))
      return Mat<N>::Zero(n_, n_);  // the fixed-point step follows
    const Eigen::VectorXd inverse = d.cwiseInverse();
    Eigen::MatrixXd scaled = inverse.asDiagonal() * a * inverse.asDiagonal();
    scaled = (0.5 * (scaled + scaled.transpose())).eval();
    const Eigen::VectorXd y =
        scaled.ldlt().solve(Eigen::VectorXd(inverse.cwiseProduct(b)));
    const Coords<N> x = inverse.cwiseProduct(y);
    return unvec_identity<N>(x, n_);
  }

  // The state at L', or false if L' is not a factor or its polar factors
  // fail.
  bool try_evaluate(const Mat<N>& l, State* next) const {
    try {
      *next = evaluate(l);
      return std::isfinite(next->criterion) && std::isfinite(next->gradient);
    } catch (const Failure&) {
      return false;
    }
  }

  // A Newton step of length t must lower g by a tenth and the Frechet
  // function by a part of its predicted decrease t tr(F P) (Armijo's
  // condition; its Euclidean gradient is I - T, so the derivative along
  // E = L P L^T is -tr(F P)), up to the function's rounding error. Without
  // sufficient decrease, steps that shrink as they go can creep towards
  // the boundary of the cone, where both sides of the equation degenerate
  // and r falls to zero while g stays put. The fixed-point step lowers the
  // Frechet function by construction.
  static bool progresses(const State& state, const State& next,
                         double predicted) {
    return next.gradient <= 0.9 * state.gradient &&
           next.frechet <=
               state.frechet - 1e-4 * predicted + state.frechet_noise;
  }

  // Newton's step, M + t E = L (I + t P) L^T = (L K)(L K)^T with K the
  // Cholesky factor of I + t P, halved while I + t P is not positive
  // definite or it makes no progress; failing that, the fixed-point step
  // M <- T M T = R^T R, R = (sum_i w_i H_i) L^-1, factorised by QR.
  // Returns false when neither gives a usable iterate: the best so far
  // stands.
  bool advance(State* state) const {
    const Mat<N> p = newton_step(*state);
    const Mat<N> identity = Mat<N>::Identity(n_, n_);
    double step = 1.0;
    for (int halving = 0; halving < 4; ++halving, step *= 0.5) {
      const Eigen::LLT<Mat<N>> k(symmetrized<N>(identity + step * p));
      if (k.info() != Eigen::Success)
        continue;
      State next;
      const Mat<N> factor = k.matrixL();
      const Mat<N> l = state->chol * factor;
      const double predicted = step * state->gap.cwiseProduct(p).sum();
      if (try_evaluate(l, &next) && progresses(*state, next, predicted)) {
        *state = std::move(next);
        return true;
      }
    }
    const Mat<N>& chol = state->chol;
    const auto tri = chol.template triangularView<Eigen::Lower>();
    const Mat<N> sum = state->gap + chol.transpose() * chol;
    const Mat<N> r = tri.transpose().solve(sum).transpose();  // S L^-1
    Mat<N> l;
    State next;
    if (!gram_factor<N>(r, &l) || !try_evaluate(l, &next))
      return false;
    *state = std::move(next);
    return true;
  }

  const std::vector<double>& w_;
  const Executor& executor_;
  Index n_;
  std::vector<Mat<N>> factors_;
  Mat<N> start_;  // sum_i w_i X_i^1/2
};

}  // namespace detail

using namespace detail;

// velmora::BuresWasserstein<N>: the Bures-Wasserstein geometry at a base point
// sigma, for N x N matrices (N = 2, 3 or Eigen::Dynamic). Built from sigma (a
// Failure if it is not positive definite), it answers log(lambda), exp(v),
// inner(u, v), norm(v), vec(v), unvec(c), log_coords(x), exp_coords(c) and
// transport(lambda, slices, executor) there; point(x) and distance(a, b),
// mean() and median() are static. See metric.h for the signatures.
template <int N>
class BuresWasserstein {
 public:
  // Tangent vectors are maps minus the identity, V = T - I, of no size of
  // their own (see tangent_exponent() in metric.h).
  static constexpr bool kDimensionlessTangents = true;

  explicit BuresWasserstein(const Mat<N>& sigma)
      : base_(base_spectrum<N>(sigma)),
        roots_(base_.values.array().sqrt().matrix()) {}

  Mat<N> log(const Mat<N>& lambda) const {
    return log_either(lambda, false);
  }

  // (I + v) sigma (I + v) is positive definite only where I + v is
  // nonsingular: along t v the geodesic reaches the boundary of the SPD
  // matrices where I + t v first becomes singular (an eigenvalue of v at
  // -1/t). A result that is not a point is refused, not returned as one.
  //
  // The result is formed as G G^T, G = (I + v) L with sigma = L L^T: the
  // product (I + v) sigma (I + v) sums terms of size |I + v|^2 |sigma|,
  // which for an ill-conditioned sigma and a long v can exceed the result
  // by ten orders and bury its small eigenvalues, so that a point looked
  // like none. |G|_F^2 is the result's trace: the Gram product cancels
  // nothing, and the rounding of G moves the result's singular values by
  // no more than G's own error.
  Mat<N> exp(const Mat<N>& v) const {
    Mat<N> map = v;
    map.diagonal().array() += 1.0;
    const Mat<N> g = map * base_.chol.template triangularView<Eigen::Lower>();
    Mat<N> out = symmetrized<N>(g * g.transpose());
    if (out.allFinite())  // an overflow is the caller's to report
      require_nonsingular_map(v, map, out);
    return out;
  }

  double inner(const Mat<N>& u, const Mat<N>& v) const {
    return u.cwiseProduct(base_.sigma * v).sum();
  }

  // sqrt(tr(V sigma V)) = |V sigma^1/2|_F, never negative.
  double norm(const Mat<N>& v) const {
    return (to_basis(v) * roots_.asDiagonal()).norm();
  }

  // In sigma's eigenbasis V~ = Q^T V Q: V~_ii sqrt(s_i) and, below the
  // diagonal, V~_ij sqrt(s_i + s_j), so that tr(U sigma V) is their dot
  // product.
  Coords<N> vec(const Mat<N>& v) const {
    return weigh(to_basis(v));
  }

  Mat<N> unvec(const Coords<N>& c) const {
    const Index n = roots_.size();
    Mat<N> x(n, n);
    Index k = 0;
    for (Index j = 0; j < n; ++j) {
      x(j, j) = c(k++) / roots_(j);
      for (Index i = j + 1; i < n; ++i) {
        x(i, j) = c(k++) / root_of_sum(base_.values(i), base_.values(j));
        x(j, i) = x(i, j);
      }
    }
    return from_basis(x);
  }

  Coords<N> log_coords(const Mat<N>& x) const {
    return weigh(log_either(x, true));
  }

  Mat<N> exp_coords(const Coords<N>& c) const {
    return exp(unvec(c));
  }

  // The transport of these (dimensionless) tangent vectors is the same
  // between c sigma and c lambda for any c > 0: where either point is far
  // from unit size, both are scaled by one power of two (exactly) first, so
  // that the products of the geodesic and of the commuting closed form
  // neither overflow nor underflow (entries near 1e307 gave NaN, and near
  // 1e-200 a false overflow).
  void transport(const Mat<N>& lambda, const Slices& v,
                 const Executor& executor) const {
    const double sigma_size = base_.sigma.cwiseAbs().maxCoeff();
    const double lambda_size = lambda.cwiseAbs().maxCoeff();
    if (std::max(sigma_size, lambda_size) > kTransportScaleLimit ||
        std::min(sigma_size, lambda_size) < 1.0 / kTransportScaleLimit) {
      const int e = scale_exponent(base_.sigma);
      BuresWasserstein(scaled_by(base_.sigma, e))
          .transport_at_scale(scaled_by(lambda, e), v, executor);
      return;
    }
    transport_at_scale(lambda, v, executor);
  }

  // The Bures-Wasserstein barycentre: the solution of T(M) = I, where
  // T(M) = sum_i w_i T_i(M) averages the optimal maps from M to the X_i.
  // The classical iteration is the fixed point M <- T M T (the unit-step
  // gradient iteration of Alvarez-Esteban et al. 2016); it contracts slowly
  // on widely spread data, so each step is Newton's for T(M) = I where that
  // lowers the stopping criterion, and the fixed-point step otherwise. See
  // Barycentre for the details.
  // The barycentre is homogeneous, mean(c X_i) = c mean(X_i), while its
  // iteration squares the data's factors: data far from unit size are
  // scaled by a power of two (exactly) before and after, so that entries
  // near 1e+-300 neither overflow nor underflow in those squares.
  static Estimate<Mat<N>> mean(const std::vector<Mat<N>>& x,
                               const std::vector<double>& w,
                               const SummaryOptions& options,
                               const Executor& executor) {
    double largest = 0.0;
    for (const Mat<N>& m : x)
      largest = std::max(largest, m.cwiseAbs().maxCoeff());
    if (largest <= 1e100 && largest >= 1e-100) {
      const Barycentre<N> barycentre(x, w, executor);
      Mat<N> point;
      return barycentre.solve(options, pair_point(x, w, &point));
    }
    const int shift = std::ilogb(largest);
    std::vector<Mat<N>> scaled(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      scaled[i] = std::ldexp(1.0, -shift) * x[i];
    const Barycentre<N> barycentre(scaled, w, executor);
    Mat<N> point;
    Estimate<Mat<N>> out =
        barycentre.solve(options, pair_point(scaled, w, &point));
    out.point *= std::ldexp(1.0, shift);
    return out;
  }

  // The barycentre of two points is the point of their geodesic at the
  // second's share of the weight: where the data are two matrices, the
  // iteration starts there (into *point), and only confirms it. From the
  // square of the mean root, such a pair of condition 1e12 took a hundred
  // fixed-point steps before Newton's took over. nullptr for other sets.
  static const Mat<N>* pair_point(const std::vector<Mat<N>>& x,
                                  const std::vector<double>& w, Mat<N>* point) {
    std::vector<std::size_t> weighted;
    for (std::size_t i = 0; i < x.size() && weighted.size() <= 2; ++i) {
      if (w[i] > 0.0)
        weighted.push_back(i);
    }
    if (weighted.size() != 2)
      return nullptr;
    const std::size_t a = weighted[0];
    const std::size_t b = weighted[1];
    try {
      const BuresWasserstein at(x[a]);
      *point = at.exp((w[b] / (w[a] + w[b])) * at.log(x[b]));
    } catch (const Failure&) {
      return nullptr;
    }
    return point;
  }

  static Estimate<Mat<N>> median(const std::vector<Mat<N>>& x,
                                 const std::vector<double>& w,
                                 const SummaryOptions& options,
                                 const Executor& executor) {
    return riemannian_median<BuresWasserstein<N>, N>(x, w, options, executor);
  }

  using Point = BaseSpectrum<N>;
  static Point point(const Mat<N>& x) {
    return base_spectrum<N>(x);
  }

  // The nearby form or the Procrustes residual, whichever is the more
  // accurate for the pair: d(A, A) is exactly zero.
  static double distance(const Point& a, const Point& b) {
    const NearbyOffset<N> near = nearby_offset<N>(a, b.sigma);
    if (near.converged) {
      const double d = nearby_distance<N>(a, near.x);
      // The Procrustes residual's own rounding, plus what the rotation's
      // error, eps cond(sigma) for a nearby pair, adds to it squared.
      // Formed from the ratio |L_a| + |L_b| over d: the squares of the
      // sizes and of d underflow for data near 1e-300.
      const double ratio = (a.trace_root + b.trace_root) / d;
      const double rotation = kEps * a.condition();
      const double far_error =
          ratio + rotation * rotation * ratio * ratio / kEps;
      if (d == 0.0 || nearby_is_better<N>(a, near, far_error))
        return d;
    }
    return procrustes<N>(a.chol, b.chol, false).distance;
  }

 private:
  // Beyond this size the transport's products of points leave the range.
  static constexpr double kTransportScaleLimit = 1e50;

  void transport_at_scale(const Mat<N>& lambda, const Slices& v,
                          const Executor& executor) const {
    const Mat<N> w = log(lambda);
    if (w.cwiseAbs().maxCoeff() == 0.0)
      return;  // lambda = sigma
    if (commute<N>(base_.sigma, lambda)) {
      Mat<N> q;
      const Mat<N> scale =
          commuting_transport_scale<N>(base_.sigma, lambda, &q);
      transport_each<N>(
          [&](const Mat<N>& x) {
            const Mat<N> moved = scale.cwiseProduct(q.transpose() * x * q);
            return symmetrized<N>(q * moved * q.transpose());
          },
          v, executor);
      return;
    }
    GeodesicTransport<N>(base_.sigma, base_.chol, w).run(v, executor);
  }

  // A = I + v is numerically singular where its smallest singular value
  // is within the rounding of its entries, n eps max(1, |v|). Cholesky
  // refuses out = A sigma A where A is far from nonsingular; elsewhere
  // |det A| = (det out / det sigma)^1/2 from the pivots, and
  // s_min(A) >= |det A| / |A|_F^(n-1), settles it for all but nearly
  // singular A, whose eigenvalues then decide.
  void require_nonsingular_map(const Mat<N>& v, const Mat<N>& map,
                               const Mat<N>& out) const {
    thread_local Eigen::LLT<Mat<N>> llt;
    llt.compute(out);
    if (llt.info() != Eigen::Success)
      fail(kLeavesManifold);
    const double n = static_cast<double>(map.rows());
    const double rounding = 8.0 * n * kEps * std::max(1.0, v.norm());
    const double log_det = llt.matrixLLT().diagonal().array().log().sum() -
                           base_.chol.diagonal().array().log().sum();
    if (log_det - (n - 1.0) * std::log(map.norm()) > std::log(rounding))
      return;
    const Vec<N> values = eigenvalues<N>(map);
    if (values.cwiseAbs().minCoeff() <= rounding)
      fail(kLeavesManifold);
  }

  Mat<N> to_basis(const Mat<N>& v) const {
    return symmetrized<N>(base_.vectors.transpose() * v * base_.vectors);
  }

  Mat<N> from_basis(const Mat<N>& x) const {
    return symmetrized<N>(base_.vectors * x * base_.vectors.transpose());
  }

  // V~ = diag(s)^-1/2 X~ diag(s)^-1/2, for the scaled offset and values.
  Mat<N> offset_to_vector(const Mat<N>& x) const {
    const Vec<N> inverse = base_.scaled.array().sqrt().inverse().matrix();
    return symmetrized<N>(inverse.asDiagonal() * x * inverse.asDiagonal());
  }

  // Log(lambda), or Q^T Log(lambda) Q if in_basis, by the nearby form or
  // the Procrustes map, whichever is the more accurate: the latter's error,
  // eps |T| |L_s|_F (|L_s|_F + |L_l|_F) / s_min, relative to |V|.
  Mat<N> log_either(const Mat<N>& lambda, bool in_basis) const {
    const Mat<N> chol = cholesky_factor<N>(lambda);
    const NearbyOffset<N> near = nearby_offset<N>(base_, lambda);
    if (near.converged) {
      const Mat<N> v = offset_to_vector(near.x);
      const double size = v.norm();
      const double far_error = (base_.trace_root / base_.values.minCoeff()) *
                               ((base_.trace_root + chol.norm()) / size);
      if (size == 0.0 || nearby_is_better<N>(base_, near, far_error))
        return in_basis ? v : from_basis(v);
    }
    const Procrustes<N> far = procrustes<N>(base_.chol, chol, true);
    // Q^T T Q = H diag(values) H^T with H = Q^T G: one product fewer.
    const Mat<N> h =
        in_basis ? Mat<N>(base_.vectors.transpose() * far.g) : far.g;
    Mat<N> v = symmetrized<N>(h * far.values.asDiagonal() * h.transpose());
    v.diagonal().array() -= 1.0;
    return v;
  }

  Coords<N> weigh(const Mat<N>& x) const {
    const Index n = roots_.size();
    Coords<N> c(n * (n + 1) / 2);
    Index k = 0;
    for (Index j = 0; j < n; ++j) {
      c(k++) = x(j, j) * roots_(j);
      for (Index i = j + 1; i < n; ++i)
        c(k++) = x(i, j) * root_of_sum(base_.values(i), base_.values(j));
    }
    return c;
  }

  BaseSpectrum<N> base_;
  Vec<N> roots_;
};

// The batch operations of this metric (its row of the table of metrics).
inline const Metric& bures_wasserstein_metric() {
  static const MetricOf<BuresWasserstein> metric("bures_wasserstein");
  return metric;
}

}  // namespace velmora

#endif  // VELMORA_BURES_WASSERSTEIN_H

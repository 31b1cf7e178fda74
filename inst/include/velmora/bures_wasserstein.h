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
Spectrum<N> positive_spectrum(const Mat<N>& sigma, const Mat<N>& chol) {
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
  const Spectrum<N> s = positive_spectrum<N>(sigma, chol);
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
  const double limit = 0.05 / static_cast<double>(n);
  if (!(b.scale * (lambda - b.sigma).norm() <=
        limit * static_cast<double>(n) * s.maxCoeff()))
    return out;
  const Vec<N> roots = s.array().sqrt().matrix();
  const Mat<N> difference =
      symmetrized<N>(q.transpose() * (b.scale * (lambda - b.sigma)) * q);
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
  GeodesicTransport(const Mat<N>& sigma, const Mat<N>& w)
      : sigma_(sigma), w_(w), ws_(w * sigma), wsw_(w * sigma * w) {
    // I + W = T is positive definite, but an eigenvalue of W within
    // rounding of -1 may come out at or below it: the rate bound then
    // takes T's smallest eigenvalue at the size of its rounding error.
    w_values_ = eigenvalues<N>(w);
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
      t += h;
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

  GeodesicPoint<N> at(double t) const {
    Mat<N> moving = t * w_;
    moving.diagonal().array() += 1.0;
    const Mat<N> gamma = symmetrized<N>(moving * sigma_ * moving);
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

  Mat<N> sigma_;
  Mat<N> w_;
  Mat<N> ws_;
  Mat<N> wsw_;
  Vec<N> w_values_;
};

// Commuting sigma and lambda share eigenvectors Q, and the transport is the
// entrywise scaling of Q^T V Q by sqrt((d_i + d_j) / (l_i + l_j)).
template <int N>
bool commute(const Mat<N>& a, const Mat<N>& b) {
  const double n = static_cast<double>(a.rows());
  const double commutator = (a * b - b * a).norm();
  return commutator <=
         8.0 * n * std::numeric_limits<double>::epsilon() * a.norm() * b.norm();
}

template <int N>
Mat<N> commuting_transport_scale(const Mat<N>& sigma, const Mat<N>& lambda,
                                 Mat<N>* basis) {
  // A generic combination separates the common eigenvectors.
  const Mat<N> mix =
      sigma / sigma.norm() + 0.6180339887498949 * lambda / lambda.norm();
  *basis = spectrum<N>(symmetrized<N>(mix)).vectors;
  const Vec<N> d = (basis->transpose() * sigma * *basis).diagonal();
  const Vec<N> l = (basis->transpose() * lambda * *basis).diagonal();
  return pair_sums<N>(d).cwiseQuotient(pair_sums<N>(l)).cwiseSqrt();
}

// The barycentre's equation T(M) = sum_i w_i T_i(M) = I. With any factor
// A_i of X_i = A_i A_i^T (its Cholesky factor, computed once), the optimal
// map from M to X_i is
//   T_i = A_i (A_i^T M A_i)^-1/2 A_i^T,
// (T_i M T_i = X_i), one decomposition of B_i = A_i^T M A_i =
// P_i diag(c_i)^2 P_i^T per matrix and iterate, and its derivative in M is,
// by Daleckii-Krein,
//   D T_i[E] = A_i P_i (Phi_i o P_i^T A_i^T E A_i P_i) P_i^T A_i^T,
//   Phi_i,jk = -1 / (c_j c_k (c_j + c_k)),
// which is negative definite: Newton's equation D T[E] = I - T(M) is solved
// by conjugate gradients. B_i's eigendecomposition gives c_i to a relative
// error of eps cond(B_i), enough while B_i is well conditioned; beyond, the
// singular value decomposition Y_i = A_i^T L = P_i diag(c_i) Q_i^T, M = L L^T,
// gives them to eps |Y_i| and the map without inverting them,
//   T_i = G_i diag(c_i) G_i^T,  G_i = L^-T Q_i.
// The iteration starts at (sum_i w_i X_i^1/2)^2, the barycentre of
// commuting matrices, and stops when
//   |T(M) - I|_M <= tol * sqrt(sum_i w_i |T_i - I|_M^2),
// the gradient's norm relative to the spread of the data (T_i - I is
// Log_M(X_i)): a rule that does not depend on the scale of the data, as an
// absolute one would. For very ill-conditioned sets the criterion cannot
// get that small: T_i carries a relative error of about n eps kappa_i,
// kappa_i = cond(B_i) (or its square root, by the singular values), so
// T_i one of about n eps kappa_i |T_i|_M, where |T_i|_M = tr(X_i)^1/2.
// Below the sum of these bounds (relative to the spread) a step that no
// longer halves the criterion has reached the rounding floor, and the
// iteration has converged.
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

  Estimate<Mat<N>> solve(const SummaryOptions& options) const {
    Mat<N> m = symmetrized<N>(start_ * start_);
    State state = evaluate(m);
    Estimate<Mat<N>> out;
    double previous = std::numeric_limits<double>::infinity();
    for (int iteration = 0;; ++iteration) {
      if (record_iterate(m, state.criterion, state.noise, iteration, options,
                         &previous, &out)) {
        return out;
      }
      advance(&m, &state);
    }
  }

 private:
  struct State {
    std::vector<Mat<N>> vectors;  // P_i
    std::vector<Vec<N>> roots;    // c_i
    Mat<N> residual;              // T(M) - I
    Mat<N> chol;                  // L, M = L L^T
    double criterion = 0.0;
    double noise = 0.0;  // the criterion's rounding error, bounded
  };

  struct Sums {
    Mat<N> maps;
    double squares;
    double noise;
    Sums& operator+=(const Sums& other) {
      maps += other.maps;
      squares += other.squares;
      noise += other.noise;
      return *this;
    }
  };

  Index count() const {
    return static_cast<Index>(factors_.size());
  }

  // |X|_M^2 = tr(X M X) = |X L|_F^2 for M = L L^T.
  static double squared_norm(const Mat<N>& x, const Mat<N>& l) {
    return (x * l.template triangularView<Eigen::Lower>()).squaredNorm();
  }

  // T_i, with P_i and c_i stored in the state; returns kappa_i.
  double optimal_map(const Mat<N>& m, const Mat<N>& l, Index i, State* state,
                     Mat<N>* map) const {
    const Mat<N>& a = factors_[i];
    const Mat<N> y = a.transpose() * l;
    const Spectrum<N> b = spectrum<N>(symmetrized<N>(y * y.transpose()));
    const double condition = b.values.maxCoeff() / b.values.minCoeff();
    if (b.values.minCoeff() > 0.0 && condition <= kWellConditioned) {
      state->vectors[i] = b.vectors;
      state->roots[i] = b.values.array().sqrt().matrix();
      const Mat<N> ap = a * b.vectors;
      *map = symmetrized<N>(ap * state->roots[i].cwiseInverse().asDiagonal() *
                            ap.transpose());
      return condition;
    }
    const Eigen::JacobiSVD<Mat<N>> svd(
        y, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Vec<N> c = svd.singularValues();
    if (!(c.minCoeff() > 0.0))
      fail(kNotPositiveDefinite);
    state->vectors[i] = svd.matrixU();
    state->roots[i] = c;
    const Mat<N> g =
        l.template triangularView<Eigen::Lower>().transpose().solve(
            svd.matrixV());
    *map = symmetrized<N>(g * c.asDiagonal() * g.transpose());
    return c.maxCoeff() / c.minCoeff();
  }

  State evaluate(const Mat<N>& m) const {
    const Mat<N> l = cholesky_factor<N>(m);
    State state;
    state.chol = l;
    state.vectors.resize(count());
    state.roots.resize(count());
    const Mat<N> identity = Mat<N>::Identity(n_, n_);
    const Sums sums = ordered_sum<Sums>(
        executor_, count(), decomposition_work(n_),
        Sums{Mat<N>::Zero(n_, n_), 0.0, 0.0}, [&](Index i) {
          Mat<N> map;
          const double kappa = optimal_map(m, l, i, &state, &map);
          const double map_norm = factors_[i].norm();  // tr(X_i)^1/2
          return Sums{
              w_[i] * map, w_[i] * squared_norm(map - identity, l),
              w_[i] * static_cast<double>(n_) * kEps * kappa * map_norm};
        });
    state.residual = symmetrized<N>(sums.maps) - identity;
    const double spread = std::sqrt(sums.squares);
    state.criterion = spread > 0.0
                          ? std::sqrt(squared_norm(state.residual, l)) / spread
                          : 0.0;
    state.noise = spread > 0.0 ? sums.noise / spread : 0.0;
    return state;
  }

  // -D T[E], positive definite.
  Mat<N> apply(const State& state, const Mat<N>& e) const {
    return symmetrized<N>(ordered_sum<Mat<N>>(
        executor_, count(), 8.0 * n_ * n_ * n_, Mat<N>::Zero(n_, n_),
        [&](Index i) {
          const Mat<N> ap = factors_[i] * state.vectors[i];
          const Vec<N>& c = state.roots[i];
          Mat<N> inner = ap.transpose() * e * ap;
          for (Index k = 0; k < n_; ++k) {
            for (Index j = 0; j < n_; ++j)
              inner(j, k) /= c(j) * c(k) * (c(j) + c(k));
          }
          return Mat<N>(w_[i] * (ap * inner * ap.transpose()));
        }));
  }

  // Newton's step E: -D T[E] = T(M) - I, by conjugate gradients to the
  // relative residual min(0.1, criterion). The equation is solved for
  // E' = L^-1 E L^-T, M = L L^T: -D T scales like M^-1, and the congruence
  // takes that scale out, which ill-conditioned iterates need.
  Mat<N> newton_step(const State& state) const {
    const auto l = state.chol.template triangularView<Eigen::Lower>();
    const Mat<N> f =
        symmetrized<N>(state.chol.transpose() * state.residual * state.chol);
    const double target = std::min(0.1, state.criterion) * f.norm();
    const Mat<N> whitened = conjugate_gradients<N>(
        [&](const Mat<N>& p) {
          const Mat<N> e = symmetrized<N>(l * p * state.chol.transpose());
          return Mat<N>(symmetrized<N>(state.chol.transpose() *
                                       apply(state, e) * state.chol));
        },
        f, target);
    return symmetrized<N>(l * whitened * state.chol.transpose());
  }

  // Newton's step, halved while it leaves the cone or does not lower the
  // criterion; failing that, the fixed-point step M <- T M T.
  void advance(Mat<N>* m, State* state) const {
    const Mat<N> e = newton_step(*state);
    double step = 1.0;
    for (int halving = 0; halving < 4; ++halving, step *= 0.5) {
      const Mat<N> trial = symmetrized<N>(*m + step * e);
      if (Eigen::LLT<Mat<N>>(trial).info() != Eigen::Success)
        continue;
      try {
        State next = evaluate(trial);
        if (next.criterion < state->criterion) {
          *m = trial;
          *state = std::move(next);
          return;
        }
      } catch (const Failure&) {
        // too close to singular: a shorter step, or the fixed point
      }
    }
    Mat<N> t = state->residual;
    t.diagonal().array() += 1.0;
    *m = symmetrized<N>(t * *m * t);
    *state = evaluate(*m);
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
  explicit BuresWasserstein(const Mat<N>& sigma)
      : base_(base_spectrum<N>(sigma)),
        roots_(base_.values.array().sqrt().matrix()) {}

  Mat<N> log(const Mat<N>& lambda) const {
    return log_either(lambda, false);
  }

  Mat<N> exp(const Mat<N>& v) const {
    Mat<N> map = v;
    map.diagonal().array() += 1.0;
    return symmetrized<N>(map * base_.sigma * map);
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
        x(i, j) = c(k++) / std::sqrt(base_.values(i) + base_.values(j));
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

  void transport(const Mat<N>& lambda, const Slices& v,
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
    GeodesicTransport<N>(base_.sigma, w).run(v, executor);
  }

  // The Bures-Wasserstein barycentre: the solution of T(M) = I, where
  // T(M) = sum_i w_i T_i(M) averages the optimal maps from M to the X_i.
  // The classical iteration is the fixed point M <- T M T (the unit-step
  // gradient iteration of Alvarez-Esteban et al. 2016); it contracts slowly
  // on widely spread data, so each step is Newton's for T(M) = I where that
  // lowers the stopping criterion, and the fixed-point step otherwise. See
  // Barycentre for the details.
  static Estimate<Mat<N>> mean(const std::vector<Mat<N>>& x,
                               const std::vector<double>& w,
                               const SummaryOptions& options,
                               const Executor& executor) {
    return Barycentre<N>(x, w, executor).solve(options);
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
      const double sizes = a.trace_root + b.trace_root;
      const double rotation = kEps * a.condition();
      const double far_error =
          sizes / d + rotation * rotation * sizes * sizes / (kEps * d * d);
      if (d == 0.0 || nearby_is_better<N>(a, near, far_error))
        return d;
    }
    return procrustes<N>(a.chol, b.chol, false).distance;
  }

 private:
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
      const double far_error = base_.trace_root *
                               (base_.trace_root + chol.norm()) /
                               (base_.values.minCoeff() * size);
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
        c(k++) = x(i, j) * std::sqrt(base_.values(i) + base_.values(j));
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

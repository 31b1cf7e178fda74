// The Bures-Wasserstein metric. A tangent vector V at S stands for the
// symmetric map I + V that carries S to (I + V) S (I + V); the logarithm
// returns T - I with T = S^-1/2 (S^1/2 L S^1/2)^1/2 S^-1/2, the unique SPD
// solution of T S T = L.
#include "velmora.h"

// [[Rcpp::export]]
Eigen::MatrixXd bures_wasserstein_log_cpp(const Eigen::MatrixXd& sigma,
                                          const Eigen::MatrixXd& lambda) {
  require_same_square(sigma, lambda);
  const Eigen::Index k = sigma.rows();
  if (k == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd root =
      sqrtm_or_stop(sigma, "Failed to compute matrix square root of sigma");
  const Eigen::MatrixXd inv_root = ldlt_inverse_or_stop(
      root, "Failed to compute inverse of sigma square root");
  // S^1/2 L S^1/2 is left unsymmetrised: its square root reads the lower
  // triangle only.
  const Eigen::MatrixXd middle = similarity_transform(root, lambda);
  const Eigen::MatrixXd middle_root = sqrtm_or_stop(
      middle, "Failed to compute matrix square root of intermediate matrix");
  const Eigen::MatrixXd transport = similarity_transform(inv_root, middle_root);
  return symmpart_fast(transport - Eigen::MatrixXd::Identity(k, k));
}

// [[Rcpp::export]]
Eigen::MatrixXd bures_wasserstein_exp_cpp(const Eigen::MatrixXd& sigma,
                                          const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  const Eigen::Index k = sigma.rows();
  const Eigen::MatrixXd map = v + Eigen::MatrixXd::Identity(k, k);
  return symmpart_fast(similarity_transform(map, sigma));
}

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
namespace velmora {

namespace {

// The spectrum of sigma, each eigenvector with its largest entry positive.
template <int N>
Spectrum<N> signed_spectrum(const Mat<N>& sigma) {
  cholesky_factor<N>(sigma);  // the same test of definiteness as elsewhere
  Spectrum<N> s = spectrum<N>(sigma);
  if (!(s.values.minCoeff() > 0.0))
    fail(kNotPositiveDefinite);
  for (Index j = 0; j < s.vectors.cols(); ++j) {
    Index largest = 0;
    s.vectors.col(j).cwiseAbs().maxCoeff(&largest);
    if (s.vectors(largest, j) < 0.0)
      s.vectors.col(j) = -s.vectors.col(j);
  }
  return s;
}

// What a distance or a logarithm at sigma needs: sigma, its spectrum, and
// the spectrum scaled by a power of two into [1, 2), in which the Sylvester
// equation below is solved: its products of eigenvalues would leave the
// double range for matrices of order 1e+-155 and beyond, while the
// logarithm does not depend on the scale and the distance has a known
// factor.
template <int N>
struct BaseSpectrum {
  Mat<N> sigma;
  Vec<N> values;
  Mat<N> vectors;
  double scale;   // a power of two
  Vec<N> scaled;  // scale * values, exactly
};

template <int N>
BaseSpectrum<N> base_spectrum(const Mat<N>& sigma) {
  const Spectrum<N> s = signed_spectrum<N>(sigma);
  const double scale = std::ldexp(1.0, -std::ilogb(s.values.maxCoeff()));
  return {sigma, s.values, s.vectors, scale, scale * s.values};
}

// X~ = Q^T (C^1/2 - sigma) Q with C = sigma^1/2 lambda sigma^1/2, where
// Log_sigma(lambda) = Q diag(s)^-1/2 X~ diag(s)^-1/2 Q^T. Forming T and
// subtracting I would lose the digits of a lambda close to sigma; instead X
// solves the Sylvester equation
//   C^1/2 X + X sigma = sigma^1/2 (lambda - sigma) sigma^1/2,
// whose right-hand side takes lambda - sigma as it is (lambda = sigma gives
// X = 0 exactly). In Q's basis, with C~ = diag(s)^2 + R~ = P diag(c^2) P^T
// and R~ = diag(s)^1/2 Q^T (lambda - sigma) Q diag(s)^1/2:
//   X~ = P [(P^T R~)_ij / (c_i + s_j)].
// Returned for the scaled matrices (see BaseSpectrum): scale * X~.
template <int N>
Mat<N> sylvester_offset(const BaseSpectrum<N>& b, const Mat<N>& lambda) {
  const Mat<N>& q = b.vectors;
  const Vec<N>& s = b.scaled;
  const Vec<N> roots = s.array().sqrt().matrix();
  const Mat<N> difference =
      symmetrized<N>(q.transpose() * (b.scale * (lambda - b.sigma)) * q);
  const Mat<N> rhs = roots.asDiagonal() * difference * roots.asDiagonal();
  Mat<N> c = rhs;
  c.diagonal() += s.cwiseAbs2();
  const Spectrum<N> w = spectrum<N>(symmetrized<N>(c));
  if (!(w.values.minCoeff() > 0.0))
    fail(kNotPositiveDefinite);  // C is congruent to lambda
  const Vec<N> c_roots = w.values.array().sqrt().matrix();
  Mat<N> y = w.vectors.transpose() * rhs;
  for (Index j = 0; j < y.cols(); ++j) {
    for (Index i = 0; i < y.rows(); ++i)
      y(i, j) /= c_roots(i) + s(j);
  }
  return symmetrized<N>(w.vectors * y);
}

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
    w_values_ = eigenvalues<N>(w);
    if (!((w_values_.array() > -1.0).all()))
      fail(kNotPositiveDefinite);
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
    const Spectrum<N> s = spectrum<N>(gamma);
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

// The barycentre's equation T(M) = sum_i w_i T_i(M) = I. With A_i = X_i^1/2
// (computed once), the optimal map from M to X_i is
//   T_i = A_i (A_i M A_i)^-1/2 A_i,
// one eigendecomposition B_i = A_i M A_i = P_i diag(b_i) P_i^T per matrix
// and iterate, and its derivative in M is, by Daleckii-Krein,
//   D T_i[E] = A_i P_i (Phi_i o P_i^T A_i E A_i P_i) P_i^T A_i,
//   Phi_i,jk = -1 / (c_j c_k (c_j + c_k)),  c = b^1/2,
// which is negative definite: Newton's equation D T[E] = I - T(M) is solved
// by conjugate gradients. The iteration starts at (sum_i w_i A_i)^2, the
// barycentre of commuting matrices, and stops when
//   |T(M) - I|_M <= tol * sqrt(sum_i w_i |T_i - I|_M^2),
// the gradient's norm relative to the spread of the data (T_i - I is
// Log_M(X_i)): a rule that does not depend on the scale of the data, as an
// absolute one would. For very ill-conditioned sets the criterion cannot
// get that small: B_i^-1/2 carries a relative error of up to
// eps cond(B_i), so T_i one of about n eps cond(B_i) |T_i|_M, where
// |T_i|_M = tr(X_i)^1/2 (T_i M T_i = X_i). Below the sum of these bounds
// (relative to the spread) a step that no longer halves the criterion has
// reached the rounding floor, and the iteration has converged.
constexpr double kEps = std::numeric_limits<double>::epsilon();

template <int N>
class Barycentre {
 public:
  Barycentre(const std::vector<Mat<N>>& x, const std::vector<double>& w,
             const Executor& executor)
      : w_(w), executor_(executor), n_(x.front().rows()), roots_(x.size()) {
    for_each_item(executor, count(), decomposition_work(n_),
                  [&](Index i) { roots_[i] = sqrt_spd<N>(x[i]); });
  }

  Estimate<Mat<N>> solve(const SummaryOptions& options) const {
    const Mat<N> start = ordered_sum<Mat<N>>(
        executor_, count(), static_cast<double>(n_ * n_), Mat<N>::Zero(n_, n_),
        [&](Index i) { return Mat<N>(w_[i] * roots_[i]); });
    Mat<N> m = symmetrized<N>(start * start);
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
    return static_cast<Index>(roots_.size());
  }

  // |X|_M^2 = tr(X M X) = |X L|_F^2 for M = L L^T.
  static double squared_norm(const Mat<N>& x, const Mat<N>& l) {
    return (x * l.template triangularView<Eigen::Lower>()).squaredNorm();
  }

  State evaluate(const Mat<N>& m) const {
    const Mat<N> l = cholesky_factor<N>(m);
    State state;
    state.vectors.resize(count());
    state.roots.resize(count());
    const Mat<N> identity = Mat<N>::Identity(n_, n_);
    const Sums sums = ordered_sum<Sums>(
        executor_, count(), decomposition_work(n_),
        Sums{Mat<N>::Zero(n_, n_), 0.0, 0.0}, [&](Index i) {
          const Mat<N>& a = roots_[i];
          const Spectrum<N> b = spectrum<N>(symmetrized<N>(a * m * a));
          if (!(b.values.minCoeff() > 0.0))
            fail(kNotPositiveDefinite);
          state.vectors[i] = b.vectors;
          state.roots[i] = b.values.array().sqrt().matrix();
          const Mat<N> ap = a * b.vectors;
          const Mat<N> map = symmetrized<N>(
              ap * state.roots[i].cwiseInverse().asDiagonal() * ap.transpose());
          const double condition = b.values.maxCoeff() / b.values.minCoeff();
          const double map_norm = std::sqrt(a.squaredNorm());  // tr(X_i)^1/2
          return Sums{
              w_[i] * map, w_[i] * squared_norm(map - identity, l),
              w_[i] * static_cast<double>(n_) * kEps * condition * map_norm};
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
          const Mat<N> ap = roots_[i] * state.vectors[i];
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
  // relative residual min(0.1, criterion).
  Mat<N> newton_step(const State& state) const {
    const Mat<N>& f = state.residual;
    const double target = std::min(0.1, state.criterion) * f.norm();
    return conjugate_gradients<N>(
        [&](const Mat<N>& p) { return apply(state, p); }, f, target);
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
  std::vector<Mat<N>> roots_;
};

}  // namespace

template <int N>
class BuresWasserstein {
 public:
  explicit BuresWasserstein(const Mat<N>& sigma)
      : base_(base_spectrum<N>(sigma)),
        roots_(base_.values.array().sqrt().matrix()) {}

  Mat<N> log(const Mat<N>& lambda) const {
    return from_basis(offset_to_vector(sylvester_offset<N>(base_, lambda)));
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
    return weigh(offset_to_vector(sylvester_offset<N>(base_, x)));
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

  // d^2 = tr(V sigma V) = sum_ij X~_ij^2 / s_i, from the same offset as the
  // logarithm: d(A, A) is exactly zero.
  static double distance(const Point& a, const Point& b) {
    const Mat<N> x = sylvester_offset<N>(a, b.sigma);
    const Vec<N> inverse = a.scaled.array().sqrt().inverse().matrix();
    return stable_norm(Mat<N>(inverse.asDiagonal() * x)) / std::sqrt(a.scale);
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

const Metric& bures_wasserstein_metric() {
  static const MetricOf<BuresWasserstein> metric("bures_wasserstein");
  return metric;
}

}  // namespace velmora

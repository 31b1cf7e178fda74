// The log-Cholesky metric and the two isometries that carry tangent vectors
// between a base point and the identity.
//
// An SPD matrix P = L L^T is represented by its Cholesky factor L: the
// strictly lower part of L is a flat coordinate, its diagonal enters through
// the logarithm. Notation: floor(A) is the strictly lower part, D(A) the
// diagonal part, and A_half = floor(A) + D(A) / 2.
#include "glue.h"

// The core after Rcpp (glue.h): Rcpp must come before any header of R.
#include <velmora/log_cholesky.h>

namespace {

const char* const kSigmaCholeskyFailure =
    "Cholesky decomposition of sigma failed";

// The dense lower Cholesky factor, read from the lower triangle of p.
Eigen::MatrixXd cholesky_factor(const Eigen::MatrixXd& p,
                                const char* failure_message) {
  const Eigen::LLT<Eigen::MatrixXd> llt(p);
  if (llt.info() != Eigen::Success)
    Rcpp::stop(failure_message);
  return llt.matrixL();
}

// The strictly lower part of x with the given diagonal, zero above.
Eigen::MatrixXd strictly_lower_with_diagonal(const Eigen::MatrixXd& x,
                                             const Eigen::VectorXd& diagonal) {
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(x.rows(), x.cols());
  y.triangularView<Eigen::StrictlyLower>() = x;
  y.diagonal() = diagonal;
  return y;
}

// A matrix whose strict upper part is zero, seen as lower triangular: its
// products skip the zero half and agree with the dense ones to rounding.
Eigen::TriangularView<const Eigen::MatrixXd, Eigen::Lower> lower(
    const Eigen::MatrixXd& x) {
  return x.triangularView<Eigen::Lower>();
}

// The tangent vector v at L L^T in Cholesky coordinates,
// X = L (L^-1 v L^-T)_half, with the explicit (LU) inverse of the factor.
// All of v is read; it is not symmetrised first.
Eigen::MatrixXd cholesky_coordinates(const Eigen::MatrixXd& l,
                                     const Eigen::MatrixXd& v) {
  const Eigen::MatrixXd inv = l.inverse();
  return lower(l) * half_underscore_cpp((inv * v) * inv.transpose());
}

}  // namespace

Eigen::MatrixXd half_underscore_cpp(const Eigen::MatrixXd& x) {
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(x.rows(), x.cols());
  out.triangularView<Eigen::StrictlyLower>() = x;
  out.diagonal() = 0.5 * x.diagonal();
  return out;
}

// Log_S(L) = L_s X^T + X L_s^T with, in Cholesky coordinates,
// X = floor(K) - floor(L_s) + D(L_s) log(D(L_s)^-1 D(K)).
// [[Rcpp::export]]
Eigen::MatrixXd log_cholesky_log_cpp(const Eigen::MatrixXd& sigma,
                                     const Eigen::MatrixXd& lambda) {
  require_same_square(sigma, lambda);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd l = cholesky_factor(sigma, kSigmaCholeskyFailure);
  const Eigen::MatrixXd k =
      cholesky_factor(lambda, "Cholesky decomposition of lambda failed");
  Eigen::MatrixXd x = k - l;
  const Eigen::VectorXd s = l.diagonal();
  const Eigen::VectorXd t = k.diagonal();
  const Eigen::VectorXd q = t.cwiseQuotient(s);
  x.diagonal() = q.array().log().matrix().cwiseProduct(s);
  Eigen::MatrixXd m = lower(l) * x.transpose();
  m.noalias() += lower(x) * l.transpose();
  return 0.5 * (m + m.transpose());
}

// Exp_S(V) = K K^T with K = floor(L_s) + floor(X) + D(L_s) exp(D(X) D(L_s)^-1)
// and X = L_s (L_s^-1 V L_s^-T)_half.
// [[Rcpp::export]]
Eigen::MatrixXd log_cholesky_exp_cpp(const Eigen::MatrixXd& sigma,
                                     const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd l = cholesky_factor(sigma, kSigmaCholeskyFailure);
  Eigen::MatrixXd x = cholesky_coordinates(l, v);
  x.triangularView<Eigen::StrictlyUpper>().setZero();
  Eigen::MatrixXd k = x + l;
  const Eigen::VectorXd q = x.diagonal().cwiseQuotient(l.diagonal());
  k.diagonal() = q.array().exp().matrix().cwiseProduct(l.diagonal());
  return lower(k) * k.transpose();
}

// Carries v at sigma to the identity: with X = L (L^-1 v L^-T)_half,
// returns Y + Y^T for Y = floor(X) + D(L)^-1 D(X).
// [[Rcpp::export]]
Eigen::MatrixXd spd_isometry_to_identity_cpp(const Eigen::MatrixXd& sigma,
                                             const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd l = cholesky_factor(sigma, kSigmaCholeskyFailure);
  const Eigen::VectorXd reciprocal = l.diagonal().cwiseInverse();
  const Eigen::MatrixXd x = cholesky_coordinates(l, v);
  const Eigen::MatrixXd y =
      strictly_lower_with_diagonal(x, reciprocal.cwiseProduct(x.diagonal()));
  const Eigen::MatrixXd m = y + y;
  return 0.5 * (m + m.transpose());
}

// The inverse map: with Y = floor(v_half) + D(L) D(v_half), returns the
// symmetrised L Y^T + Y L^T.
// [[Rcpp::export]]
Eigen::MatrixXd spd_isometry_from_identity_cpp(const Eigen::MatrixXd& sigma,
                                               const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd l = cholesky_factor(sigma, kSigmaCholeskyFailure);
  const Eigen::MatrixXd h = half_underscore_cpp(v);
  const Eigen::MatrixXd y =
      strictly_lower_with_diagonal(h, l.diagonal().cwiseProduct(h.diagonal()));
  Eigen::MatrixXd m = lower(l) * y.transpose();
  m.noalias() += lower(y) * l.transpose();
  return 0.5 * (m + m.transpose());
}

// The batch operations of the log-Cholesky metric are compiled here, once:
// the sources that use the table of metrics declare them extern
// (instances.h).
template class velmora::MetricOf<velmora::LogCholesky>;

// The log-Euclidean metric: the Euclidean metric carried over by the matrix
// logarithm.
//
//   Log_S(L) = D exp(log S)[log L - log S]
//   Exp_S(V) = exp(log S + D log(S)[V])
//
// Both derivatives are exact (Daleckii-Krein) and use the eigendecomposition
// of sigma that its logarithm needs anyway: log S has the eigenvectors of S
// and the logarithms of its eigenvalues. A quadrature of these derivatives
// on equally spaced nodes is far off once sigma's eigenvalues leave the
// neighbourhood of 1, and covariance matrices have an arbitrary scale.
#include "glue.h"

// The core after Rcpp (glue.h): Rcpp must come before any header of R.
#include <velmora/log_euclidean.h>

namespace {

// Sigma's eigendecomposition with the logarithms of its eigenvalues, and
// log sigma rebuilt from them: what both maps need from sigma.
struct SigmaLogarithm {
  SymmetricEigen eig;
  Eigen::VectorXd log_values;
  Eigen::MatrixXd log_sigma;
};

SigmaLogarithm sigma_logarithm(const Eigen::MatrixXd& sigma) {
  SigmaLogarithm out;
  out.eig = eigen_spd(sigma);
  out.log_values = out.eig.values.array().log().matrix();
  out.log_sigma = spectral_reconstruct(out.eig.vectors, out.log_values);
  return out;
}

}  // namespace

// [[Rcpp::export]]
Eigen::MatrixXd log_euclidean_log_cpp(const Eigen::MatrixXd& sigma,
                                      const Eigen::MatrixXd& lambda) {
  require_same_square(sigma, lambda);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const SigmaLogarithm ls = sigma_logarithm(sigma);
  const Eigen::MatrixXd direction =
      symmpart_fast(safe_logm_cpp(lambda) - ls.log_sigma);
  return daleckii_krein(ls.eig.vectors, exp_divided_differences(ls.log_values),
                        direction);
}

// [[Rcpp::export]]
Eigen::MatrixXd log_euclidean_exp_cpp(const Eigen::MatrixXd& sigma,
                                      const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const SigmaLogarithm ls = sigma_logarithm(sigma);
  const Eigen::MatrixXd log_direction =
      daleckii_krein(ls.eig.vectors, log_divided_differences(ls.eig.values), v);
  return expm_sym(ls.log_sigma + log_direction);
}

// The batch operations of the log-Euclidean metric are compiled here, once:
// the sources that use the table of metrics declare them extern
// (instances.h).
template class velmora::MetricOf<velmora::LogEuclidean>;

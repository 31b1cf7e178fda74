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
#include "velmora.h"

// [[Rcpp::export]]
Eigen::MatrixXd log_euclidean_log_cpp(const Eigen::MatrixXd& sigma,
                                      const Eigen::MatrixXd& lambda) {
  require_same_square(sigma, lambda);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const SymmetricEigen sigma_eig = eigen_spd(sigma);
  const Eigen::VectorXd log_values = sigma_eig.values.array().log().matrix();
  const Eigen::MatrixXd log_sigma =
      spectral_reconstruct(sigma_eig.vectors, log_values);
  const Eigen::MatrixXd direction =
      symmpart_fast(safe_logm_cpp(lambda) - log_sigma);
  return daleckii_krein(sigma_eig.vectors, exp_divided_differences(log_values),
                        direction);
}

// [[Rcpp::export]]
Eigen::MatrixXd log_euclidean_exp_cpp(const Eigen::MatrixXd& sigma,
                                      const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const SymmetricEigen sigma_eig = eigen_spd(sigma);
  const Eigen::MatrixXd log_sigma = spectral_reconstruct(
      sigma_eig.vectors, sigma_eig.values.array().log().matrix());
  const Eigen::MatrixXd log_direction = daleckii_krein(
      sigma_eig.vectors, log_divided_differences(sigma_eig.values), v);
  return expm_sym(log_sigma + log_direction);
}

// The Bures-Wasserstein metric. A tangent vector V at S stands for the
// symmetric map I + V that carries S to (I + V) S (I + V); the logarithm
// returns T - I with T = S^-1/2 (S^1/2 L S^1/2)^1/2 S^-1/2, the unique SPD
// solution of T S T = L.
#include "glue.h"

// The core after Rcpp (glue.h): Rcpp must come before any header of R.
#include <velmora/bures_wasserstein.h>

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

// The batch operations of the Bures-Wasserstein metric are compiled here, once:
// the sources that use the table of metrics declare them extern
// (instances.h).
template class velmora::MetricOf<velmora::BuresWasserstein>;

// The affine-invariant metric: logarithm and exponential maps at a base
// point sigma, and the coordinates of tangent vectors.
//
//   Log_S(L) = S^1/2 log(S^-1/2 L S^-1/2) S^1/2
//   Exp_S(V) = S^1/2 exp(S^-1/2 V S^-1/2) S^1/2
//
// The square root of sigma and its inverse are guarded steps: whatever goes
// wrong inside them is reported under a message that names the step.
#include "glue.h"

// The core after Rcpp (glue.h): Rcpp must come before any header of R.
#include <velmora/affine_invariant.h>

namespace {

const char* const kSqrtSigmaFailure =
    "Failed to compute matrix square root of sigma";
const char* const kInverseSqrtFailure =
    "Failed to compute inverse of sigma square root";

// S^1/2 (f(S^-1/2 X S^-1/2)) S^1/2 for the spectral function f.
Eigen::MatrixXd airm_map(const Eigen::MatrixXd& sigma, const Eigen::MatrixXd& x,
                         Eigen::MatrixXd (*f)(const Eigen::MatrixXd&)) {
  require_same_square(sigma, x);
  if (sigma.size() == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd root = sqrtm_or_stop(sigma, kSqrtSigmaFailure);
  const Eigen::MatrixXd inv_root =
      ldlt_inverse_or_stop(root, kInverseSqrtFailure);
  const Eigen::MatrixXd whitened = symmpart_fast((inv_root * x) * inv_root);
  return (root * f(whitened)) * root;
}

}  // namespace

// [[Rcpp::export]]
Eigen::MatrixXd airm_log_cpp(const Eigen::MatrixXd& sigma,
                             const Eigen::MatrixXd& lambda) {
  return airm_map(sigma, lambda, safe_logm_cpp);
}

// [[Rcpp::export]]
Eigen::MatrixXd airm_exp_cpp(const Eigen::MatrixXd& sigma,
                             const Eigen::MatrixXd& v) {
  return airm_map(sigma, v, expm_sym);
}

// Coordinates of v at sigma: the coordinate vector at the identity of the
// whitened tangent vector sym(S^-1/2 v S^-1/2).
// [[Rcpp::export]]
Eigen::VectorXd airm_vec_cpp(const Eigen::MatrixXd& sigma,
                             const Eigen::MatrixXd& v) {
  require_same_square(sigma, v);
  if (sigma.size() == 0)
    return Eigen::VectorXd(0);
  const Eigen::MatrixXd root = sqrtm_or_stop(sigma, kSqrtSigmaFailure);
  const Eigen::MatrixXd inv_root =
      ldlt_inverse_or_stop(root, kInverseSqrtFailure);
  return vec_at_id_fast(symmpart_fast((inv_root * v) * inv_root));
}

// The way back: rebuild the symmetric matrix at the identity from its
// coordinates and colour it with S^1/2. The result is exactly symmetric.
// [[Rcpp::export]]
Eigen::MatrixXd airm_unvec_cpp(const Eigen::MatrixXd& sigma,
                               const Eigen::VectorXd& c) {
  require_square(sigma);
  const Eigen::Index n = sigma.rows();
  if (c.size() != packed_length(n))
    Rcpp::stop(kCoordinateLengthMessage);
  if (n == 0)
    return Eigen::MatrixXd(0, 0);
  const Eigen::MatrixXd root = sqrtm_or_stop(sigma, kSqrtSigmaFailure);

  // Remove the off-diagonal weight; the diagonal positions of this layout
  // are i n - i(i - 1)/2 and go through (x * sqrt2) / sqrt2.
  const Eigen::VectorXd w = remove_weight(
      c, n, [n](Eigen::Index i) { return i * n - i * (i - 1) / 2; });

  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n);
  Eigen::Index pos = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = i; j < n; ++j) {
      m(j, i) = w(pos);
      m(i, j) = w(pos);
      ++pos;
    }
  }
  return symmpart_fast((root * m) * root);
}

// The batch operations of the affine-invariant metric are compiled here, once:
// the sources that use the table of metrics declare them extern
// (instances.h).
template class velmora::MetricOf<velmora::AffineInvariant>;

// Spectral functions of symmetric matrices: f(S) = V diag(f(l)) V^T from one
// self-adjoint eigendecomposition of the lower triangle of S.
//
// Positivity is tested on the computed eigenvalues with no tolerance: a value
// <= 0 is refused, a positive one (however small) is used as it is, and a NaN
// is let through. Results are symmetric up to rounding only; callers that
// need exact symmetry symmetrise themselves.
#include "glue.h"

bool try_eigen_sym(const Eigen::MatrixXd& s, SymmetricEigen* out) {
  // The solver dereferences the first entry even for an empty matrix.
  if (s.rows() == 0) {
    *out = SymmetricEigen();
    return true;
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
      s, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success)
    return false;
  out->values = solver.eigenvalues();
  out->vectors = solver.eigenvectors();
  return true;
}

SymmetricEigen eigen_sym(const Eigen::MatrixXd& s,
                         const char* failure_message) {
  require_square(s);
  SymmetricEigen out;
  if (!try_eigen_sym(s, &out))
    Rcpp::stop(failure_message);
  return out;
}

void require_positive_eigenvalues(const Eigen::VectorXd& values) {
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (values(i) <= 0.0)
      Rcpp::stop("Matrix is not positive definite");
  }
}

Eigen::MatrixXd spectral_reconstruct(const Eigen::MatrixXd& vectors,
                                     const Eigen::VectorXd& f_values) {
  // The diagonal factor scales the columns of V; only one full product.
  return (vectors * f_values.asDiagonal()) * vectors.transpose();
}

namespace {

const char* const kEigenFailure = "Eigendecomposition failed";

}  // namespace

SymmetricEigen eigen_spd(const Eigen::MatrixXd& s) {
  SymmetricEigen eig = eigen_sym(s, kEigenFailure);
  require_positive_eigenvalues(eig.values);
  return eig;
}

// [[Rcpp::export]]
Eigen::MatrixXd safe_logm_cpp(const Eigen::MatrixXd& s) {
  const SymmetricEigen eig = eigen_spd(s);
  return spectral_reconstruct(eig.vectors, eig.values.array().log().matrix());
}

Eigen::MatrixXd sqrtm_sympd(const Eigen::MatrixXd& s) {
  const SymmetricEigen eig = eigen_spd(s);
  return spectral_reconstruct(eig.vectors, eig.values.array().sqrt().matrix());
}

// The Bures-Wasserstein logarithm names its square root separately; it is
// the same function.
Eigen::MatrixXd sqrtm_sympd_bw(const Eigen::MatrixXd& a) {
  return sqrtm_sympd(a);
}

// No overflow test: an eigenvalue above log(DBL_MAX) gives infinite entries.
Eigen::MatrixXd expm_sym(const Eigen::MatrixXd& s) {
  const SymmetricEigen eig = eigen_sym(s, kEigenFailure);
  return spectral_reconstruct(eig.vectors, eig.values.array().exp().matrix());
}

Eigen::MatrixXd sqrtm_or_stop(const Eigen::MatrixXd& s, const char* message) {
  try {
    return sqrtm_sympd(s);
  } catch (const std::exception&) {
  }
  // Thrown outside the handler, so the caught exception is already gone.
  Rcpp::stop(message);
}

Eigen::MatrixXd ldlt_inverse_or_stop(const Eigen::MatrixXd& r,
                                     const char* message) {
  try {
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(r);
    return ldlt.solve(Eigen::MatrixXd::Identity(r.rows(), r.cols()));
  } catch (const std::exception&) {
  }
  Rcpp::stop(message);
}

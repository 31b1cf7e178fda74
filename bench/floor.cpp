// Floors for the benchmark: calls through the same generated entry layer
// that do no work (for small matrices, the cost of crossing into C++), and
// one symmetric eigendecomposition or Cholesky factorisation (for large ones).
#include <RcppEigen.h>

// [[Rcpp::depends(RcppEigen)]]

// [[Rcpp::export]]
Eigen::MatrixXd noop_1(const Eigen::MatrixXd& a) {
  return a;
}

// [[Rcpp::export]]
Eigen::MatrixXd noop_2(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a;
}

// [[Rcpp::export]]
Eigen::MatrixXd noop_3(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b,
                       int n) {
  return a;
}

// [[Rcpp::export]]
Eigen::VectorXd noop_vector(const Eigen::VectorXd& c, int n) {
  return c;
}

// [[Rcpp::export]]
Eigen::VectorXd eigen_once(const Eigen::MatrixXd& a) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
      a, Eigen::ComputeEigenvectors);
  return solver.eigenvalues();
}

// [[Rcpp::export]]
Eigen::VectorXd cholesky_once(const Eigen::MatrixXd& a) {
  Eigen::LLT<Eigen::MatrixXd> llt(a);
  return llt.matrixLLT().diagonal();
}

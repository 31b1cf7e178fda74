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

// Baselines for the sets: one decomposition per matrix of an n x n x N
// array, or per pair.

// [[Rcpp::export]]
double eigen_fixed3_each(const Rcpp::NumericVector& x) {
  const int count = Rf_xlength(x) / 9;
  double sink = 0.0;
  for (int i = 0; i < count; ++i) {
    const Eigen::Map<const Eigen::Matrix3d> m(x.begin() + 9 * i);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(
        m, Eigen::ComputeEigenvectors);
    sink += solver.eigenvalues()(0);
  }
  return sink;
}

// [[Rcpp::export]]
double eigen_each(const Rcpp::NumericVector& x, int n, bool vectors) {
  const int count = Rf_xlength(x) / (n * n);
  double sink = 0.0;
  for (int i = 0; i < count; ++i) {
    const Eigen::Map<const Eigen::MatrixXd> m(x.begin() + n * n * i, n, n);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
        m, vectors ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
    sink += solver.eigenvalues()(0);
  }
  return sink;
}

// [[Rcpp::export]]
double eigenvalues_per_pair(const Rcpp::NumericVector& x, int n) {
  const int count = Rf_xlength(x) / (n * n);
  double sink = 0.0;
  for (int i = 0; i < count; ++i) {
    const Eigen::Map<const Eigen::MatrixXd> m(x.begin() + n * n * i, n, n);
    for (int j = i + 1; j < count; ++j) {
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
          m, Eigen::EigenvaluesOnly);
      sink += solver.eigenvalues()(0);
    }
  }
  return sink;
}

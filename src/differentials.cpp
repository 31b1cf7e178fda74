// Frechet derivatives of the matrix exponential and logarithm.
//
// Two ways to the same derivatives:
//
// * dexp_cpp and dlog_cpp integrate the classical representations
//     D exp(X)[E] = int_0^1 exp((1 - s) X) E exp(s X) ds,
//     D log(A)[E] = int_0^1 M(s)^-1 E M(s)^-1 ds,  M(s) = (1 - s) I + s A,
//   with an n-node rule on the equally spaced nodes s_i = i h, h = 1/(n - 1).
//   Every node's factors share the eigenvectors V of X (of A), so with
//   X = V diag(l) V^T and E~ = V^T E V the whole sum is V (G o E~) V^T, where
//     G_ij = sum_m w_m exp((1 - s_m) l_i) exp(s_m l_j)                 (exp)
//     G_ij = sum_m w_m / (((1 - s_m) + s_m l_i) ((1 - s_m) + s_m l_j)) (log)
//   One eigendecomposition and O(k^2 n) work instead of 2n decompositions.
//
// * The exact derivatives, used by the log-Euclidean maps, follow from the
//   Daleckii-Krein formula D f(X)[E] = V (F o E~) V^T with the first divided
//   differences F_ij = f[l_i, l_j] (F_ii = f'(l_i)).
#include <algorithm>
#include <cmath>
#include <limits>

#include "glue.h"

namespace {

// Nodes of a block are processed together; memory stays O(k * kNodeBlock)
// whatever the node count.
constexpr Eigen::Index kNodeBlock = 32;

void require_differential_arguments(const Eigen::MatrixXd& x,
                                    const Eigen::MatrixXd& e, int n) {
  require_same_square(x, e);
  // With one node the step 1/(n - 1) is infinite and the node 0 * h is NaN.
  if (n == 1)
    Rcpp::stop("Node count must not be one");
}

// Weight of node i of the n-node rule on [0, 1] (n >= 2); the weights are
// symmetric and sum to 1. The trapezoid rule with Gregory's end corrections,
//   h (3/8, 7/6, 23/24, 1, ..., 1, 23/24, 7/6, 3/8),
// exact for cubics, where n >= 6 leaves room for both ends; the plain
// trapezoid h (1/2, 1, ..., 1, 1/2) below that. Computed per node, so that
// no storage grows with n.
double quadrature_weight(int i, int n, double h) {
  static const double kGregoryEnds[] = {3.0 / 8.0, 7.0 / 6.0, 23.0 / 24.0};
  const int from_end = std::min(i, n - 1 - i);
  if (n >= 6)
    return from_end < 3 ? h * kGregoryEnds[from_end] : h;
  return from_end == 0 ? 0.5 * h : h;
}

double node(int i, double h) {
  return static_cast<double>(i) * h;
}

// Sum over the nodes of w_m * left(s_m) right(s_m)^T, where fill writes the
// two k-vectors of one node; blocks of nodes go through one product. When
// fill refuses a node (returns false) the result is the empty matrix.
template <typename Fill>
Eigen::MatrixXd node_kernel(Eigen::Index k, int n, Fill fill) {
  const double h = 1.0 / static_cast<double>(n - 1);
  Eigen::MatrixXd kernel = Eigen::MatrixXd::Zero(k, k);
  Eigen::MatrixXd left(k, kNodeBlock);
  Eigen::MatrixXd right(k, kNodeBlock);
  for (Eigen::Index start = 0; start < n; start += kNodeBlock) {
    const Eigen::Index count = std::min<Eigen::Index>(kNodeBlock, n - start);
    for (Eigen::Index c = 0; c < count; ++c) {
      const int i = static_cast<int>(start + c);
      if (!fill(node(i, h), left.col(c), right.col(c))) {
        return Eigen::MatrixXd();
      }
      left.col(c) *= quadrature_weight(i, n, h);
    }
    kernel.noalias() +=
        left.leftCols(count) * right.leftCols(count).transpose();
  }
  return kernel;
}

// The quadrature of the logarithm's integrand node by node, each inverse by
// an LDLT solve. Serves where the eigenbasis cannot: a failed
// decomposition, or a node at which M(s) is numerically singular.
Eigen::MatrixXd dlog_node_by_node(const Eigen::MatrixXd& a,
                                  const Eigen::MatrixXd& e, int n) {
  const Eigen::Index k = a.rows();
  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(k, k);
  const double h = 1.0 / static_cast<double>(n - 1);
  Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(k, k);
  for (int i = 0; i < n; ++i) {
    const double s = node(i, h);
    const Eigen::MatrixXd m = (1.0 - s) * identity + s * a;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(m);
    const Eigen::MatrixXd y = ldlt.solve(identity);
    sum.noalias() += quadrature_weight(i, n, h) * ((y * e) * y);
  }
  return sum;
}

}  // namespace

Eigen::MatrixXd daleckii_krein(const Eigen::MatrixXd& vectors,
                               const Eigen::MatrixXd& divided_differences,
                               const Eigen::MatrixXd& direction) {
  const Eigen::MatrixXd rotated = (vectors.transpose() * direction) * vectors;
  const Eigen::MatrixXd weighted = divided_differences.cwiseProduct(rotated);
  return (vectors * weighted) * vectors.transpose();
}

// [[Rcpp::export]]
Eigen::MatrixXd dexp_cpp(const Eigen::MatrixXd& x, const Eigen::MatrixXd& e,
                         int n) {
  require_differential_arguments(x, e, n);
  const Eigen::Index k = x.rows();
  if (n <= 0 || k == 0)
    return Eigen::MatrixXd::Zero(k, k);
  // Every node's left input (1 - s) X has the eigenvectors of X; the first
  // one is X itself, so a failure here is the left exponential's.
  const SymmetricEigen eig =
      eigen_sym(x, "Eigendecomposition failed for left exponential");
  const Eigen::ArrayXd values = eig.values.array();
  const Eigen::MatrixXd kernel =
      node_kernel(k, n,
                  [&values](double s, Eigen::Ref<Eigen::VectorXd> left,
                            Eigen::Ref<Eigen::VectorXd> right) {
                    left = ((1.0 - s) * values).exp().matrix();
                    right = (s * values).exp().matrix();
                    return true;
                  });
  return daleckii_krein(eig.vectors, kernel, e);
}

// [[Rcpp::export]]
Eigen::MatrixXd dlog_cpp(const Eigen::MatrixXd& a, const Eigen::MatrixXd& e,
                         int n) {
  require_differential_arguments(a, e, n);
  const Eigen::Index k = a.rows();
  if (n <= 0 || k == 0)
    return Eigen::MatrixXd::Zero(k, k);
  SymmetricEigen eig;
  if (!try_eigen_sym(a, &eig))
    return dlog_node_by_node(a, e, n);
  // M(s) has eigenvalues d_i = (1 - s) + s l_i. Below a relative size of
  // k * eps it is numerically singular, and its inverse is left to the LDLT
  // solve, as for non-finite eigenvalues.
  const Eigen::ArrayXd values = eig.values.array();
  const double cutoff =
      static_cast<double>(k) * std::numeric_limits<double>::epsilon();
  const Eigen::MatrixXd kernel = node_kernel(
      k, n,
      [&values, cutoff](double s, Eigen::Ref<Eigen::VectorXd> left,
                        Eigen::Ref<Eigen::VectorXd> right) {
        const Eigen::ArrayXd d = (1.0 - s) + s * values;
        if (!d.isFinite().all())
          return false;
        const Eigen::ArrayXd magnitude = d.abs();
        if (!(magnitude.minCoeff() > cutoff * magnitude.maxCoeff())) {
          return false;
        }
        left = d.inverse().matrix();
        right = left;
        return true;
      });
  if (kernel.size() == 0)
    return dlog_node_by_node(a, e, n);
  return daleckii_krein(eig.vectors, kernel, e);
}

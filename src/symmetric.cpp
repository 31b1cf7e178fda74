// Shape contracts and the small kernels on symmetric matrices and their
// coordinate vectors.
#include "glue.h"

const char* const kNotSquareMessage = "Matrix is not square";
const char* const kSizeMismatchMessage = "Matrix sizes do not match";
const char* const kCoordinateLengthMessage =
    "Coordinate vector length does not match matrix size";

void require_square(const Eigen::MatrixXd& x) {
  if (x.rows() != x.cols())
    Rcpp::stop(kNotSquareMessage);
}

void require_same_square(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  require_square(a);
  require_square(b);
  if (a.rows() != b.rows())
    Rcpp::stop(kSizeMismatchMessage);
}

Eigen::Index packed_length(Eigen::Index n) {
  return n * (n + 1) / 2;
}

// [[Rcpp::export]]
Eigen::MatrixXd symmpart_fast(const Eigen::MatrixXd& x) {
  require_square(x);
  const Eigen::Index n = x.rows();
  Eigen::MatrixXd out(n, n);
  // One pass over the output; the sum is formed before halving, so a
  // symmetric input comes back bit for bit.
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      out(i, j) = (x(i, j) + x(j, i)) * 0.5;
    }
  }
  return out;
}

// [[Rcpp::export]]
Eigen::MatrixXd similarity_transform(const Eigen::MatrixXd& a,
                                     const Eigen::MatrixXd& b) {
  require_same_square(a, b);
  return (a * b) * a;
}

// [[Rcpp::export]]
Eigen::VectorXd vec_at_id_fast(const Eigen::MatrixXd& x) {
  require_square(x);
  const Eigen::Index n = x.rows();
  Eigen::VectorXd out(packed_length(n));
  Eigen::Index pos = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    out(pos++) = x(i, i);
    for (Eigen::Index j = i + 1; j < n; ++j)
      out(pos++) = x(j, i) * kSqrt2;
  }
  return out;
}

// Undoes the off-diagonal weight at the positions k(k + 1)/2 - 1,
// k = 1..n: the diagonal of a triangle stored row by row. Entries there go
// through (x * sqrt2) / sqrt2, every other entry through x / sqrt2.
// [[Rcpp::export]]
Eigen::VectorXd scale_vector_for_unvec_cpp(const Eigen::VectorXd& c, int n) {
  const Eigen::Index order = n > 0 ? n : 0;
  if (packed_length(order) > c.size())
    Rcpp::stop(kCoordinateLengthMessage);
  return remove_weight(c, order,
                       [](Eigen::Index i) { return packed_length(i + 1) - 1; });
}

// Declarations that the sources of the native library share: the registered
// routines and their kernels (global namespace). Every matrix argument is
// taken by constant reference and every result is returned by value.
// Failures are reported with Rcpp::stop and a fixed message; the generated
// entry layer turns them into R errors.
//
// The geometry core (namespace velmora) is header-only, in
// inst/include/velmora; each source includes the headers of the core that
// it uses.
#ifndef VELMORA_GLUE_H
#define VELMORA_GLUE_H

#include <RcppEigen.h>
#include <velmora/kernels.h>
#include <velmora/types.h>

// ---------------------------------------------------------------------------
// Shape contracts (symmetric.cpp).
//
// R builds packages with NDEBUG, which switches off Eigen's own size checks:
// a size mismatch that reached Eigen would read or write out of bounds. Every
// computing function therefore checks the shapes of its operands first.
// ---------------------------------------------------------------------------

// Messages shared by every routine that rejects a malformed operand.
extern const char* const kNotSquareMessage;
extern const char* const kSizeMismatchMessage;
extern const char* const kCoordinateLengthMessage;

void require_square(const Eigen::MatrixXd& x);
// Both square and of the same order.
void require_same_square(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);
// n(n + 1) / 2, the length of the coordinate vector of an n x n symmetric
// matrix, in 64-bit arithmetic.
Eigen::Index packed_length(Eigen::Index n);

// ---------------------------------------------------------------------------
// Symmetric-matrix basics (symmetric.cpp).
// ---------------------------------------------------------------------------

// The off-diagonal weight of the coordinate vector at the identity (in the
// core).
using velmora::kSqrt2;

Eigen::MatrixXd symmpart_fast(const Eigen::MatrixXd& x);
Eigen::MatrixXd similarity_transform(const Eigen::MatrixXd& a,
                                     const Eigen::MatrixXd& b);
Eigen::VectorXd vec_at_id_fast(const Eigen::MatrixXd& x);
Eigen::VectorXd scale_vector_for_unvec_cpp(const Eigen::VectorXd& c, int n);

// Removes the sqrt2 weight of a coordinate vector: the n entries at
// position(0), ..., position(n - 1) go through (x * sqrt2) / sqrt2, which
// is x up to the last bit, every other entry through x / sqrt2.
template <typename Position>
Eigen::VectorXd remove_weight(const Eigen::VectorXd& c, Eigen::Index n,
                              Position position) {
  Eigen::VectorXd w = c;
  for (Eigen::Index i = 0; i < n; ++i)
    w(position(i)) *= kSqrt2;
  w /= kSqrt2;  // a true division of every entry, vectorised
  return w;
}

// ---------------------------------------------------------------------------
// Spectral functions of symmetric matrices (spectral.cpp).
// ---------------------------------------------------------------------------

// Eigenvalues in increasing order with orthonormal eigenvectors as columns,
// computed from the lower triangle of a square matrix.
struct SymmetricEigen {
  Eigen::VectorXd values;
  Eigen::MatrixXd vectors;
};

// Decomposes a square matrix; false when the solver does not converge. An
// empty matrix gives an empty decomposition without calling the solver.
bool try_eigen_sym(const Eigen::MatrixXd& s, SymmetricEigen* out);
// The same, stopping with failure_message when the solver fails.
SymmetricEigen eigen_sym(const Eigen::MatrixXd& s, const char* failure_message);
// Stops with "Matrix is not positive definite" at the first value <= 0.
void require_positive_eigenvalues(const Eigen::VectorXd& values);
// The decomposition behind the logarithm and square root of an SPD matrix:
// "Eigendecomposition failed", then "Matrix is not positive definite".
SymmetricEigen eigen_spd(const Eigen::MatrixXd& s);
// V * diag(f) * V^T, not symmetrised afterwards.
Eigen::MatrixXd spectral_reconstruct(const Eigen::MatrixXd& vectors,
                                     const Eigen::VectorXd& f_values);

Eigen::MatrixXd safe_logm_cpp(const Eigen::MatrixXd& s);
Eigen::MatrixXd sqrtm_sympd(const Eigen::MatrixXd& s);
Eigen::MatrixXd expm_sym(const Eigen::MatrixXd& s);
Eigen::MatrixXd sqrtm_sympd_bw(const Eigen::MatrixXd& a);

// The two guarded steps of the metrics that whiten by a square root: any
// std::exception raised inside is replaced by Rcpp::stop(message).
Eigen::MatrixXd sqrtm_or_stop(const Eigen::MatrixXd& s, const char* message);
// R^-1 by an LDLT solve against the identity; the factorisation's status is
// not consulted (a zero pivot contributes zero through the pseudo-inverse).
Eigen::MatrixXd ldlt_inverse_or_stop(const Eigen::MatrixXd& r,
                                     const char* message);

// ---------------------------------------------------------------------------
// Differentials of the matrix exponential and logarithm (differentials.cpp).
// ---------------------------------------------------------------------------

Eigen::MatrixXd dexp_cpp(const Eigen::MatrixXd& x, const Eigen::MatrixXd& e,
                         int n);
Eigen::MatrixXd dlog_cpp(const Eigen::MatrixXd& a, const Eigen::MatrixXd& e,
                         int n);

// First divided differences f[l_i, l_j] (f'(l_i) on the diagonal) of exp
// and of log at the given eigenvalues, free of cancellation (in the core).
using velmora::exp_divided_differences;
using velmora::log_divided_differences;
// Daleckii-Krein: D f(X)[E] = V (F o (V^T E V)) V^T for X = V diag(l) V^T.
Eigen::MatrixXd daleckii_krein(const Eigen::MatrixXd& vectors,
                               const Eigen::MatrixXd& divided_differences,
                               const Eigen::MatrixXd& direction);

// ---------------------------------------------------------------------------
// Log-Cholesky (log_cholesky.cpp).
// ---------------------------------------------------------------------------

// Strictly lower part plus half the diagonal; any shape.
Eigen::MatrixXd half_underscore_cpp(const Eigen::MatrixXd& x);

#endif  // VELMORA_GLUE_H

// The matrix, vector and coordinate types of the core.
//
//   Index       Eigen::Index, for orders, counts and positions
//   Mat<N>      an N x N matrix of doubles; N is 2, 3 or Eigen::Dynamic
//   Vec<N>      a vector of N doubles (eigenvalues, say)
//   Coords<N>   a coordinate vector of a symmetric N x N matrix, of length
//               N(N + 1)/2
//
// The fixed orders 2 and 3 keep a matrix on the stack; with Eigen::Dynamic
// every order works. Matrices are column-major, as R stores them.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_TYPES_H
#define VELMORA_TYPES_H

#include <Eigen/Dense>

namespace velmora {

// The off-diagonal weight of the coordinate vector at the identity.
constexpr double kSqrt2 = 1.4142135623730951;

using Index = Eigen::Index;

// Matrices of compile-time order N, or Eigen::Dynamic for any order. The
// fixed orders 2 and 3 keep small matrices on the stack; DontAlign lets them
// live in standard containers without aligned allocation.
// (Dynamic sizes keep Eigen's aligned heap storage.)
constexpr int storage_options(int n) {
  return n == Eigen::Dynamic ? Eigen::AutoAlign : Eigen::DontAlign;
}
template <int N>
using Mat = Eigen::Matrix<double, N, N, storage_options(N)>;
template <int N>
using Vec = Eigen::Matrix<double, N, 1, storage_options(N)>;

// Eigen's symmetric eigensolver on a fixed-size matrix type mixes that type
// with its plain (aligned) counterpart inside, which only compiles for the
// aligned one; it lives on the stack or in thread-local storage, where
// alignment costs nothing.
template <int N>
using EigenSolver = Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>>;

// n(n + 1)/2, the length of a coordinate vector, at compile time.
constexpr int packed_order(int n) {
  return n == Eigen::Dynamic ? Eigen::Dynamic : n * (n + 1) / 2;
}
template <int N>
using Coords =
    Eigen::Matrix<double, packed_order(N), 1, storage_options(packed_order(N))>;

}  // namespace velmora

#endif  // VELMORA_TYPES_H

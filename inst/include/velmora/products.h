// Dense products of the small square matrices that the batch loops
// multiply by the thousand: eigenbases and their rotations of orders 4 to
// 16, the orders of covariance matrices.
//
//   product<N>(a, b, &out)                   out = a b
//   product_transposed<N>(a, b, &out)        out = a b^T
//   add_product_transposed<N>(a, b, &out)    out += a b^T
//   transpose<N>(a, &out)                    out = a^T
//   symmetric_product<N>, symmetric_product_transposed<N>,
//   add_symmetric_product_transposed<N>      the same for a product known
//                                            to be symmetric
//
// At these orders Eigen's general product spends more on its blocking and
// packing than on the arithmetic: the kernels below, with the order fixed
// at compile time, keep a block of the result in registers and take the
// four products of a Hessian product 1.3 to 2.5 times faster (orders 16 to
// 8); on processors with AVX2, orders 4, 8, 12 and 16 take the kernels of
// simd.h. Other orders, and the fixed orders 2 and 3, go to Eigen. The
// result must not be either operand.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_PRODUCTS_H
#define VELMORA_PRODUCTS_H

#include "simd.h"
#include "types.h"

namespace velmora {

// The largest order with a kernel of its own.
constexpr Index kSmallProductMaxOrder = 16;

namespace detail {

// Rows [r0, r0 + R) of c = a op(b), or of c += a op(b) with Add, for K x K
// column-major matrices; op(b) is b, or b^T with Transposed. Two columns
// of the block at a time: their 2R entries stay in registers while column
// k of a is scaled by b's entries (k, j) and (k, j + 1) and added.
template <int K, int R, bool Add, bool Transposed>
struct ProductRows {
  static void run(const double* a, const double* b, double* c, int r0) {
    using Column = Eigen::Matrix<double, R, 1>;
    const auto b_at = [b](int k, int j) {
      return Transposed ? b[k * K + j] : b[j * K + k];
    };
    int j = 0;
    for (; j + 1 < K; j += 2) {
      Column c0 = Column::Zero();
      Column c1 = Column::Zero();
      if (Add) {
        c0 = Eigen::Map<const Column>(c + j * K + r0);
        c1 = Eigen::Map<const Column>(c + (j + 1) * K + r0);
      }
      for (int k = 0; k < K; ++k) {
        const Eigen::Map<const Column> column(a + k * K + r0);
        c0 += column * b_at(k, j);
        c1 += column * b_at(k, j + 1);
      }
      Eigen::Map<Column>(c + j * K + r0) = c0;
      Eigen::Map<Column>(c + (j + 1) * K + r0) = c1;
    }
    if (j < K) {  // odd orders: the last column alone
      Column c0 = Column::Zero();
      if (Add)
        c0 = Eigen::Map<const Column>(c + j * K + r0);
      for (int k = 0; k < K; ++k)
        c0 += Eigen::Map<const Column>(a + k * K + r0) * b_at(k, j);
      Eigen::Map<Column>(c + j * K + r0) = c0;
    }
  }
};

// No rows left over.
template <int K, bool Add, bool Transposed>
struct ProductRows<K, 0, Add, Transposed> {
  static void run(const double*, const double*, double*, int) {}
};

// The whole product, in blocks of four rows (eight from order 16, where the
// larger blocks load each broadcast entry of b half as often) and a block
// of the rest.
// Kept out of line: inlined into the dispatch below, thirteen of them made
// a function too large for the compiler to inline Eigen's vector operations
// inside them, which then ran as calls at half the speed.
template <int K, bool Add, bool Transposed>
EIGEN_DONT_INLINE void small_product(const double* a, const double* b,
                                     double* c) {
  constexpr int kRows = K >= 16 ? 8 : 4;
  constexpr int kFull = K - K % kRows;
  for (int r0 = 0; r0 < kFull; r0 += kRows)
    ProductRows<K, kRows, Add, Transposed>::run(a, b, c, r0);
  ProductRows<K, K % kRows, Add, Transposed>::run(a, b, c, kFull);
}

// The kernel of order n, if there is one: false for the orders left to
// Eigen.
template <bool Add, bool Transposed>
bool small_product_of_order(Index n, const double* a, const double* b,
                            double* c) {
  switch (n) {
#define VELMORA_SMALL_PRODUCT(K)                \
  case K:                                       \
    small_product<K, Add, Transposed>(a, b, c); \
    return true;
    VELMORA_SMALL_PRODUCT(4)
    VELMORA_SMALL_PRODUCT(5)
    VELMORA_SMALL_PRODUCT(6)
    VELMORA_SMALL_PRODUCT(7)
    VELMORA_SMALL_PRODUCT(8)
    VELMORA_SMALL_PRODUCT(9)
    VELMORA_SMALL_PRODUCT(10)
    VELMORA_SMALL_PRODUCT(11)
    VELMORA_SMALL_PRODUCT(12)
    VELMORA_SMALL_PRODUCT(13)
    VELMORA_SMALL_PRODUCT(14)
    VELMORA_SMALL_PRODUCT(15)
    VELMORA_SMALL_PRODUCT(16)
#undef VELMORA_SMALL_PRODUCT
    default:
      return false;
  }
}

// Whether the kernel of a's order took out (+)= a op(b): dynamic orders 4
// to 16 only (the fixed orders 2 and 3 are Eigen's own fixed-size code).
// The AVX2 kernel of order n (4, 8, 12 or 16), where the processor has
// one: false otherwise. With Lower, a product known to be symmetric: the
// blocks on and below the diagonal are formed, those above mirrored.
template <bool Add, bool Transposed, bool Lower = false>
bool avx2_product_of_order(Index n, const double* a, const double* b,
                           double* c) {
#ifdef VELMORA_HAVE_AVX2_KERNELS
  if (n < 4 || n > 16 || n % 4 != 0 || !wide_kernels())
    return false;
  switch (n) {
    case 4:
      avx2_product<4, Add, Transposed>(a, b, c);
      return true;
    case 8:
      // Half of the blocks below the diagonal of order 8 would take the
      // narrower kernel of four rows: no faster than the whole product.
      avx2_product<8, Add, Transposed>(a, b, c);
      return true;
    case 12:
      avx2_product<12, Add, Transposed, Lower>(a, b, c);
      if (Lower)
        avx2_mirror_lower<12>(c);
      return true;
    default:
      avx2_product<16, Add, Transposed, Lower>(a, b, c);
      if (Lower)
        avx2_mirror_lower<16>(c);
      return true;
  }
#else
  return false;
#endif
}

template <int N, bool Add, bool Transposed, bool Lower = false>
bool by_kernel(const Mat<N>& a, const Mat<N>& b, Mat<N>* out) {
  if (N != Eigen::Dynamic)
    return false;
  const Index n = a.rows();
  return avx2_product_of_order<Add, Transposed, Lower>(n, a.data(), b.data(),
                                                       out->data()) ||
         small_product_of_order<Add, Transposed>(n, a.data(), b.data(),
                                                 out->data());
}

}  // namespace detail

// out = a b, for square a and b of one order.
template <int N>
void product(const Mat<N>& a, const Mat<N>& b, Mat<N>* out) {
  out->resize(a.rows(), a.rows());
  if (!detail::by_kernel<N, false, false>(a, b, out))
    out->noalias() = a * b;
}

// out = a b^T.
template <int N>
void product_transposed(const Mat<N>& a, const Mat<N>& b, Mat<N>* out) {
  out->resize(a.rows(), a.rows());
  if (!detail::by_kernel<N, false, true>(a, b, out))
    out->noalias() = a * b.transpose();
}

// out = a^T, for square a.
template <int N>
void transpose(const Mat<N>& a, Mat<N>* out) {
  const Index n = a.rows();
#ifdef VELMORA_HAVE_AVX2_KERNELS
  if (N == Eigen::Dynamic && n >= 4 && n <= 16 && n % 4 == 0 &&
      wide_kernels()) {
    out->resize(n, n);
    const auto turn = n == 4    ? &detail::avx2_transpose<4>
                      : n == 8  ? &detail::avx2_transpose<8>
                      : n == 12 ? &detail::avx2_transpose<12>
                                : &detail::avx2_transpose<16>;
    turn(a.data(), out->data());
    return;
  }
#endif
  *out = a.transpose();
}

// out += a b^T; out is n x n already.
template <int N>
void add_product_transposed(const Mat<N>& a, const Mat<N>& b, Mat<N>* out) {
  if (!detail::by_kernel<N, true, true>(a, b, out))
    out->noalias() += a * b.transpose();
}

// The same three products where the result is known to be symmetric, as
// U^T D U and U B U^T are for symmetric D and B (and out, for the sum):
// the AVX2 kernels of orders 12 and 16 form only the blocks on and below
// the diagonal (two in three, five in eight) and mirror the rest; elsewhere
// the whole product is formed.
template <int N>
void symmetric_product(const Mat<N>& a, const Mat<N>& b, Mat<N>* out) {
  out->resize(a.rows(), a.rows());
  if (!detail::by_kernel<N, false, false, true>(a, b, out))
    out->noalias() = a * b;
}

template <int N>
void symmetric_product_transposed(const Mat<N>& a, const Mat<N>& b,
                                  Mat<N>* out) {
  out->resize(a.rows(), a.rows());
  if (!detail::by_kernel<N, false, true, true>(a, b, out))
    out->noalias() = a * b.transpose();
}

template <int N>
void add_symmetric_product_transposed(const Mat<N>& a, const Mat<N>& b,
                                      Mat<N>* out) {
  if (!detail::by_kernel<N, true, true, true>(a, b, out))
    out->noalias() += a * b.transpose();
}

}  // namespace velmora

#endif  // VELMORA_PRODUCTS_H

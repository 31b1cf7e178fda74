// The symmetric eigendecomposition of the core, for small orders.
//
// Householder reduction to tridiagonal form and the implicit QR iteration
// with Wilkinson's shift: the algorithm of Eigen's SelfAdjointEigenSolver,
// with the same backward error, for the orders that covariance matrices
// have (4 to 32). There Eigen's solver spends most of its time on the
// bookkeeping of its general code: unblocked reflections, a QR sweep whose
// rotations take one square root and one division each, and a search for
// the converged eigenvalues from the bottom of the matrix only make the
// decomposition about 1.35 times faster at order 8, 1.25 at order 16 and
// 1.1 at order 32 (eigenvalues alone: 1.25, 1.2 and 1.15). Other orders,
// and the fixed orders 2 and 3, are left to Eigen.
//
// Only the lower triangle of the input is read, as by Eigen's solver; the
// eigenvalues come in increasing order, the eigenvectors as the columns of
// vectors() in the same order.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_SYMMETRIC_EIGEN_H
#define VELMORA_SYMMETRIC_EIGEN_H

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "simd.h"
#include "types.h"

namespace velmora {

namespace detail {

// Reduces the symmetric a (n x n, column-major, both triangles) to the
// tridiagonal matrix (d, e) = Q^T a Q. The Householder vectors are left
// below the subdiagonal of a, with their factors in tau; q receives Q when
// it is not null, or R Q where start holds an n x n matrix R. p is
// workspace of length n.
inline void householder_tridiagonal(double* a, int n, double* d, double* e,
                                    double* tau, double* p, double* q,
                                    const double* start = nullptr) {
  // Vector operations through Eigen's maps: its explicit SIMD code does at
  // -O2 what plain loops over pointers that may alias would not.
  using Column = Eigen::Map<Eigen::VectorXd>;
  const bool wide = wide_kernels();
  (void)wide;  // where the AVX2 kernels are not compiled
  for (int k = 0; k + 2 < n; ++k) {
    // x = a(k+1 : n, k) becomes v with v(0) = 1: H = I - tau v v^T maps x to
    // beta e_1.
    const int m = n - k - 1;
    Column x(a + k * n + k + 1, m);
    const double tail = x.tail(m - 1).squaredNorm();
    d[k] = a[k * n + k];
    const double x0 = x(0);
    // The matrix is scaled to entries below one: no square overflows. A tail
    // whose squares underflow, below 1e-154 of the largest entry, is left
    // out (as by Eigen's reflections): its rounded squares would make the
    // reflection's factor tau, and with it Q, lose orthogonality.
    if (tail <= std::numeric_limits<double>::min()) {
      tau[k] = 0.0;
      e[k] = x0;
      continue;
    }
    const double norm = std::sqrt(x0 * x0 + tail);
    const double beta = x0 >= 0.0 ? -norm : norm;
    const double t = (beta - x0) / beta;
    tau[k] = t;
    e[k] = beta;
    x.tail(m - 1) *= 1.0 / (x0 - beta);
    x(0) = 1.0;
    // The trailing block A22 <- H A22 H = A22 - v w^T - w v^T, with
    // w = tau A22 v - (tau^2 / 2)(v^T A22 v) v.
    double* block = a + (k + 1) * n + k + 1;
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) {
      avx2_reflect_block(block, n, m, x.data(), t, p);
      continue;
    }
#endif
    Column w(p, m);
    w.setZero();
    for (int j = 0; j < m; ++j)
      w += (t * x(j)) * Column(block + j * n, m);
    w -= (0.5 * t * w.dot(x)) * x;
    for (int j = 0; j < m; ++j)
      Column(block + j * n, m) -= x(j) * w + w(j) * x;
  }
  if (n >= 2) {
    d[n - 2] = a[(n - 2) * n + n - 2];
    e[n - 2] = a[(n - 2) * n + n - 1];
  }
  d[n - 1] = a[(n - 1) * n + n - 1];
  if (q == nullptr)
    return;
  if (start != nullptr) {
    // R Q = R H_0 H_1 ... H_{n-3}, each reflection applied on the right in
    // turn: X(:, k+1:) -= tau (X(:, k+1:) v) v^T, by columns. About the
    // flops of one n x n product, where forming Q and then R Q would take
    // two thirds of one more.
    Eigen::Map<Eigen::MatrixXd> x(q, n, n);
    x = Eigen::Map<const Eigen::MatrixXd>(start, n, n);
    Column xv(p, n);  // free once the reduction is done
    for (int k = 0; k + 2 < n; ++k) {
      if (tau[k] == 0.0)
        continue;
      const int m = n - k - 1;
      const Column v(a + k * n + k + 1, m);
#ifdef VELMORA_HAVE_AVX2_KERNELS
      if (wide) {
        avx2_reflect_right(q, n, k + 1, m, v.data(), tau[k], p);
        continue;
      }
#endif
      xv.setZero();
      for (int j = 0; j < m; ++j)
        xv += v(j) * x.col(k + 1 + j);
      xv *= tau[k];
      for (int j = 0; j < m; ++j)
        x.col(k + 1 + j) -= v(j) * xv;
    }
    return;
  }
  // Q = H_0 H_1 ... H_{n-3}, applied from the last reflection back.
  Eigen::Map<Eigen::MatrixXd>(q, n, n).setIdentity();
  for (int k = n - 3; k >= 0; --k) {
    if (tau[k] == 0.0)
      continue;
    const int m = n - k - 1;
    const Column v(a + k * n + k + 1, m);
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) {
      avx2_reflect_columns(q, n, k + 1, k + 1, m, v.data(), tau[k]);
      continue;
    }
#endif
    for (int j = k + 1; j < n; ++j) {
      Column col(q + j * n + k + 1, m);
      col -= (tau[k] * v.dot(col)) * v;
    }
  }
}

// Columns u and v of length n (distinct) become c u - s v and s u + c v:
// the products and sums of Eigen's plane rotation, whose general code cost
// more than the arithmetic at these orders, in blocks of four (vector
// operations, where a plain loop over pointers that may alias is not
// vectorised at -O2), or by the AVX2 kernel where wide.
inline void rotate_columns(double* u, double* v, int n, double c, double s,
                           bool wide) {
#ifdef VELMORA_HAVE_AVX2_KERNELS
  if (wide) {
    avx2_rotate(u, v, n, c, s);
    return;
  }
#endif
  using Block = Eigen::Array<double, 4, 1>;
  int r = 0;
  for (; r + 4 <= n; r += 4) {
    Eigen::Map<Block> x(u + r);
    Eigen::Map<Block> y(v + r);
    const Block old = x;
    x = c * old - s * y;
    y = s * old + c * y;
  }
  for (; r < n; ++r) {
    const double x = u[r];
    const double y = v[r];
    u[r] = c * x - s * y;
    v[r] = s * x + c * y;
  }
}

// The implicit symmetric QR iteration on the tridiagonal (d, e), scaled to
// entries of about one, with each rotation also applied to the columns of
// q when it is not null; then the eigenvalues sorted, with their vectors.
// False if some eigenvalue did not converge within 30 n sweeps.
inline bool tridiagonal_qr(double* d, double* e, double* q, int n) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  constexpr double tiny = std::numeric_limits<double>::min();
  int end = n - 1;
  int sweeps = 0;
  const bool wide = wide_kernels();
  while (end > 0) {
    // The unreduced block at the bottom, [start, end]: an off-diagonal
    // entry below the rounding of its two neighbours on the diagonal splits
    // the matrix, and where it splits off the last row, that eigenvalue has
    // converged.
    int start = end;
    while (start > 0) {
      const double ei = std::abs(e[start - 1]);
      if (ei <= eps * (std::abs(d[start - 1]) + std::abs(d[start])) ||
          ei <= tiny) {
        e[start - 1] = 0.0;
        if (start < end)
          break;
        start = --end;
        continue;
      }
      --start;
    }
    if (end == 0)
      break;
    if (++sweeps > 30 * n)
      return false;
    // Wilkinson's shift: the eigenvalue of the trailing 2 x 2 block nearer
    // its last diagonal entry. (Entries of about one: the square root of
    // the sum of squares is safe, and far cheaper than hypot(), unless both
    // are tiny.)
    const double half_gap = 0.5 * (d[end - 1] - d[end]);
    const double last = e[end - 1];
    double shift = d[end];
    if (half_gap == 0.0) {
      shift -= std::abs(last);
    } else {
      double h = std::sqrt(half_gap * half_gap + last * last);
      if (!(h >= tiny))
        h = std::hypot(half_gap, last);
      shift -= (last / (half_gap + (half_gap > 0.0 ? h : -h))) * last;
    }
    // Chase the bulge from start to end.
    double x = d[start] - shift;
    double z = e[start];
    for (int k = start; k < end; ++k) {
      // c x - s z = r, s x + c z = 0. Entries of about one: x^2 + z^2
      // neither overflows nor, unless both are tiny, underflows.
      const double r2 = x * x + z * z;
      double c;
      double s;
      if (r2 >= tiny) {
        const double inv = 1.0 / std::sqrt(r2);
        c = x * inv;
        s = -z * inv;
      } else if (z == 0.0) {
        c = 1.0;
        s = 0.0;
      } else {
        const double r = std::hypot(x, z);
        c = x / r;
        s = -z / r;
      }
      const double dk = d[k];
      const double ek = e[k];
      const double dk1 = d[k + 1];
      const double sdk = s * dk + c * ek;
      const double dkp1 = s * ek + c * dk1;
      d[k] = c * (c * dk - s * ek) - s * (c * ek - s * dk1);
      d[k + 1] = s * sdk + c * dkp1;
      e[k] = c * sdk - s * dkp1;
      if (k > start)
        e[k - 1] = c * e[k - 1] - s * z;
      x = e[k];
      if (k < end - 1) {
        z = -s * e[k + 1];
        e[k + 1] = c * e[k + 1];
      }
      // Columns k and k + 1 of q turned alike.
      if (q != nullptr)
        rotate_columns(q + k * n, q + (k + 1) * n, n, c, s, wide);
    }
  }
  // Selection sort: at most n - 1 swaps of columns.
  for (int i = 0; i + 1 < n; ++i) {
    int k = i;
    for (int j = i + 1; j < n; ++j)
      if (d[j] < d[k])
        k = j;
    if (k == i)
      continue;
    std::swap(d[i], d[k]);
    if (q != nullptr)
      for (int r = 0; r < n; ++r)
        std::swap(q[i * n + r], q[k * n + r]);
  }
  return true;
}

}  // namespace detail

// The orders the core's own reduction takes; Eigen's solver the others.
constexpr int kOwnEigenMinOrder = 4;
constexpr int kOwnEigenMaxOrder = 32;

// A symmetric eigensolver that keeps its storage from call to call (one per
// thread in the batch loops).
template <int N>
class SymmetricEigensolver {
 public:
  // The decomposition of the lower triangle of a. False if an entry there
  // is not finite, or the iteration did not converge.
  bool compute(const Mat<N>& a, bool with_vectors) {
    const Index n = a.rows();
    if (!all_finite(a))
      return false;
    if (n == 0) {  // Eigen's solver reads the first entry even then
      values_.resize(0);
      vectors_.resize(0, 0);
      return true;
    }
    if (N != Eigen::Dynamic || n < kOwnEigenMinOrder || n > kOwnEigenMaxOrder)
      return compute_by_eigen(a, with_vectors);
    return compute_own(a, static_cast<int>(n), with_vectors);
  }

  // The decomposition of the lower triangle of a with its eigenvectors
  // turned by the n x n matrix rotation: eigenvectors() is rotation U,
  // formed as U is accumulated (the reduction's reflections applied to
  // rotation itself), for about the flops of the product it replaces.
  bool compute_rotated(const Mat<N>& a, const Mat<N>& rotation) {
    const Index n = a.rows();
    if (N != Eigen::Dynamic || n < kOwnEigenMinOrder || n > kOwnEigenMaxOrder) {
      if (!compute(a, true))
        return false;
      const Mat<N> turned = rotation * vectors_;
      vectors_ = turned;
      return true;
    }
    if (!all_finite(a))
      return false;
    return compute_own(a, static_cast<int>(n), true, &rotation);
  }

  const Vec<N>& eigenvalues() const {
    return values_;
  }
  const Mat<N>& eigenvectors() const {
    return vectors_;
  }

 private:
  // Whether every entry of the lower triangle is finite.
  static bool all_finite(const Mat<N>& a) {
    const Index n = a.rows();
    for (Index j = 0; j < n; ++j)
      for (Index i = j; i < n; ++i)
        if (!std::isfinite(a(i, j)))
          return false;
    return true;
  }

  bool compute_by_eigen(const Mat<N>& a, bool with_vectors) {
    eigen_.compute(
        a, with_vectors ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
    if (eigen_.info() != Eigen::Success)
      return false;
    values_ = eigen_.eigenvalues();
    if (with_vectors)
      vectors_ = eigen_.eigenvectors();
    return true;
  }

  // rotation: the matrix that the eigenvectors are turned by, or null.
  bool compute_own(const Mat<N>& a, int n, bool with_vectors,
                   const Mat<N>* rotation = nullptr) {
    // Scaled by a power of two (exactly) to a largest entry in [1/2, 1).
    double largest = 0.0;
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i)
        largest = std::max(largest, std::abs(a(i, j)));
    values_.resize(n);
    if (with_vectors)
      vectors_.resize(n, n);
    if (largest == 0.0) {
      values_.setZero();
      if (with_vectors && rotation != nullptr)
        vectors_ = *rotation;
      else if (with_vectors)
        vectors_.setIdentity();
      return true;
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    // 2^-exponent by one multiplication where it is a normal number (ldexp
    // costs a call per entry), exactly either way.
    const bool by_factor = exponent > -1000 && exponent < 1000;
    const double down = by_factor ? std::ldexp(1.0, -exponent) : 0.0;
    work_.resize(n, n);
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        work_(i, j) =
            by_factor ? a(i, j) * down : std::ldexp(a(i, j), -exponent);
        work_(j, i) = work_(i, j);
      }
    sub_.resize(n);
    tau_.resize(n);
    scratch_.resize(n);
    double* q = with_vectors ? vectors_.data() : nullptr;
    detail::householder_tridiagonal(
        work_.data(), n, values_.data(), sub_.data(), tau_.data(),
        scratch_.data(), q, rotation != nullptr ? rotation->data() : nullptr);
    if (!detail::tridiagonal_qr(values_.data(), sub_.data(), q, n))
      return false;
    if (by_factor)
      values_ *= std::ldexp(1.0, exponent);
    else
      for (int i = 0; i < n; ++i)
        values_(i) = std::ldexp(values_(i), exponent);
    return true;
  }

  Vec<N> values_;
  Mat<N> vectors_;
  Mat<N> work_;
  Vec<N> sub_;
  Vec<N> tau_;
  Vec<N> scratch_;
  EigenSolver<N> eigen_;
};

}  // namespace velmora

#endif  // VELMORA_SYMMETRIC_EIGEN_H

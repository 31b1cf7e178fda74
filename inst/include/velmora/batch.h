// Batches: matrices and coordinate vectors in memory laid out as R lays
// them out.
//
// None of them owns its memory: a Batch points at n x n matrices (the slices
// of an n x n x N array or the elements of a list, read-only), Slices at
// matrices written one after another (an n x n x N array), CoordinateRows at
// the rows of a count x n(n + 1)/2 matrix. The memory must outlive the call
// that uses them.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_BATCH_H
#define VELMORA_BATCH_H

#include <vector>

#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Batches in R's memory.
// ---------------------------------------------------------------------------

// n x n matrices, read-only: the slices of an array or the elements of a
// list, each in column-major storage.
struct Batch {
  Index n = 0;
  std::vector<const double*> items;
  Index size() const {
    return static_cast<Index>(items.size());
  }
};

// Coordinate vectors as the rows of a count x length matrix (R's layout:
// coordinate k of vector i at data[i + k * count]).
struct CoordinateRows {
  Index count = 0;
  Index length = 0;
  double* data = nullptr;
  template <int N>
  Coords<N> read(Index i) const {
    Coords<N> c(length);
    for (Index k = 0; k < length; ++k)
      c(k) = data[i + k * count];
    return c;
  }
  template <int N>
  void write(Index i, const Coords<N>& c) const {
    for (Index k = 0; k < length; ++k)
      data[i + k * count] = c(k);
  }
};

// Matrices written one after another: slice i at data + i n^2.
struct Slices {
  Index n = 0;
  Index count = 0;
  double* data = nullptr;
  double* at(Index i) const {
    return data + i * n * n;
  }
};

}  // namespace velmora

#endif  // VELMORA_BATCH_H

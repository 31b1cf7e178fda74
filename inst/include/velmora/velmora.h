// velmora's C++ core, all of it: the metric types, the batch operations,
// the summaries and the executor. A source that needs less includes less:
// one metric's header brings that metric type and everything it uses.
//
// In a package: LinkingTo: velmora, Rcpp, RcppEigen, RcppThread, and
// <RcppEigen.h> (or <Rcpp.h>) included before these headers, since
// RcppThread includes R's own headers, which must come after Rcpp's. See
// vignette("cpp", package = "velmora").
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_VELMORA_H
#define VELMORA_VELMORA_H

#include "affine_invariant.h"
#include "batch.h"
#include "bures_wasserstein.h"
#include "executor.h"
#include "failure.h"
#include "kernels.h"
#include "log_cholesky.h"
#include "log_euclidean.h"
#include "metric.h"
#include "metric_table.h"
#include "products.h"
#include "simd.h"
#include "summaries.h"
#include "symmetric_eigen.h"
#include "types.h"

#endif  // VELMORA_VELMORA_H

// velmora's C++ core, all of it: the metric types, the batch operations,
// the summaries and the executor.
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
#include "summaries.h"
#include "types.h"

#endif  // VELMORA_VELMORA_H

// The table of metrics, in the order of the R layer's names:
//
//   metric_count()   4
//   metric_at(i)     affine_invariant (0), log_euclidean (1),
//                    bures_wasserstein (2), log_cholesky (3)
//
// A new metric is one new header and one row of kMetrics below.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_METRIC_TABLE_H
#define VELMORA_METRIC_TABLE_H

#include "affine_invariant.h"
#include "bures_wasserstein.h"
#include "log_cholesky.h"
#include "log_euclidean.h"
#include "metric.h"

namespace velmora {

// The table of metrics, in the order of the R layer's names.
inline int metric_count();
inline const Metric& metric_at(int index);

// One row of the table per metric, each defined in its metric's header.
inline const Metric& affine_invariant_metric();
inline const Metric& log_euclidean_metric();
inline const Metric& bures_wasserstein_metric();
inline const Metric& log_cholesky_metric();

// ---------------------------------------------------------------------------
// The table of metrics: one row per metric, in the order of the R layer.
// ---------------------------------------------------------------------------

namespace detail {

using MetricRow = const Metric& (*)();

const MetricRow kMetrics[] = {
    affine_invariant_metric,
    log_euclidean_metric,
    bures_wasserstein_metric,
    log_cholesky_metric,
};

}  // namespace detail

using namespace detail;

inline int metric_count() {
  return static_cast<int>(sizeof(kMetrics) / sizeof(kMetrics[0]));
}

inline const Metric& metric_at(int index) {
  return kMetrics[index]();
}

}  // namespace velmora

#endif  // VELMORA_METRIC_TABLE_H

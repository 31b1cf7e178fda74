// The batch operations of the four metric types are compiled once each, in
// their metric's source (airm.cpp, log_euclidean.cpp, bures_wasserstein.cpp,
// log_cholesky.cpp), which instantiates MetricOf explicitly. A source that
// uses the table of metrics includes this header first, so that it does not
// compile them all again: the build stays spread over the four sources.
#ifndef VELMORA_INSTANCES_H
#define VELMORA_INSTANCES_H

#include <velmora/metric.h>

namespace velmora {

template <int N>
class AffineInvariant;
template <int N>
class LogEuclidean;
template <int N>
class BuresWasserstein;
template <int N>
class LogCholesky;

extern template class MetricOf<AffineInvariant>;
extern template class MetricOf<LogEuclidean>;
extern template class MetricOf<BuresWasserstein>;
extern template class MetricOf<LogCholesky>;

}  // namespace velmora

#endif  // VELMORA_INSTANCES_H

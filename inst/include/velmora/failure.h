// The failure type of the core and its messages.
//
// Nothing in the core calls R. Whatever fails (a matrix that is not
// positive definite, an eigendecomposition that does not converge, a result
// beyond the double range) throws velmora::Failure. Its message names the
// argument at fault as "{arg}", for the caller to replace with the
// argument's name; operand and item say which argument and which matrix of
// a batch, where the batch operations know them. Catch it on the thread
// that called the core: the executor rethrows there what a worker raised.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_FAILURE_H
#define VELMORA_FAILURE_H

#include <stdexcept>
#include <string>

#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Failures.
// ---------------------------------------------------------------------------

// A failure of the core. The message says what went wrong with "{arg}" in
// place of the argument at fault; the engine records which argument
// (operand, from 0) and which matrix of a batch (item, from 0), and the R
// layer puts the argument's name in.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  int operand = -1;
  Index item = -1;
};

// Throws Failure(message); message is one of the k... constants below.
[[noreturn]] inline void fail(const char* message);

const char* const kNotPositiveDefinite = "{arg} is not positive definite";
const char* const kPivotUnderflow =
    "{arg} is too close to singular: a pivot of its Cholesky factorisation "
    "underflows the double range (its square is below 2.2e-308)";
const char* const kNoConvergence =
    "the eigendecomposition did not converge for {arg}";
const char* const kExpOverflow =
    "the matrix exponential overflows for {arg}: an eigenvalue of the "
    "exponent exceeds log(.Machine$double.xmax) = 709.78";
const char* const kExpUnderflow =
    "the matrix exponential underflows for {arg}: an eigenvalue of the "
    "exponent is below log(.Machine$double.xmin) = -708.40, so the result "
    "is not positive definite in double precision";
const char* const kLeavesManifold =
    "the Bures-Wasserstein exponential for {arg} is not positive definite: "
    "(I + V) sigma (I + V) is singular where I + V is, and there the "
    "geodesic leaves the SPD matrices";
const char* const kTransportOutOfReach =
    "the Bures-Wasserstein transport to {arg} is beyond the accuracy of its "
    "integration: the optimal map from sigma to it has eigenvalues outside "
    "1e-10 to 1e12 (the points are some 1e20 apart in scale), where the "
    "geodesic's points lose their digits";
const char* const kNotFinite =
    "the result for {arg} overflows: it has entries beyond the double range";
const char* const kValueOverflow =
    "the value for {arg} overflows: it is beyond the double range (about "
    "1.8e+308)";
const char* const kValueUnderflow =
    "the value for {arg} underflows: it is below the smallest positive double "
    "(about 4.9e-324)";

inline void fail(const char* message) {
  throw Failure(message);
}

// Runs make() and charges its failures to the given operand.
template <class F>
auto on_operand(int operand, F make) -> decltype(make()) {
  try {
    return make();
  } catch (Failure& failure) {
    if (failure.operand < 0)
      failure.operand = operand;
    throw;
  }
}

}  // namespace velmora

#endif  // VELMORA_FAILURE_H

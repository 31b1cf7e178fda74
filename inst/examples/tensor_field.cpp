// Affine-invariant distances of a field of 3 x 3 tensors (diffusion tensors,
// say) to a reference tensor, through velmora's C++ headers. Compile it with
//
//   Rcpp::sourceCpp(system.file("examples", "tensor_field.cpp",
//                               package = "velmora"))
//
// and call tensor_distances(field, reference): the same numbers as
// spd_dist(reference, field), bit for bit.
//
// [[Rcpp::depends(velmora, RcppEigen, RcppThread)]]

// Rcpp comes first: velmora's executor includes RcppThread, which includes
// R's own headers, and those must follow Rcpp. (Eigen comes with velmora's
// headers; <RcppEigen.h> is needed only to pass Eigen objects to and from
// R, and takes longer to compile.)
#include <Rcpp.h>

#include <string>

// Only the metric type used here, not the umbrella <velmora/velmora.h>: a
// smaller translation unit compiles faster.
#include <velmora/affine_invariant.h>

// field: a 3 x 3 x N array of symmetric positive-definite tensors (only the
// lower triangle of each is read); reference: one such 3 x 3 matrix.
// Returns the N distances d(reference, field[, , i]), on `threads` threads.
// [[Rcpp::export]]
Rcpp::NumericVector tensor_distances(const Rcpp::NumericVector& field,
                                     const Rcpp::NumericMatrix& reference,
                                     int threads = 1) {
  // The fixed order 3 keeps every matrix on the stack.
  using Tensor = velmora::AffineInvariant<3>;
  const Rcpp::IntegerVector dim = field.attr("dim");
  if (dim.size() != 3 || dim[0] != 3 || dim[1] != 3)
    Rcpp::stop("`field` must be a 3 x 3 x N array");
  if (reference.nrow() != 3 || reference.ncol() != 3)
    Rcpp::stop("`reference` must be a 3 x 3 matrix");
  const velmora::Index count = dim[2];
  Rcpp::NumericVector out(count);
  // The worker threads see plain pointers only, never an R object.
  const double* tensors = field.begin();
  double* distances = out.begin();
  try {
    // What a distance needs of a matrix (here its Cholesky factor),
    // computed once for the reference.
    const Tensor::Point ref =
        Tensor::point(velmora::read_lower<3>(reference.begin(), 3));
    velmora::for_each_item(
        velmora::Executor(threads), count, velmora::decomposition_work(3),
        [&](velmora::Index i) {
          const Tensor::Point p =
              Tensor::point(velmora::read_lower<3>(tensors + 9 * i, 3));
          distances[i] = Tensor::distance(ref, p);
        });
  } catch (const velmora::Failure& failure) {
    // The message names the argument at fault as "{arg}"; the executor has
    // recorded the tensor (from 0), or -1 for the reference.
    std::string message = failure.what();
    const std::string what =
        failure.item < 0
            ? std::string("`reference`")
            : "`field[, , " + std::to_string(failure.item + 1) + "]`";
    const std::string::size_type at = message.find("{arg}");
    if (at != std::string::npos)
      message.replace(at, 5, what);
    Rcpp::stop(message);
  }
  return out;
}

// A package built on velmora's C++ headers (LinkingTo: velmora, Rcpp,
// RcppEigen, RcppThread): distances in every metric of the table and
// affine-invariant means of sets of SPD matrices through the batch calls of
// the core, all from the header that includes the others; and the core's
// symmetric eigendecomposition and small products. The test of the
// installed headers (test-headers.R) builds it and compares its results
// with velmora's own.
#include <RcppEigen.h>

#include <algorithm>
#include <vector>

// After Rcpp: the executor includes RcppThread, and with it R's headers.
#include <velmora/velmora.h>

namespace {

// The n x n slices of an n x n x N array of doubles.
velmora::Batch batch_of(const Rcpp::NumericVector& x) {
  const Rcpp::IntegerVector dim = x.attr("dim");
  if (dim.size() != 3 || dim[0] != dim[1])
    Rcpp::stop("an n x n x N array is needed");
  velmora::Batch batch;
  batch.n = dim[0];
  for (int i = 0; i < dim[2]; ++i)
    batch.items.push_back(x.begin() +
                          static_cast<R_xlen_t>(i) * dim[0] * dim[0]);
  return batch;
}

// A failure of the core as an R error: its message with "{arg}" in place
// of the argument, and which operand and item it was.
[[noreturn]] void stop_with(const velmora::Failure& failure) {
  Rcpp::stop("%s (operand %d, item %d)", failure.what(), failure.operand,
             static_cast<int>(failure.item));
}

}  // namespace

extern "C" SEXP downstream_distances_c(SEXP x, SEXP y, SEXP metric,
                                       SEXP threads) {
  BEGIN_RCPP
  const int index = Rcpp::as<int>(metric);
  if (index < 0 || index >= velmora::metric_count())
    Rcpp::stop("no such metric");
  const Rcpp::NumericVector xs(x);
  const Rcpp::NumericVector ys(y);
  const velmora::Batch bx = batch_of(xs);
  const velmora::Batch by = batch_of(ys);
  if (bx.n != by.n)
    Rcpp::stop("the matrices of x and y differ in order");
  Rcpp::NumericMatrix out(bx.size(), by.size());
  try {
    velmora::metric_at(index).cross_distances(
        bx, by, out.begin(), velmora::Executor(Rcpp::as<int>(threads)));
  } catch (const velmora::Failure& failure) {
    stop_with(failure);
  }
  return out;
  END_RCPP
}

extern "C" SEXP downstream_mean_c(SEXP x, SEXP weights, SEXP tol,
                                  SEXP max_iter) {
  BEGIN_RCPP
  const Rcpp::NumericVector xs(x);
  const velmora::Batch batch = batch_of(xs);
  const std::vector<double> w = Rcpp::as<std::vector<double>>(weights);
  if (batch.size() == 0 ||
      static_cast<velmora::Index>(w.size()) != batch.size())
    Rcpp::stop("one weight per matrix is needed");
  velmora::SummaryOptions options;
  options.tol = Rcpp::as<double>(tol);
  options.max_iter = Rcpp::as<int>(max_iter);
  velmora::Summary mean;
  try {
    mean = velmora::affine_invariant_metric().mean(batch, w, options,
                                                   velmora::Executor(1));
  } catch (const velmora::Failure& failure) {
    stop_with(failure);
  }
  Rcpp::NumericMatrix out(batch.n, batch.n);
  std::copy(mean.point.data(), mean.point.data() + mean.point.size(),
            out.begin());
  out.attr("iterations") = mean.iterations;
  out.attr("converged") = mean.converged;
  out.attr("gradient_norm") = mean.gradient_norm;
  return out;
  END_RCPP
}

extern "C" SEXP downstream_eigen_c(SEXP x, SEXP vectors, SEXP rotation) {
  BEGIN_RCPP
  const Rcpp::NumericMatrix m(x);
  if (m.nrow() != m.ncol())
    Rcpp::stop("a square matrix is needed");
  const bool with_vectors = Rcpp::as<bool>(vectors);
  const Eigen::Map<const Eigen::MatrixXd> a(m.begin(), m.nrow(), m.ncol());
  velmora::SymmetricEigensolver<Eigen::Dynamic> solver;
  bool solved = false;
  if (Rf_isNull(rotation)) {
    solved = solver.compute(a, with_vectors);
  } else {
    const Rcpp::NumericMatrix r(rotation);
    if (r.nrow() != m.nrow() || r.ncol() != m.ncol())
      Rcpp::stop("the rotation must be of the matrix's order");
    solved = solver.compute_rotated(
        a, Eigen::Map<const Eigen::MatrixXd>(r.begin(), r.nrow(), r.ncol()));
  }
  if (!solved)
    return R_NilValue;
  return Rcpp::List::create(
      Rcpp::Named("values") = Rcpp::wrap(solver.eigenvalues()),
      Rcpp::Named("vectors") =
          with_vectors ? Rcpp::wrap(solver.eigenvectors()) : R_NilValue);
  END_RCPP
}

// The core's small products of square a, b and c of one order: a b,
// a b^T and c + a b^T, and the same by the products that take them to be
// symmetric.
extern "C" SEXP downstream_products_c(SEXP a, SEXP b, SEXP c) {
  BEGIN_RCPP
  const Eigen::MatrixXd x = Rcpp::as<Eigen::MatrixXd>(a);
  const Eigen::MatrixXd y = Rcpp::as<Eigen::MatrixXd>(b);
  Eigen::MatrixXd z = Rcpp::as<Eigen::MatrixXd>(c);
  if (x.rows() != x.cols() || y.rows() != x.rows() || y.cols() != x.rows() ||
      z.rows() != x.rows() || z.cols() != x.rows())
    Rcpp::stop("square matrices of one order are needed");
  Eigen::MatrixXd ab;
  Eigen::MatrixXd abt;
  velmora::product<Eigen::Dynamic>(x, y, &ab);
  velmora::product_transposed<Eigen::Dynamic>(x, y, &abt);
  Eigen::MatrixXd sym_ab;
  Eigen::MatrixXd sym_abt;
  Eigen::MatrixXd sym_z = z;
  velmora::add_product_transposed<Eigen::Dynamic>(x, y, &z);
  velmora::symmetric_product<Eigen::Dynamic>(x, y, &sym_ab);
  velmora::symmetric_product_transposed<Eigen::Dynamic>(x, y, &sym_abt);
  velmora::add_symmetric_product_transposed<Eigen::Dynamic>(x, y, &sym_z);
  return Rcpp::List::create(Rcpp::Named("ab") = Rcpp::wrap(ab),
                            Rcpp::Named("abt") = Rcpp::wrap(abt),
                            Rcpp::Named("c_abt") = Rcpp::wrap(z),
                            Rcpp::Named("sym_ab") = Rcpp::wrap(sym_ab),
                            Rcpp::Named("sym_abt") = Rcpp::wrap(sym_abt),
                            Rcpp::Named("sym_c_abt") = Rcpp::wrap(sym_z));
  END_RCPP
}

// The Hessian factors x coth(x), x = |l_j - l_k| / 2, of the mean for the
// eigenvalues l.
extern "C" SEXP downstream_hessian_factors_c(SEXP l) {
  BEGIN_RCPP
  const Eigen::VectorXd values = Rcpp::as<Eigen::VectorXd>(l);
  Eigen::MatrixXd f;
  velmora::detail::hessian_factors<Eigen::Dynamic>(values, 1.0, &f);
  return Rcpp::wrap(f);
  END_RCPP
}

namespace {

const R_CallMethodDef kCalls[] = {
    {"downstream_distances_c",
     reinterpret_cast<DL_FUNC>(&downstream_distances_c), 4},
    {"downstream_mean_c", reinterpret_cast<DL_FUNC>(&downstream_mean_c), 4},
    {"downstream_eigen_c", reinterpret_cast<DL_FUNC>(&downstream_eigen_c), 3},
    {"downstream_products_c", reinterpret_cast<DL_FUNC>(&downstream_products_c),
     3},
    {"downstream_hessian_factors_c",
     reinterpret_cast<DL_FUNC>(&downstream_hessian_factors_c), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_velmoradownstream(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCalls, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

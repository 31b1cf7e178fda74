// The centred cross-products behind the sample and shrinkage covariance
// estimators of R/covariance.R, in three passes over a trial: its range and
// finiteness, its centred (scaled, delay-embedded) copy, and one symmetric
// rank update, with no R temporaries between them.
#include <RcppEigen.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

struct Moments {
  Eigen::MatrixXd cross; // Z'Z of the centred embedded samples
  double fourth = 0;     // sum_t |z_t|^4, for the Ledoit-Wolf intensity
  int exponent = 0;      // the samples were scaled by 2^-exponent
  bool finite = true;
};

// The trial is the n x p column-major block at `data`; its embedded samples
// are z_t = [x(t - l_1), ..., x(t - l_m)] for t = max(l), ..., n - 1.
Moments centred_moments(const double* data, int n, int p, const std::vector<int>& lags) {
  Moments out;
  double top = 0;
  const long size = static_cast<long>(n) * p;
  for (long i = 0; i < size; ++i) {
    const double v = std::fabs(data[i]);
    if (!(v <= std::numeric_limits<double>::max())) {
      out.finite = false;
      return out;
    }
    top = std::max(top, v);
  }
  // Squares of samples near 2^±400 stay far inside the double range; beyond
  // it the samples are scaled by a power of two, which is exact.
  if (top > 0) {
    int e = 0;
    std::frexp(top, &e);
    if (std::abs(e) > 400)
      out.exponent = e;
  }
  const int reach = *std::max_element(lags.begin(), lags.end());
  const int rows = n - reach;
  const int m = static_cast<int>(lags.size());
  Eigen::MatrixXd z(rows, m * p);
  for (int k = 0; k < m; ++k) {
    for (int j = 0; j < p; ++j) {
      const double* column = data + static_cast<long>(j) * n + (reach - lags[k]);
      auto target = z.col(static_cast<long>(k) * p + j);
      for (int t = 0; t < rows; ++t)
        target(t) = out.exponent == 0 ? column[t] : std::ldexp(column[t], -out.exponent);
      target.array() -= target.mean();
    }
  }
  out.cross = Eigen::MatrixXd::Zero(m * p, m * p);
  out.cross.selfadjointView<Eigen::Lower>().rankUpdate(z.transpose());
  out.cross.triangularView<Eigen::StrictlyUpper>() = out.cross.transpose();
  out.fourth = z.rowwise().squaredNorm().array().square().sum();
  return out;
}

} // namespace

// Trial `index` (from 0) of a samples x channels matrix or a samples x
// channels x trials array of doubles, checked by the R layer but for
// finiteness.
// [[Rcpp::export(rng = false)]]
Rcpp::List trial_moments_cpp(Rcpp::NumericVector x, int index, Rcpp::IntegerVector lags) {
  Rcpp::IntegerVector dim = x.attr("dim");
  const int n = dim[0];
  const int p = dim[1];
  const Moments moments =
    centred_moments(x.begin() + static_cast<R_xlen_t>(index) * n * p, n, p,
                    std::vector<int>(lags.begin(), lags.end()));
  if (!moments.finite)
    return Rcpp::List::create(Rcpp::Named("finite") = false);
  return Rcpp::List::create(
    Rcpp::Named("finite") = true, Rcpp::Named("cross") = moments.cross,
    Rcpp::Named("rows") = n - *std::max_element(lags.begin(), lags.end()),
    Rcpp::Named("fourth") = moments.fourth, Rcpp::Named("exponent") = moments.exponent);
}

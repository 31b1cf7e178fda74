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
  Eigen::MatrixXd cross;  // Z'Z of the centred embedded samples
  double fourth = 0;      // sum_t |z_t|^4, for the Ledoit-Wolf intensity
  int exponent = 0;       // the samples were scaled by 2^-exponent
  bool finite = true;
};

// The trial is the n x p column-major block at `data`; its embedded samples
// are z_t = [x(t - l_1), ..., x(t - l_m)] for t = max(l), ..., n - 1.
Moments centred_moments(const double* data, int n, int p,
                        const std::vector<int>& lags) {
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
      const double* column =
          data + static_cast<long>(j) * n + (reach - lags[k]);
      auto target = z.col(static_cast<long>(k) * p + j);
      for (int t = 0; t < rows; ++t)
        target(t) = out.exponent == 0 ? column[t]
                                      : std::ldexp(column[t], -out.exponent);
      target.array() -= target.mean();
    }
  }
  out.cross = Eigen::MatrixXd::Zero(m * p, m * p);
  out.cross.selfadjointView<Eigen::Lower>().rankUpdate(z.transpose());
  out.cross.triangularView<Eigen::StrictlyUpper>() = out.cross.transpose();
  out.fourth = z.rowwise().squaredNorm().array().square().sum();
  return out;
}

}  // namespace

// Trial `index` (from 0) of a samples x channels matrix or a samples x
// channels x trials array of doubles, checked by the R layer but for
// finiteness.
// [[Rcpp::export(rng = false)]]
Rcpp::List trial_moments_cpp(Rcpp::NumericVector x, int index,
                             Rcpp::IntegerVector lags) {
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
      Rcpp::Named("fourth") = moments.fourth,
      Rcpp::Named("exponent") = moments.exponent);
}

namespace {

// Weiszfeld's iteration for the spatial median of the rows of x, from their
// mean; a sample at the current point is left out of the
// step.
Eigen::RowVectorXd spatial_median(const Eigen::MatrixXd& x, double tol,
                                  int max_iter) {
  Eigen::RowVectorXd m = x.colwise().mean();
  for (int iteration = 0; iteration < max_iter; ++iteration) {
    const Eigen::VectorXd distances = (x.rowwise() - m).rowwise().norm();
    Eigen::VectorXd weights =
        (distances.array() > 0).select(distances.array().inverse(), 0.0);
    const double total = weights.sum();
    if (!(total > 0))
      break;
    const Eigen::RowVectorXd next = (weights.transpose() * x) / total;
    const double change = (next - m).norm();
    m = next;
    if (change <= tol * std::sqrt(distances.squaredNorm() / x.rows()))
      break;
  }
  return m;
}

struct Tyler {
  Eigen::MatrixXd sigma;
  int iterations = 0;  // 0: no estimate (no shrinkage and too few samples)
  double change = std::numeric_limits<double>::infinity();
  double rho = 0;
  long samples = 0;
};

// The oracle-approximating intensity of Chen, Wiesel and Hero (2011), from
// R = p/n sum z z' / |z|^2.
double tyler_intensity(const Eigen::MatrixXd& z) {
  const double n = static_cast<double>(z.rows());
  const double p = static_cast<double>(z.cols());
  const Eigen::MatrixXd u = z.array().colwise() / z.rowwise().norm().array();
  Eigen::MatrixXd r = Eigen::MatrixXd::Zero(z.cols(), z.cols());
  r.selfadjointView<Eigen::Lower>().rankUpdate(u.transpose(), p / n);
  r.triangularView<Eigen::StrictlyUpper>() = r.transpose();
  const double t2 = r.squaredNorm();
  // At R = I (tr R^2 = p) numerator and denominator are both p^2 + p - 2:
  // no evidence against the target, full shrinkage.
  const double rho = (p * p + (1 - 2 / p) * t2) /
                     ((p * p - n * p - 2 * n) + (n + 1 + 2 * (n - 1) / p) * t2);
  return std::min(1.0, std::max(0.0, rho));
}

// Tyler's fixed point with shrinkage rho (its oracle approximation when
// negative) about the spatial median, normalised to trace p, from the
// identity.
Tyler tyler(const Eigen::MatrixXd& x, double shrinkage, double tol,
            int max_iter) {
  Tyler out;
  const long p = x.cols();
  const Eigen::MatrixXd centred =
      x.rowwise() - spatial_median(x, tol, max_iter);
  // Samples at the centre carry no direction.
  std::vector<long> kept;
  for (long t = 0; t < centred.rows(); ++t)
    if (centred.row(t).squaredNorm() > 0)
      kept.push_back(t);
  Eigen::MatrixXd z(static_cast<long>(kept.size()), p);
  for (long t = 0; t < z.rows(); ++t)
    z.row(t) = centred.row(kept[t]);
  out.samples = z.rows();
  const double n = static_cast<double>(z.rows());
  out.rho = shrinkage < 0 ? tyler_intensity(z) : shrinkage;
  out.sigma = Eigen::MatrixXd::Identity(p, p);
  if (out.rho == 0 && n <= p)
    return out;
  while (out.iterations < max_iter) {
    ++out.iterations;
    // z' sigma^-1 z = |L^-1 z|^2 with sigma = L L'.
    const Eigen::LLT<Eigen::MatrixXd> llt(out.sigma);
    const Eigen::MatrixXd whitened = llt.matrixL().solve(z.transpose());
    const Eigen::ArrayXd d =
        whitened.colwise().squaredNorm().transpose().array();
    const Eigen::MatrixXd weighted = z.array().colwise() / d.sqrt();
    Eigen::MatrixXd next = Eigen::MatrixXd::Zero(p, p);
    next.selfadjointView<Eigen::Lower>().rankUpdate(weighted.transpose(),
                                                    (1 - out.rho) * p / n);
    next.triangularView<Eigen::StrictlyUpper>() = next.transpose();
    next.diagonal().array() += out.rho;
    next *= p / next.trace();
    out.change = (next - out.sigma).norm() / out.sigma.norm();
    out.sigma = next;
    if (out.change <= tol)
      break;
  }
  return out;
}

}  // namespace

// Tyler's estimate of a samples x channels matrix: shrinkage below 0 asks
// for the oracle-approximating intensity. Returns the estimate, the
// iterations (0 when there are too few samples without shrinkage), the
// last relative change, the intensity and the samples off the centre.
// [[Rcpp::export(rng = false)]]
Rcpp::List tyler_cpp(const Eigen::Map<Eigen::MatrixXd> x, double shrinkage,
                     double tol, int max_iter) {
  const Tyler fit = tyler(x, shrinkage, tol, max_iter);
  return Rcpp::List::create(
      Rcpp::Named("covariance") = fit.sigma,
      Rcpp::Named("iterations") = fit.iterations,
      Rcpp::Named("change") = fit.change, Rcpp::Named("shrinkage") = fit.rho,
      Rcpp::Named("samples") = static_cast<int>(fit.samples));
}

metrics <- c("affine_invariant", "log_euclidean", "bures_wasserstein",
             "log_cholesky")

log_maps <- list(
  affine_invariant = function(sigma, lambda) airm_log_cpp(sigma, lambda),
  log_euclidean = function(sigma, lambda) log_euclidean_log_cpp(sigma, lambda),
  bures_wasserstein = function(sigma, lambda) {
    bures_wasserstein_log_cpp(sigma, lambda)
  },
  log_cholesky = function(sigma, lambda) log_cholesky_log_cpp(sigma, lambda)
)

exp_maps <- list(
  affine_invariant = function(sigma, v) airm_exp_cpp(sigma, v),
  log_euclidean = function(sigma, v) log_euclidean_exp_cpp(sigma, v),
  bures_wasserstein = function(sigma, v) bures_wasserstein_exp_cpp(sigma, v),
  log_cholesky = function(sigma, v) log_cholesky_exp_cpp(sigma, v)
)

#' Riemannian logarithm and exponential maps on SPD matrices
#'
#' `spd_log()` maps an SPD matrix `lambda` to the tangent vector at the base
#' point `sigma` that points to it; `spd_exp()` maps a symmetric tangent
#' vector `v` at `sigma` back to an SPD matrix. For every metric,
#' `spd_exp(sigma, spd_log(sigma, lambda))` returns `lambda` up to rounding.
#'
#' With \eqn{\Sigma} = `sigma`, \eqn{\Lambda} = `lambda` and \eqn{V} = `v`:
#'
#' \describe{
#'   \item{`"affine_invariant"`}{
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = \Sigma^{1/2}
#'       \log(\Sigma^{-1/2} \Lambda \Sigma^{-1/2}) \Sigma^{1/2}} and
#'     \eqn{\mathrm{Exp}_\Sigma(V) = \Sigma^{1/2}
#'       \exp(\Sigma^{-1/2} V \Sigma^{-1/2}) \Sigma^{1/2}}.}
#'   \item{`"log_euclidean"`}{
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = D\exp(\log\Sigma)[\log\Lambda - \log\Sigma]}
#'     and \eqn{\mathrm{Exp}_\Sigma(V) = \exp(\log\Sigma + D\log(\Sigma)[V])},
#'     with the exact Frechet derivatives.}
#'   \item{`"bures_wasserstein"`}{
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = T - I} with
#'     \eqn{T = \Sigma^{-1/2} (\Sigma^{1/2} \Lambda \Sigma^{1/2})^{1/2} \Sigma^{-1/2}},
#'     the SPD solution of \eqn{T \Sigma T = \Lambda}, and
#'     \eqn{\mathrm{Exp}_\Sigma(V) = (I + V) \Sigma (I + V)}.}
#'   \item{`"log_cholesky"`}{
#'     with Cholesky factors \eqn{\Sigma = L L^T} and \eqn{\Lambda = K K^T},
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = L X^T + X L^T} where
#'     \eqn{X = \lfloor K \rfloor - \lfloor L \rfloor + D(L) \log(D(L)^{-1} D(K))}
#'     (\eqn{\lfloor\cdot\rfloor} the strictly lower part, \eqn{D} the
#'     diagonal part); `spd_exp()` is its inverse.}
#' }
#'
#' Only the lower triangle of `sigma` and `lambda` is read (they are taken
#' as the symmetric matrices built from it); for the affine-invariant,
#' log-Euclidean and Bures-Wasserstein metrics only the symmetric part of
#' `v` matters.
#'
#' @param sigma Base point: a symmetric positive-definite matrix.
#' @param lambda A symmetric positive-definite matrix of the same size.
#' @param v A tangent vector at `sigma`: a symmetric matrix of the same size.
#' @param metric The Riemannian metric, one of `"affine_invariant"` (the
#'   default), `"log_euclidean"`, `"bures_wasserstein"` and
#'   `"log_cholesky"`.
#' @return A matrix of the size of `sigma`: the tangent vector (`spd_log()`)
#'   or the point on the manifold (`spd_exp()`).
#' @section Errors: Arguments that are not finite numeric matrices of the
#'   same square size raise an error of class `"velmora_argument_error"`.
#'   A `sigma` or `lambda` that is not positive definite raises an error of
#'   class `"Rcpp::exception"` whose message names the step that failed,
#'   such as "Failed to compute matrix square root of sigma",
#'   "Matrix is not positive definite" or
#'   "Cholesky decomposition of lambda failed".
#' @references
#' Pennec X, Fillard P, Ayache N (2006). A Riemannian framework for tensor
#' computing. *International Journal of Computer Vision*, 66(1), 41-66.
#'
#' Arsigny V, Fillard P, Pennec X, Ayache N (2007). Geometric means in a novel
#' vector space structure on symmetric positive-definite matrices. *SIAM
#' Journal on Matrix Analysis and Applications*, 29(1), 328-347.
#'
#' Bhatia R, Jain T, Lim Y (2019). On the Bures-Wasserstein distance between
#' positive definite matrices. *Expositiones Mathematicae*, 37(2), 165-191.
#'
#' Lin Z (2019). Riemannian geometry of symmetric positive definite matrices
#' via Cholesky decomposition. *SIAM Journal on Matrix Analysis and
#' Applications*, 40(4), 1353-1370.
#' @seealso [spd_geodesic()] for points along the geodesic, [spd_vec()] for
#'   tangent coordinates.
#' @examples
#' sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
#' lambda <- matrix(c(1, -0.3, -0.3, 3), 2)
#' v <- spd_log(sigma, lambda)
#' spd_exp(sigma, v)
#' spd_log(sigma, lambda, metric = "bures_wasserstein")
#' @export
spd_log <- function(sigma, lambda, metric = c("affine_invariant",
                                              "log_euclidean",
                                              "bures_wasserstein",
                                              "log_cholesky")) {
  metric <- match.arg(metric)
  check_matrix_pair(sigma, "sigma", lambda, "lambda", sys.call())
  log_maps[[metric]](sigma, lambda)
}

#' @rdname spd_log
#' @export
spd_exp <- function(sigma, v, metric = c("affine_invariant", "log_euclidean",
                                         "bures_wasserstein", "log_cholesky")) {
  metric <- match.arg(metric)
  check_matrix_pair(sigma, "sigma", v, "v", sys.call())
  exp_maps[[metric]](sigma, v)
}

#' Points along the geodesic between two SPD matrices
#'
#' The geodesic from `sigma` (at `t = 0`) to `lambda` (at `t = 1`) under the
#' chosen metric, \eqn{\gamma(t) = \mathrm{Exp}_\Sigma(t\,
#' \mathrm{Log}_\Sigma(\Lambda))}. Values of `t` outside \[0, 1\] extend the
#' geodesic beyond its end points (for the Bures-Wasserstein metric the
#' result stays positive definite only for \eqn{t} in \[0, 1\]).
#'
#' @inheritParams spd_log
#' @param t Numeric vector of positions along the geodesic.
#' @return An array of dimension `c(n, n, length(t))`: slice `k` is the
#'   point at `t[k]`.
#' @section Errors: As for [spd_log()]; `t` must be a finite numeric vector.
#' @examples
#' sigma <- diag(2)
#' lambda <- matrix(c(4, 1, 1, 2), 2)
#' path <- spd_geodesic(sigma, lambda, t = c(0, 0.5, 1))
#' path[, , 2] # the midpoint
#' @export
spd_geodesic <- function(sigma, lambda, t,
                         metric = c("affine_invariant", "log_euclidean",
                                    "bures_wasserstein", "log_cholesky")) {
  metric <- match.arg(metric)
  call <- sys.call()
  check_matrix_pair(sigma, "sigma", lambda, "lambda", call)
  check_numeric_vector(t, "t", call)
  direction <- log_maps[[metric]](sigma, lambda)
  n <- nrow(sigma)
  path <- array(0, c(n, n, length(t)))
  for (k in seq_along(t)) {
    path[, , k] <- exp_maps[[metric]](sigma, t[k] * direction)
  }
  path
}

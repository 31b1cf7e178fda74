#' Isometric tangent coordinates
#'
#' `spd_vec()` gives a tangent vector `v` at `sigma` coordinates whose
#' Euclidean geometry is the metric's own: for every metric, the dot product
#' of `spd_vec(sigma, u, metric)` and `spd_vec(sigma, v, metric)` equals
#' `spd_inner(sigma, u, v, metric)`, so distances, angles and linear models
#' on the coordinates respect the metric at `sigma`. `spd_unvec()` is the way
#' back; `spd_unvec(sigma, spd_vec(sigma, v))` returns the symmetric part of
#' `v`.
#'
#' The coordinate vector has \eqn{n(n+1)/2}{n(n+1)/2} entries in the order of
#' [vec_at_identity()]: the lower triangle, column by column. Per metric,
#' with \eqn{\Sigma}{Sigma} = `sigma`:
#' \describe{
#'   \item{`"affine_invariant"`}{`vec_at_identity()` of
#'     \eqn{\Sigma^{-1/2} V \Sigma^{-1/2}}{Sigma^(-1/2) V Sigma^(-1/2)}
#'     (off-diagonal entries times \eqn{\sqrt 2}{sqrt(2)}).}
#'   \item{`"log_euclidean"`}{`vec_at_identity()` of
#'     \eqn{D\log(\Sigma)[V]}{Dlog(Sigma)[V]}, the derivative of the matrix
#'     logarithm.}
#'   \item{`"bures_wasserstein"`}{in the eigenbasis of
#'     \eqn{\Sigma = Q\,\mathrm{diag}(s)\,Q^T}{Sigma = Q diag(s) Q^T}, with
#'     \eqn{\tilde V = Q^T V Q}{tilde(V) = Q^T V Q}: \eqn{\tilde
#'     V_{ii}\sqrt{s_i}}{tilde(V)_ii sqrt(s_i)} on the diagonal and \eqn{\tilde
#'     V_{ij}\sqrt{s_i + s_j}}{tilde(V)_ij sqrt(s_i + s_j)} below it. Each
#'     eigenvector's largest entry is made positive, so that the coordinates are
#'     a function of \eqn{\Sigma}{Sigma} when its eigenvalues are distinct (with
#'     repeated eigenvalues any orthonormal basis of the eigenspace serves, and
#'     the coordinates stay isometric).}
#'   \item{`"log_cholesky"`}{with \eqn{\Sigma = L L^T}{Sigma = L L^T} and the
#'     Cholesky coordinates \eqn{X = L (L^{-1} V L^{-T})_{1/2}}{X = L (L^(-1) V
#'     L^(-T))_(1/2)} (strictly lower part plus half the diagonal):
#'     \eqn{X_{ii}/L_{ii}}{X_ii/L_ii} on the diagonal and \eqn{X_{ij}}{X_ij}
#'     below it, without \eqn{\sqrt 2}{sqrt(2)}.}
#' }
#'
#' @param sigma Base point: a symmetric positive-definite matrix.
#' @param v A tangent vector at `sigma`: a matrix of the size of `sigma`
#'   (only its symmetric part matters), or several as an `n x n x N` array
#'   or a list of matrices.
#' @param coords A coordinate vector of length \eqn{n(n+1)/2}{n(n+1)/2} for an
#'   \eqn{n \times n}{n x n} `sigma`, or a matrix with one such vector per row.
#' @inheritParams spd_log
#' @return `spd_vec()`: a numeric vector of length \eqn{n(n+1)/2}{n(n+1)/2}, or
#'   for several tangent vectors a matrix with one row each. `spd_unvec()`: an
#'   exactly symmetric \eqn{n \times n}{n x n} matrix, or an `n x n x N` array
#'   for a matrix of coordinates.
#' @section Errors: Malformed arguments raise an error of class
#'   `"velmora_argument_error"`; a `sigma` that is not positive definite
#'   raises an error of class `"velmora_numerical_error"` that names it.
#' @examples
#' sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
#' u <- matrix(c(1, 2, 2, -1), 2)
#' v <- matrix(c(0, 1, 1, 3), 2)
#' coords <- spd_vec(sigma, v)
#' spd_unvec(sigma, coords)
#' # the coordinates are isometric for every metric
#' for (metric in c("affine_invariant", "bures_wasserstein", "log_cholesky")) {
#'   print(c(sum(spd_vec(sigma, u, metric) * spd_vec(sigma, v, metric)),
#'           spd_inner(sigma, u, v, metric)))
#' }
#' @export
spd_vec <- function(sigma, v, metric = c("affine_invariant", "log_euclidean",
                                         "bures_wasserstein", "log_cholesky"),
                    threads = NULL) {
  .Call(`_velmora_quick_pair_cpp`, 2L, metric, sigma, v, threads) %||%
    at_base_point(`_velmora_geometry_vec_cpp`, metric, sigma, v, "v", threads,
                  sys.call(), points = FALSE)
}

#' @rdname spd_vec
#' @export
spd_unvec <- function(sigma, coords,
                      metric = c("affine_invariant", "log_euclidean",
                                 "bures_wasserstein", "log_cholesky"),
                      threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  sigma <- check_base(sigma, call)
  coords <- check_coordinate_rows(coords, "coords", nrow(sigma), call)
  out <- .Call(`_velmora_geometry_unvec_cpp`, m, sigma, coords, FALSE,
               check_threads(threads, call), progress_for_rows(coords, sigma))
  run_core(out, c("sigma", "coords"), list(sigma, coords), call)
}

#' Coordinate vector of a symmetric matrix at the identity
#'
#' The lower triangle of `x`, diagonal included, stacked column by column,
#' with the off-diagonal entries multiplied by \eqn{\sqrt 2}{sqrt(2)} so that
#' the Euclidean norm of the vector equals the Frobenius norm of the symmetric
#' matrix. For \eqn{n = 3}{n = 3} the order is \eqn{(x_{11}, \sqrt2 x_{21},
#' \sqrt2 x_{31}, x_{22}, \sqrt2 x_{32}, x_{33})}{(x_11, sqrt(2) x_21, sqrt(2)
#' x_31, x_22, sqrt(2) x_32, x_33)}.
#'
#' @param x A symmetric numeric matrix (one symmetric only up to rounding is
#'   taken as its symmetric part).
#' @return A numeric vector of length \eqn{n(n+1)/2}{n(n+1)/2}.
#' @section Errors: An `x` that is not square, not finite or not symmetric
#'   raises an error of class `"velmora_argument_error"`.
#' @examples
#' vec_at_identity(matrix(c(1, 2, 2, 3), 2))
#' @export
vec_at_identity <- function(x) {
  call <- sys.call()
  out <- vec_at_id_fast(check_symmetric(x, "x", call))
  # An off-diagonal entry beyond .Machine$double.xmax / sqrt(2) has no
  # coordinate in double precision.
  if (!all(is.finite(out))) {
    abort_numerical(paste(
      "The result for `x` overflows: it has entries beyond the double range."),
      call)
  }
  out
}

#' Remove the off-diagonal weight of a row-wise coordinate vector
#'
#' Divides every entry of `coords` by \eqn{\sqrt 2}{sqrt(2)} except those at the
#' positions \eqn{k(k+1)/2}{k(k+1)/2}, \eqn{k = 1, \dots, n}{k = 1, ..., n}
#' (1-based): the diagonal positions of a triangle stored row by row
#' (equivalently, of the upper triangle stored column by column). This is the
#' layout of `x[upper.tri(x, diag = TRUE)]`, not the layout of
#' [vec_at_identity()]; the two agree only for \eqn{n \le 2}{n <= 2}.
#'
#' @param coords A coordinate vector of length \eqn{n(n+1)/2}{n(n+1)/2}.
#' @param n The order of the matrix, at least 1.
#' @return A numeric vector of the length of `coords`.
#' @section Errors: An `n` that is not a whole number, or `coords` of
#'   another length, raise an error of class `"velmora_argument_error"`.
#' @examples
#' x <- matrix(c(1, 2, 4, 2, 3, 5, 4, 5, 6), 3)
#' weighted <- x[upper.tri(x, diag = TRUE)] *
#'   ifelse(row(x) == col(x), 1, sqrt(2))[upper.tri(x, diag = TRUE)]
#' unweight_coords(weighted, 3)
#' @export
unweight_coords <- function(coords, n) {
  call <- sys.call()
  n <- check_whole_number(n, "n", call, min = 1)
  check_coords(coords, "coords", n, call)
  scale_vector_for_unvec_cpp(coords, n)
}

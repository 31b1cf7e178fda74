#' Affine-invariant tangent coordinates
#'
#' `spd_vec()` gives a tangent vector `v` at `sigma` coordinates: it carries
#' `v` to the identity, \eqn{W = \Sigma^{-1/2} V \Sigma^{-1/2}}, and returns
#' `vec_at_identity(W)`. The coordinates are orthonormal for the
#' affine-invariant metric: `sum(spd_vec(sigma, v)^2)` equals
#' \eqn{\mathrm{tr}(\Sigma^{-1} V \Sigma^{-1} V)}. `spd_unvec()` is the way
#' back and returns an exactly symmetric matrix.
#'
#' @param sigma Base point: a symmetric positive-definite matrix.
#' @param v A tangent vector at `sigma`, a matrix of the same size; only its
#'   symmetric part matters.
#' @param coords Coordinate vector of length \eqn{n(n+1)/2} for an
#'   \eqn{n \times n} `sigma`.
#' @return `spd_vec()`: a numeric vector of length \eqn{n(n+1)/2}.
#'   `spd_unvec()`: a symmetric \eqn{n \times n} matrix.
#' @section Errors: Malformed arguments raise an error of class
#'   `"velmora_argument_error"`; a `sigma` that is not positive definite
#'   raises "Failed to compute matrix square root of sigma" (class
#'   `"Rcpp::exception"`).
#' @examples
#' sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
#' v <- matrix(c(1, 2, 2, -1), 2)
#' coords <- spd_vec(sigma, v)
#' spd_unvec(sigma, coords)
#' @export
spd_vec <- function(sigma, v) {
  check_matrix_pair(sigma, "sigma", v, "v", sys.call())
  airm_vec_cpp(sigma, v)
}

#' @rdname spd_vec
#' @export
spd_unvec <- function(sigma, coords) {
  call <- sys.call()
  check_matrix(sigma, "sigma", call)
  check_coords(coords, "coords", nrow(sigma), call)
  airm_unvec_cpp(sigma, coords)
}

#' Coordinate vector of a symmetric matrix at the identity
#'
#' The lower triangle of `x`, diagonal included, stacked column by column,
#' with the off-diagonal entries multiplied by \eqn{\sqrt 2} so that the
#' Euclidean norm of the vector equals the Frobenius norm of the symmetric
#' matrix. For \eqn{n = 3} the order is \eqn{(x_{11}, \sqrt2 x_{21},
#' \sqrt2 x_{31}, x_{22}, \sqrt2 x_{32}, x_{33})}. The upper triangle is not
#' read.
#'
#' @param x A square numeric matrix, taken as symmetric.
#' @return A numeric vector of length \eqn{n(n+1)/2}.
#' @section Errors: A non-square or non-finite `x` raises an error of class
#'   `"velmora_argument_error"`.
#' @examples
#' vec_at_identity(matrix(c(1, 2, 2, 3), 2))
#' @export
vec_at_identity <- function(x) {
  check_matrix(x, "x", sys.call())
  vec_at_id_fast(x)
}

#' Remove the off-diagonal weight of a row-wise coordinate vector
#'
#' Divides every entry of `coords` by \eqn{\sqrt 2} except those at the
#' positions \eqn{k(k+1)/2}, \eqn{k = 1, \dots, n} (1-based): the diagonal
#' positions of a triangle stored row by row (equivalently, of the upper
#' triangle stored column by column). This is the layout of
#' `x[upper.tri(x, diag = TRUE)]`, not the layout of [vec_at_identity()];
#' the two agree only for \eqn{n \le 2}.
#'
#' @param coords A coordinate vector of length \eqn{n(n+1)/2}.
#' @param n The order of the matrix.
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
  n <- check_whole_number(n, "n", call, min = 0)
  check_coords(coords, "coords", n, call)
  scale_vector_for_unvec_cpp(coords, n)
}

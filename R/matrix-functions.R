#' Matrix logarithm of an SPD matrix
#'
#' \eqn{\log X = V \mathrm{diag}(\log \lambda) V^T}{log(X) = V diag(log(lambda))
#' V^T} from the symmetric eigendecomposition \eqn{X = V \mathrm{diag}(\lambda)
#' V^T}{X = V diag(lambda) V^T} of the lower triangle of `x`. No eigenvalue is
#' floored: a matrix with an eigenvalue \eqn{\le 0}{<= 0} is refused.
#'
#' @param x A symmetric positive-definite matrix.
#' @return The symmetric matrix logarithm (symmetric up to rounding).
#' @section Errors: Malformed `x`: class `"velmora_argument_error"`. An `x`
#'   that is not positive definite: "Matrix is not positive definite"
#'   (class `"Rcpp::exception"`).
#' @examples
#' logm_spd(diag(c(1, exp(1), exp(2))))
#' @export
logm_spd <- function(x) {
  check_matrix(x, "x", sys.call())
  safe_logm_cpp(x)
}

#' Frechet derivatives of the matrix exponential and logarithm
#'
#' `dexpm()` approximates \eqn{D\exp(X)[E] = \int_0^1 e^{(1-s)X} E e^{sX}
#' ds}{Dexp(X)[E] = integral_0^1 e^((1-s)X) E e^(sX) ds} and `dlogm()`
#' approximates \eqn{D\log(A)[E] = \int_0^1 M(s)^{-1} E M(s)^{-1}
#' ds}{Dlog(A)[E] = integral_0^1 M(s)^(-1) E M(s)^(-1) ds} with \eqn{M(s) =
#' (1-s)I + sA}{M(s) = (1-s) I + s A}, each by a quadrature on `nodes` equally
#' spaced nodes of \[0, 1\] (both ends included): the trapezoid rule with
#' Gregory's end corrections from six nodes on, the plain trapezoid rule below.
#' The sum is evaluated in the eigenbasis of `x` (of `a`), at the cost of one
#' eigendecomposition.
#'
#' The quadrature of the exponential's derivative is accurate to about
#' \eqn{10^{-6}}{10^(-6)} (relative) with 100 nodes when the eigenvalues of `x`
#' spread over 9; that of the logarithm degrades as the eigenvalues of `a` move
#' away from 1 (about \eqn{3 \times 10^{-5}}{3 x 10^(-5)} at 10, 6% at 100). The
#' log-Euclidean maps of [spd_log()] use the exact derivatives instead.
#'
#' @param x A symmetric matrix (only its lower triangle is read).
#' @param a A symmetric positive-definite matrix (only its lower triangle is
#'   read).
#' @param e The direction, a matrix of the same size; used as it is.
#' @param nodes Number of quadrature nodes, a whole number of at least 2.
#' @return A matrix of the size of `x` (of `a`).
#' @section Errors: Malformed arguments raise an error of class
#'   `"velmora_argument_error"`.
#' @examples
#' x <- matrix(c(1, 0.5, 0.5, 2), 2)
#' e <- matrix(c(0, 1, 1, 0), 2)
#' dexpm(x, e)
#' dlogm(x, e)
#' @export
dexpm <- function(x, e, nodes = 100L) {
  call <- sys.call()
  check_matrix_pair(x, "x", e, "e", call)
  nodes <- check_whole_number(nodes, "nodes", call, min = 2)
  dexp_cpp(x, e, nodes)
}

#' @rdname dexpm
#' @export
dlogm <- function(a, e, nodes = 100L) {
  call <- sys.call()
  check_matrix_pair(a, "a", e, "e", call)
  nodes <- check_whole_number(nodes, "nodes", call, min = 2)
  dlog_cpp(a, e, nodes)
}

#' Log-Cholesky isometries between a base point and the identity
#'
#' Carry a tangent vector between the tangent space at `sigma` and the one
#' at the identity, preserving the log-Cholesky metric. With \eqn{\Sigma =
#' L L^T}{Sigma = L L^T} and \eqn{X = L (L^{-1} V L^{-T})_{1/2}}{X = L (L^(-1) V
#' L^(-T))_(1/2)} (\eqn{A_{1/2}}{A_(1/2)} the strictly lower part of \eqn{A}{A}
#' plus half its diagonal), `isometry_to_identity()` returns \eqn{Y + Y^T}{Y +
#' Y^T} with \eqn{Y = \lfloor X \rfloor + D(L)^{-1} D(X)}{Y = floor(X) +
#' D(L)^(-1) D(X)}; `isometry_from_identity()` is its inverse.
#'
#' @param sigma Base point: a symmetric positive-definite matrix (only its
#'   lower triangle is read).
#' @param v A symmetric tangent vector of the same size.
#' @return A symmetric matrix of the size of `sigma`.
#' @section Errors: Malformed arguments: class `"velmora_argument_error"`; a
#'   `sigma` that is not positive definite: "Cholesky decomposition of sigma
#'   failed" (class `"Rcpp::exception"`).
#' @examples
#' sigma <- matrix(c(4, 1, 1, 2), 2)
#' v <- matrix(c(1, 0.5, 0.5, -1), 2)
#' u <- isometry_to_identity(sigma, v)
#' isometry_from_identity(sigma, u)
#' @export
isometry_to_identity <- function(sigma, v) {
  check_matrix_pair(sigma, "sigma", v, "v", sys.call())
  spd_isometry_to_identity_cpp(sigma, v)
}

#' @rdname isometry_to_identity
#' @export
isometry_from_identity <- function(sigma, v) {
  check_matrix_pair(sigma, "sigma", v, "v", sys.call())
  spd_isometry_from_identity_cpp(sigma, v)
}

#' Symmetric part and congruence
#'
#' `symm_part()` returns \eqn{(X + X^T)/2}{(X + X^T)/2}; a symmetric `x` comes
#' back unchanged. `congruence()` returns the product \eqn{A B A}{A B A},
#' evaluated as \eqn{(AB)A}{(AB)A}: for symmetric `a` and `b` it is symmetric up
#' to rounding.
#'
#' @param x,a,b Square numeric matrices (`a` and `b` of the same size).
#' @return A matrix of the same size.
#' @section Errors: Malformed arguments raise an error of class
#'   `"velmora_argument_error"`.
#' @examples
#' symm_part(matrix(1:4, 2))
#' congruence(diag(c(1, 2)), matrix(1, 2, 2))
#' @export
symm_part <- function(x) {
  check_matrix(x, "x", sys.call())
  symmpart_fast(x)
}

#' @rdname symm_part
#' @export
congruence <- function(a, b) {
  check_matrix_pair(a, "a", b, "b", sys.call())
  similarity_transform(a, b)
}

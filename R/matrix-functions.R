#' Matrix logarithm of an SPD matrix
#'
#' \eqn{\log X = V \mathrm{diag}(\log \lambda) V^T}{log(X) = V diag(log(lambda))
#' V^T} from the symmetric eigendecomposition \eqn{X = V \mathrm{diag}(\lambda)
#' V^T}{X = V diag(lambda) V^T} of `x`. No eigenvalue is floored: a matrix
#' that is not positive definite is refused.
#'
#' @param x A symmetric positive-definite matrix.
#' @return The symmetric matrix logarithm (symmetric up to rounding).
#' @section Errors: An `x` that is not a finite, square and symmetric
#'   numeric matrix raises an error of class `"velmora_argument_error"`; one
#'   that is not positive definite (its Cholesky factorisation fails or
#'   underflows), one of class `"velmora_numerical_error"`. Both name `x`.
#' @examples
#' logm_spd(diag(c(1, exp(1), exp(2))))
#' @export
logm_spd <- function(x) {
  call <- sys.call()
  x <- check_symmetric(x, "x", call)
  check_positive_definite(x, "x", call)
  out <- routine_result(safe_logm_cpp(x), "x", call)
  dimnames(out) <- dimnames(x)
  out
}

# The result of a registered routine, with its failures, and results that
# left the double range, raised as errors of class
# "velmora_numerical_error" naming the argument.
routine_result <- function(expr, arg, call) {
  out <- tryCatch(expr, error = function(e) {
    abort_failure(c(paste0("{arg}: ", conditionMessage(e)), "0", "-1"),
                  arg, list(NULL), call)
  })
  if (!all_finite_cpp(out)) {
    abort_failure(c(paste("the result for {arg} overflows: it has entries",
                          "beyond the double range"), "0", "-1"),
                  arg, list(NULL), call)
  }
  out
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
#' @param x A symmetric matrix.
#' @param a A symmetric positive-definite matrix.
#' @param e The direction, a matrix of the same size; used as it is.
#' @param nodes Number of quadrature nodes, a whole number from 2 to 100000
#'   (beyond, the rule is exact to rounding).
#' @return A matrix of the size of `x` (of `a`). Where the nodes of `x` would
#'   overflow, `dexpm()` integrates for \eqn{x - cI}{x - c I}, with \eqn{c}{c}
#'   the largest eigenvalue, and multiplies by \eqn{e^c}{e^c}. For an `a` at
#'   the edge of the
#'   double range, whose nodes would overflow, `dlogm()` integrates for
#'   \eqn{2^k a}{2^k a} and divides by \eqn{2^k}{2^k} (exactly, since
#'   \eqn{D\log(ca)[E] = D\log(a)[E]/c}{Dlog(c a)[E] = Dlog(a)[E] / c}).
#' @section Errors: Malformed arguments (`x` or `a` not symmetric) raise an
#'   error of class `"velmora_argument_error"`; an `a` that is not positive
#'   definite, and a derivative that overflows the double range, one of class
#'   `"velmora_numerical_error"`.
#' @examples
#' x <- matrix(c(1, 0.5, 0.5, 2), 2)
#' e <- matrix(c(0, 1, 1, 0), 2)
#' dexpm(x, e)
#' dlogm(x, e)
#' @export
dexpm <- function(x, e, nodes = 100L) {
  call <- sys.call()
  x <- check_symmetric(x, "x", call)
  check_matrix(e, "e", call)
  check_same_size(e, "e", x, "x", call)
  e <- as_double(e)
  nodes <- check_nodes(nodes, call)
  out <- dexp_cpp(x, e, nodes)
  if (!all_finite_cpp(out)) {
    # D exp(x - cI)[E] = exp(-c) D exp(x)[E], node by node: with c the largest
    # eigenvalue no node overflows, and the factor exp(c), applied in two
    # halves, overflows only where the derivative itself does.
    shift <- eigen(x, symmetric = TRUE, only.values = TRUE)$values[[1L]]
    half <- exp(shift / 2)
    out <- dexp_cpp(x - diag(shift, nrow(x)), e, nodes) * half * half
  }
  routine_result(out, "x", call)
}

#' @rdname dexpm
#' @export
dlogm <- function(a, e, nodes = 100L) {
  call <- sys.call()
  a <- check_symmetric(a, "a", call)
  check_positive_definite(a, "a", call)
  check_matrix(e, "e", call)
  check_same_size(e, "e", a, "a", call)
  e <- as_double(e)
  nodes <- check_nodes(nodes, call)
  out <- dlog_cpp(a, e, nodes)
  if (!all_finite_cpp(out)) {
    # D log(c a)[E] = D log(a)[E] / c: a matrix at the edge of the double
    # range, whose quadrature's nodes overflow, is scaled into the middle of
    # it by a power of two (exactly).
    k <- -round(mean(log2(range(diag(a)))))
    out <- dlog_cpp(a * 2^k, e, nodes) * 2^k
  }
  routine_result(out, "a", call)
}

# Beyond this many nodes the quadrature is exact to rounding, and a call
# would run for minutes without a way to interrupt it.
max_nodes <- 1e5

check_nodes <- function(nodes, call) {
  check_whole_number(nodes, "nodes", call, min = 2, max = max_nodes)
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
#' @param sigma Base point: a symmetric positive-definite matrix.
#' @param v A symmetric tangent vector of the same size.
#' @return A symmetric matrix of the size of `sigma`, with its names.
#' @section Errors: Malformed arguments (not finite, square and symmetric):
#'   class `"velmora_argument_error"`; a `sigma` that is not positive
#'   definite: class `"velmora_numerical_error"`.
#' @examples
#' sigma <- matrix(c(4, 1, 1, 2), 2)
#' v <- matrix(c(1, 0.5, 0.5, -1), 2)
#' u <- isometry_to_identity(sigma, v)
#' isometry_from_identity(sigma, u)
#' @export
isometry_to_identity <- function(sigma, v) {
  isometry(spd_isometry_to_identity_cpp, sigma, v, sys.call())
}

#' @rdname isometry_to_identity
#' @export
isometry_from_identity <- function(sigma, v) {
  isometry(spd_isometry_from_identity_cpp, sigma, v, sys.call())
}

isometry <- function(routine, sigma, v, call) {
  sigma <- check_symmetric(sigma, "sigma", call)
  v <- check_symmetric(v, "v", call)
  check_same_size(v, "v", sigma, "sigma", call)
  check_positive_definite(sigma, "sigma", call)
  out <- routine_result(routine(sigma, v), "sigma", call)
  dimnames(out) <- dimnames(sigma)
  out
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
#'   `"velmora_argument_error"`; a product that overflows the double range,
#'   one of class `"velmora_numerical_error"`.
#' @examples
#' symm_part(matrix(1:4, 2))
#' congruence(diag(c(1, 2)), matrix(1, 2, 2))
#' @export
symm_part <- function(x) {
  check_matrix(x, "x", sys.call())
  out <- symmpart_fast(x)
  # (x_ij + x_ji) / 2 overflows for entries beyond half the largest double;
  # halving first gives the same bits everywhere else.
  if (!all_finite_cpp(out)) out <- symmetric_part_cpp(as_double(x))
  out
}

#' @rdname symm_part
#' @export
congruence <- function(a, b) {
  call <- sys.call()
  check_matrix_pair(a, "a", b, "b", call)
  routine_result(similarity_transform(a, b), "a", call)
}

# Returns the result of an operation of the geometry core, or raises its
# failure naming the argument at fault. args and values are promises, built
# only for a failure.
run_core <- function(out, args, values, call) {
  if (is.character(out)) abort_failure(out, args, values, call)
  out
}

# An operation of the core on one matrix, or a set, at the base point sigma:
# the arguments checked (x holds points, or tangent vectors when points is
# FALSE), the core called through `entry` (a registered routine taking
# metric, sigma, x, threads and progress), its failure raised naming `arg`.
at_base_point <- function(entry, metric, sigma, x, arg, threads, call,
                          points = TRUE) {
  m <- metric_index(metric, call)
  sigma <- check_base(sigma, call)
  x <- check_operand(x, arg, call, nrow(sigma), "sigma", symmetric = points)
  # (entry), not entry: Rcpp::compileAttributes() would register a bare
  # symbol here as a routine of its own.
  out <- .Call((entry), m, sigma, x, check_threads(threads, call),
               progress_for(x))
  run_core(out, c("sigma", arg), list(sigma, x), call)
}

# Matrices computed at sigma from the matrices of x, named: rows and columns
# after sigma (else after x), slices after the matrices of x.
name_matrices <- function(out, sigma, x) {
  names <- dimnames(sigma) %||% first_dimnames(x)
  if (is.matrix(out)) {
    dimnames(out) <- names
    return(out)
  }
  labels <- operand_labels(x)
  if (!is.null(names) || !is.null(labels)) {
    dimnames(out) <- c(names %||% list(NULL, NULL), list(labels))
  }
  out
}

#' Riemannian logarithm and exponential maps on SPD matrices
#'
#' `spd_log()` maps an SPD matrix `lambda` to the tangent vector at the base
#' point `sigma` that points to it; `spd_exp()` maps a symmetric tangent
#' vector `v` at `sigma` back to an SPD matrix. For every metric,
#' `spd_exp(sigma, spd_log(sigma, lambda))` returns `lambda` up to rounding.
#'
#' With \eqn{\Sigma}{Sigma} = `sigma`, \eqn{\Lambda}{Lambda} = `lambda` and
#' \eqn{V}{V} = `v`:
#'
#' \describe{
#'   \item{`"affine_invariant"`}{
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = \Sigma^{1/2}
#'       \log(\Sigma^{-1/2} \Lambda \Sigma^{-1/2})
#'     \Sigma^{1/2}}{Log_Sigma(Lambda) = Sigma^(1/2) log(Sigma^(-1/2) Lambda
#'       Sigma^(-1/2)) Sigma^(1/2)} and \eqn{\mathrm{Exp}_\Sigma(V) =
#'       \Sigma^{1/2} \exp(\Sigma^{-1/2} V \Sigma^{-1/2})
#'       \Sigma^{1/2}}{Exp_Sigma(V) = Sigma^(1/2) exp(Sigma^(-1/2) V
#'       Sigma^(-1/2)) Sigma^(1/2)}.}
#'   \item{`"log_euclidean"`}{
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = D\exp(\log\Sigma)[\log\Lambda -
#'     \log\Sigma]}{Log_Sigma(Lambda) = Dexp(log(Sigma))[log(Lambda) -
#'     log(Sigma)]} and \eqn{\mathrm{Exp}_\Sigma(V) = \exp(\log\Sigma +
#'     D\log(\Sigma)[V])}{Exp_Sigma(V) = exp(log(Sigma) + Dlog(Sigma)[V])}, with
#'     the exact Frechet derivatives.}
#'   \item{`"bures_wasserstein"`}{
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = T - I}{Log_Sigma(Lambda) = T - I}
#'     with \eqn{T = \Sigma^{-1/2} (\Sigma^{1/2} \Lambda \Sigma^{1/2})^{1/2}
#'     \Sigma^{-1/2}}{T = Sigma^(-1/2) (Sigma^(1/2) Lambda Sigma^(1/2))^(1/2)
#'     Sigma^(-1/2)}, the SPD solution of \eqn{T \Sigma T = \Lambda}{T Sigma T =
#'     Lambda}, and \eqn{\mathrm{Exp}_\Sigma(V) = (I + V) \Sigma (I +
#'     V)}{Exp_Sigma(V) = (I + V) Sigma (I + V)}.}
#'   \item{`"log_cholesky"`}{
#'     with Cholesky factors \eqn{\Sigma = L L^T}{Sigma = L L^T} and
#'     \eqn{\Lambda = K K^T}{Lambda = K K^T},
#'     \eqn{\mathrm{Log}_\Sigma(\Lambda) = L X^T + X L^T}{Log_Sigma(Lambda) = L
#'     X^T + X L^T} where \eqn{X = \lfloor K \rfloor - \lfloor L \rfloor + D(L)
#'     \log(D(L)^{-1} D(K))}{X = floor(K) - floor(L) + D(L) log(D(L)^(-1) D(K))}
#'     (\eqn{\lfloor\cdot\rfloor}{floor(.)} the strictly lower part, \eqn{D}{D}
#'     the diagonal part); `spd_exp()` is its inverse.}
#' }
#'
#' Only the lower triangle of `sigma` and `lambda` is read (they are taken
#' as the symmetric matrices built from it); only the symmetric part of `v`
#' matters.
#'
#' The affine-invariant maps whiten with the Cholesky factor \eqn{L}{L} of
#' \eqn{\Sigma}{Sigma} rather than its square root (any factor \eqn{\Sigma = G
#' G^T}{Sigma = G G^T} gives the same maps), and the logarithm takes the
#' eigenvalues of \eqn{L^{-1} \Lambda L^{-T}}{L^(-1) Lambda L^(-T)} from the
#' singular values of \eqn{L^{-1} K}{L^(-1) K} (\eqn{\Lambda = K K^T}{Lambda = K
#' K^T}) when they spread too far to keep their digits otherwise: every pair of
#' matrices that [chol()] accepts has a finite logarithm. The log-Euclidean maps
#' use the exact Frechet derivatives; the Bures-Wasserstein logarithm comes
#' from the Cholesky factors of both matrices, or for nearby matrices from
#' their difference (see Accuracy).
#'
#' @param sigma Base point: a symmetric positive-definite matrix.
#' @param lambda A symmetric positive-definite matrix of the same size, or
#'   several as an `n x n x N` array or a list of matrices.
#' @param v A tangent vector at `sigma`: a symmetric matrix of the same size,
#'   or several as an array or list.
#' @param metric The Riemannian metric, one of `"affine_invariant"` (the
#'   default), `"log_euclidean"`, `"bures_wasserstein"` and
#'   `"log_cholesky"`; a unique prefix will do.
#' @param threads Number of threads for sets of matrices; by default
#'   `getOption("velmora.threads")`, and when that is unset every core this
#'   process may run on (its affinity mask, on Linux). Results do not depend
#'   on it.
#' @return A matrix of the size of `sigma`: the tangent vector (`spd_log()`)
#'   or the point on the manifold (`spd_exp()`); for several matrices in
#'   `lambda` or `v`, an `n x n x N` array. Rows and columns are named after
#'   `sigma` (else after `lambda` or `v`), slices after the matrices of a
#'   set.
#' @section Accuracy: The Bures-Wasserstein logarithm \eqn{V = T - I}{V = T -
#'   I} (\eqn{T \Sigma T = \Lambda}{T Sigma T = Lambda}) is computed, per
#'   pair, by whichever of two forms has the smaller error bound: for far
#'   pairs \eqn{T = G S G^T}{T = G S G^T}, \eqn{G = L_\Sigma^{-T} Q}{G =
#'   L_Sigma^(-T) Q}, from the singular value decomposition \eqn{L_\Lambda^T
#'   L_\Sigma = P S Q^T}{L_Lambda^T L_Sigma = P S Q^T} of the Cholesky
#'   factors, with no square root of a computed eigenvalue; for nearby pairs
#'   a fixed point in \eqn{\Sigma}{Sigma}'s eigenbasis that takes
#'   \eqn{\Lambda - \Sigma}{Lambda - Sigma} as it is. Against a 256-bit
#'   reference (random pairs of order 3 to 5, condition
#'   \eqn{\kappa}{kappa}) its relative error stays within \eqn{20
#'   \max(10^{-12}, 10^{-17}\kappa)}{20 max(1e-12, 1e-17 kappa)}: 1.5e-9 at
#'   \eqn{\kappa = 10^8}{kappa = 1e8}, 4e-5 (far) and 1.6e-4 (nearby,
#'   \eqn{\Lambda = \Sigma + 10^{-10}E}{Lambda = Sigma + 1e-10 E}) at 1e12.
#'   The log-Cholesky logarithm of a nearby matrix is taken from the
#'   difference \eqn{\Lambda - \Sigma}{Lambda - Sigma} (see [spd_dist()]),
#'   to about 5e-9 at \eqn{\kappa = 10^8}{kappa = 1e8} and 3e-5 at 1e12
#'   (where the difference of two computed factors kept no digit). The
#'   log-Euclidean logarithm of a nearby matrix is \eqn{D\exp(\log\Sigma)}{D exp(log
#'   Sigma)} applied to the second-order expansion of \eqn{\log\Lambda -
#'   \log\Sigma}{log(Lambda) - log(Sigma)} in \eqn{\Lambda - \Sigma}{Lambda
#'   - Sigma} that the distance uses, where its error bound is the smaller
#'   (1e-15 on a commuting pair of condition 8e6, against 0.16 by
#'   subtracting the logarithms; 2e-7 on one of condition 2.7e11 whose
#'   difference lies below the rounding of its largest eigenvalue, against
#'   0.35). Every matrix that [chol()] accepts has a logarithm under every
#'   metric.
#' @section Errors: Arguments that are not finite numeric matrices of the
#'   same square size, and points (`sigma`, `lambda`) that are not symmetric
#'   (see [velmora-package]), raise an error of class
#'   `"velmora_argument_error"`.
#'   A `sigma` or `lambda` that is not positive definite, or whose Cholesky
#'   factorisation underflows, an exponential that would overflow or
#'   underflow the double range, and a Bures-Wasserstein exponential
#'   \eqn{(I + V)\Sigma(I + V)}{(I + V) Sigma (I + V)} that is not positive
#'   definite (where \eqn{I + V}{I + V} is singular), raise an error of class
#'   `"velmora_numerical_error"` whose message names the argument (and, in
#'   a set of matrices, its index). Both classes inherit from
#'   `"velmora_error"`.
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
                                              "log_cholesky"),
                    threads = NULL) {
  .Call(`_velmora_quick_pair_cpp`, 0L, metric, sigma, lambda, threads) %||%
    name_matrices(
      at_base_point(`_velmora_geometry_log_cpp`, metric, sigma, lambda,
                    "lambda", threads, sys.call()),
      sigma, lambda)
}

#' @rdname spd_log
#' @export
spd_exp <- function(sigma, v, metric = c("affine_invariant", "log_euclidean",
                                         "bures_wasserstein", "log_cholesky"),
                    threads = NULL) {
  .Call(`_velmora_quick_pair_cpp`, 1L, metric, sigma, v, threads) %||%
    name_matrices(
      at_base_point(`_velmora_geometry_exp_cpp`, metric, sigma, v, "v",
                    threads, sys.call(), points = FALSE),
      sigma, v)
}

#' Points along the geodesic between two SPD matrices
#'
#' The geodesic from `sigma` (at `t = 0`) to `lambda` (at `t = 1`) under the
#' chosen metric, \eqn{\gamma(t) = \mathrm{Exp}_\Sigma(t\,
#' \mathrm{Log}_\Sigma(\Lambda))}{gamma(t) = Exp_Sigma(t Log_Sigma(Lambda))}.
#' Values of `t` outside \[0, 1\] extend the geodesic beyond its end points.
#' The Bures-Wasserstein geodesic \eqn{(I + tV)\Sigma(I + tV)}{(I + t V) Sigma
#' (I + t V)} leaves the SPD matrices where \eqn{I + tV}{I + t V} is singular:
#' a `t` there raises an error of class `"velmora_numerical_error"` naming it.
#'
#' With a set of matrices in `lambda`, the geodesics from `sigma` to each
#' of them (whose logarithms are computed in one pass).
#'
#' @inheritParams spd_log
#' @param t Numeric vector of positions along the geodesic.
#' @return For one matrix `lambda`, an array of dimension
#'   `c(n, n, length(t))`: slice `k` is the point at `t[k]`. For a set of
#'   \eqn{N}{N} matrices, an array of dimension `c(n, n, length(t), N)`:
#'   `out[, , k, i]` is the point at `t[k]` on the geodesic to the `i`-th
#'   matrix. Rows and columns are named after `sigma` (else `lambda`).
#' @section Errors: As for [spd_log()]; `t` must be a finite numeric vector.
#' @examples
#' sigma <- diag(2)
#' lambda <- matrix(c(4, 1, 1, 2), 2)
#' path <- spd_geodesic(sigma, lambda, t = c(0, 0.5, 1))
#' path[, , 2] # the midpoint
#' # midpoints to several matrices at once
#' ends <- list(lambda, diag(c(2, 3)))
#' spd_geodesic(sigma, ends, t = 0.5)[, , 1, 2]
#' @export
spd_geodesic <- function(sigma, lambda, t,
                         metric = c("affine_invariant", "log_euclidean",
                                    "bures_wasserstein", "log_cholesky"),
                         threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  sigma <- check_base(sigma, call)
  lambda <- check_operand(lambda, "lambda", call, nrow(sigma), "sigma")
  check_numeric_vector(t, "t", call)
  threads <- check_threads(threads, call)
  set <- as_set(lambda)
  directions <- run_core(
    .Call(`_velmora_geometry_log_cpp`, m, sigma, set, threads, progress_for(set)),
    c("sigma", "lambda"), list(sigma, set), call)
  n <- nrow(sigma)
  count <- operand_size(set)
  # Slice (k, i) of the steps is t[k] times the direction to lambda i.
  steps <- directions[, , rep(seq_len(count), each = length(t)), drop = FALSE] *
    rep(rep(as.double(t), times = count), each = n * n)
  out <- run_core(
    .Call(`_velmora_geometry_exp_cpp`, m, sigma, steps, threads,
          progress_for(steps)),
    c("sigma", "t"), list(sigma, t), call)
  names <- dimnames(sigma) %||% first_dimnames(lambda) %||% list(NULL, NULL)
  if (is.matrix(lambda)) {
    dim(out) <- c(n, n, length(t))
    if (!all(vapply(names, is.null, logical(1)))) {
      dimnames(out) <- c(names, list(NULL))
    }
    return(out)
  }
  dim(out) <- c(n, n, length(t), count)
  labels <- operand_labels(lambda)
  if (!all(vapply(c(names, list(labels)), is.null, logical(1)))) {
    dimnames(out) <- c(names, list(NULL, labels))
  }
  out
}

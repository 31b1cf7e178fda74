#' Frechet means and geometric medians of SPD matrices
#'
#' `spd_mean()` computes the weighted Frechet mean, the minimiser of
#' \eqn{\sum_i w_i d^2(M, X_i)}{sum_i w_i d^2(M, X_i)}; `spd_median()` the
#' weighted geometric median, the minimiser of \eqn{\sum_i w_i d(M, X_i)}{sum_i
#' w_i d(M, X_i)}, which resists outliers. Both take the whole set into compiled
#' code at once: each matrix's factorisation is computed where the algorithm
#' allows, and the per-matrix work runs on several threads.
#'
#' Means, per metric:
#' \describe{
#'   \item{`"log_euclidean"`}{\eqn{\exp(\sum_i w_i \log X_i)}{exp(sum_i w_i
#'     log(X_i))}, in one pass (Arsigny et al. 2007).}
#'   \item{`"log_cholesky"`}{\eqn{\bar L \bar L^T}{Lbar Lbar^T} with \eqn{\bar
#'     L = \sum_i w_i \lfloor L_i\rfloor + \exp(\sum_i w_i \log D(L_i))}{Lbar =
#'     sum_i w_i floor(L_i) + exp(sum_i w_i log(D(L_i)))}, in one pass (Lin
#'     2019).}
#'   \item{`"affine_invariant"`}{the Karcher mean by a damped Riemannian
#'     Newton method started at the log-Euclidean mean: in the frame whitened
#'     by the iterate \eqn{M = G G^T}{M = G G^T}, the gradient is \eqn{-g}{-g},
#'     \eqn{g = \sum_i w_i \log(G^{-1} X_i G^{-T})}{g = sum_i w_i log(G^(-1) X_i
#'     G^(-T))}, and the Hessian has the closed-form factors
#'     \eqn{(\delta/2)\coth(\delta/2)}{(delta/2) coth(delta/2)} in each whitened
#'     matrix's eigenbasis; the Newton equation is solved by conjugate gradients
#'     and the step halved until the Frechet function decreases. Unlike the
#'     plain fixed point \eqn{M \leftarrow M^{1/2} \exp(g) M^{1/2}}{M <- M^(1/2)
#'     exp(g) M^(1/2)}, which overshoots on widely spread data, it converges in
#'     a handful of iterations. It stops when \eqn{\|g\|_F \le}{|g| <=} `tol` (a
#'     scale-invariant rule), or, for very ill-conditioned sets, when
#'     \eqn{\|g\|_F}{|g|} is within its own rounding error, no fraction of
#'     the Newton step lowers it or the Frechet function, or, below the
#'     rounding of the iterate \eqn{M} itself (about eps times its condition
#'     number), it no longer halves within three iterations (nearly equal
#'     matrices of condition 1e12 leave a gradient of 1e-7 to 1e-4 that no
#'     representable step removes); the attribute `gradient_norm` tells how
#'     far it got. A set of copies of one matrix is its own mean. Each iterate
#'     costs one eigendecomposition per matrix, which the solve of the Newton
#'     equation reuses; the last Newton step is taken without evaluating the
#'     gradient after it once the quadratic convergence measured on the
#'     previous step bounds that gradient by `tol`, and the bound is then the
#'     reported `gradient_norm`.}
#'   \item{`"bures_wasserstein"`}{the solution of \eqn{\bar T = I}{Tbar = I},
#'     \eqn{\bar T = \sum_i w_i T_i}{Tbar = sum_i w_i T_i} with \eqn{T_i}{T_i}
#'     the optimal map from \eqn{M}{M} to \eqn{X_i}{X_i}, started at
#'     \eqn{(\sum_i w_i X_i^{1/2})^2}{(sum_i w_i X_i^(1/2))^2}: each step is
#'     Newton's where it lowers both the gradient and the Frechet function
#'     enough, the fixed point \eqn{M \leftarrow \bar T M \bar T}{M <- Tbar
#'     M Tbar} (Alvarez-Esteban et al. 2016) otherwise. The iterate is held
#'     by its Cholesky factor \eqn{M = L L^T}{M = L L^T}, in whose frame the
#'     equation reads \eqn{L^T L = \sum_i w_i H_i}{L^T L = sum_i w_i H_i}
#'     with \eqn{H_i}{H_i} the symmetric polar factor of \eqn{A_i^T L}{A_i^T
#'     L} (\eqn{X_i = A_i A_i^T}{X_i = A_i A_i^T}), a sum of products of the
#'     data exact to a few units of rounding at any condition. It stops when
#'     the gradient's norm in \eqn{M}{M}'s metric, relative to the spread
#'     \eqn{(\sum_i w_i d^2(M, X_i))^{1/2}}{(sum_i w_i d^2(M, X_i))^(1/2)}, is
#'     at most `tol` (a scale-invariant rule; this is the reported
#'     `gradient_norm`), or, for very ill-conditioned sets, where that
#'     gradient carries the rounding error of the equation times the
#'     condition of \eqn{L}{L}, when the equation's relative residual
#'     \eqn{\|\sum_i w_i H_i - L^T L\|_F / \|L^T L\|_F}{|sum_i w_i H_i - L^T
#'     L|_F / |L^T L|_F} has reached its rounding floor. The Newton equation
#'     is solved by conjugate gradients, or directly once the problem is
#'     ill-conditioned.}
#' }
#'
#' The median is Weiszfeld's iteration (on the manifold for the
#' affine-invariant and Bures-Wasserstein metrics, Fletcher et al. 2009,
#' started at the mean; on the isometric coordinates of the flat
#' log-Euclidean and log-Cholesky metrics), with the modification of Vardi
#' and Zhang (2000) for iterates that land on a data point. The
#' affine-invariant median starts at the log-Euclidean mean and tries a
#' Newton step on \eqn{\sum_i w_i d(M, X_i)}{sum_i w_i d(M, X_i)} before each
#' Weiszfeld step, which it replaces wherever it decreases that sum or the
#' criterion below: near the median it converges quadratically. It stops when the
#' optimality condition holds to `tol`: \eqn{\max(0, r - \eta) \le}{max(0, r
#' - eta) <=} `tol`, where \eqn{r}{r} is the norm of \eqn{\sum_i w_i u_i}{sum_i
#' w_i u_i} over the unit vectors \eqn{u_i}{u_i} pointing from the iterate to
#' the data points away from it and \eqn{\eta}{eta} the weight of those at it. A
#' data point is the median when the others pull on it with at most its own
#' weight, and is then returned exactly. Under the affine-invariant metric the
#' unit vectors carry the rounding of the iterate (about eps times its
#' condition number, divided by each distance): for nearly equal matrices,
#' whose distances are close to that rounding, \eqn{r}{r} has a floor far
#' above `tol`, and the median also stops once \eqn{r}{r} is below that floor
#' and no longer halves within three iterations, with `converged` true and
#' `gradient_norm` telling where it stalled.
#'
#' @param x An `n x n x N` array or a list of \eqn{N \ge 1}{N >= 1} SPD matrices
#'   (a single matrix is a set of one).
#' @param weights `NULL` for equal weights, or \eqn{N}{N} non-negative finite
#'   weights, not all zero; they are normalised to sum to one.
#' @param tol Convergence tolerance, a positive number (see Details).
#' @param max_iter Maximum number of iterations, a whole number of at least 1.
#' @inheritParams spd_log
#' @return The mean or median, an exactly symmetric \eqn{n \times n}{n x n}
#'   matrix (with the row and column names of the first matrix of `x`), with
#'   attributes `iterations` (0 for the closed forms), `converged` and, for
#'   the iterative methods, `gradient_norm`: the final value of the stopping
#'   criterion. When `max_iter` is reached first, a warning of class
#'   `"velmora_convergence_warning"` says so. One matrix, or \eqn{N}{N}
#'   identical ones, give that matrix exactly.
#' @section Errors: Malformed arguments raise an error of class
#'   `"velmora_argument_error"` naming the argument; a matrix of `x` that is
#'   not positive definite raises one of class `"velmora_numerical_error"`
#'   naming its index.
#' @references
#' Arsigny V, Fillard P, Pennec X, Ayache N (2007). Geometric means in a novel
#' vector space structure on symmetric positive-definite matrices. *SIAM
#' Journal on Matrix Analysis and Applications*, 29(1), 328-347.
#'
#' Lin Z (2019). Riemannian geometry of symmetric positive definite matrices
#' via Cholesky decomposition. *SIAM Journal on Matrix Analysis and
#' Applications*, 40(4), 1353-1370.
#'
#' Absil P-A, Mahony R, Sepulchre R (2008). *Optimization Algorithms on
#' Matrix Manifolds*. Princeton University Press.
#'
#' Alvarez-Esteban PC, del Barrio E, Cuesta-Albertos JA, Matran C (2016). A
#' fixed-point approach to barycenters in Wasserstein space. *Journal of
#' Mathematical Analysis and Applications*, 441(2), 744-762.
#'
#' Fletcher PT, Venkatasubramanian S, Joshi S (2009). The geometric median on
#' Riemannian manifolds with application to robust atlas estimation.
#' *NeuroImage*, 45(1), S143-S152.
#'
#' Vardi Y, Zhang C-H (2000). The multivariate L1-median and associated data
#' depth. *Proceedings of the National Academy of Sciences*, 97(4),
#' 1423-1426.
#' @examples
#' set.seed(1)
#' x <- replicate(20, crossprod(matrix(rnorm(40), 10, 4)) / 10)
#' m <- spd_mean(x)
#' attributes(m)[c("iterations", "converged", "gradient_norm")]
#' spd_mean(x, metric = "log_euclidean")
#' spd_median(x, metric = "bures_wasserstein")
#' # weights: the two-point mean is the geodesic point
#' spd_mean(x[, , 1:2], weights = c(0.7, 0.3))
#' @export
spd_mean <- function(x, metric = c("affine_invariant", "log_euclidean",
                                   "bures_wasserstein", "log_cholesky"),
                     weights = NULL, tol = 1e-12, max_iter = 100,
                     threads = NULL) {
  summarise_set(x, metric, weights, tol, max_iter, threads, median = FALSE,
                call = sys.call())
}

#' @rdname spd_mean
#' @export
spd_median <- function(x, metric = c("affine_invariant", "log_euclidean",
                                     "bures_wasserstein", "log_cholesky"),
                       weights = NULL, tol = 1e-10, max_iter = 200,
                       threads = NULL) {
  summarise_set(x, metric, weights, tol, max_iter, threads, median = TRUE,
                call = sys.call())
}

summarise_set <- function(x, metric, weights, tol, max_iter, threads, median,
                          call) {
  m <- metric_index(metric, call)
  x <- check_operand(x, "x", call)
  count <- operand_size(x)
  if (count < 1L) {
    abort_argument("`x` must hold at least one matrix.", call)
  }
  weights <- check_weights(weights, count, call)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0) {
    abort_argument("`tol` must be a single positive number.", call)
  }
  max_iter <- check_whole_number(max_iter, "max_iter", call, min = 1)
  work <- count * decomposition_work(operand_order(x))
  progress <- iteration_progress(work, max_iter)
  out <- .Call(`_velmora_geometry_summary_cpp`, m, x, weights, median,
               as.double(tol), max_iter, check_threads(threads, call), progress)
  finish_progress(progress)
  out <- run_core(out, "x", list(x), call)
  if (is.na(attr(out, "gradient_norm"))) attr(out, "gradient_norm") <- NULL
  dimnames(out) <- first_dimnames(x)
  if (!attr(out, "converged")) warn_convergence(out, median, max_iter, tol, call)
  out
}

# For a large set, a callback that reports each iteration through progressr
# (one step per iteration, the rest when the iteration ends: see
# finish_progress()); NULL otherwise.
iteration_progress <- function(work, max_iter, envir = parent.frame()) {
  if (work < block_threshold() / 10 || !isNamespaceLoaded("progressr")) {
    return(NULL)
  }
  steps <- min(as.double(max_iter), 1e6) + 1
  p <- progressr::progressor(steps = steps, envir = envir)
  done <- 0
  report <- function(iteration, criterion) {
    step <- if (done < steps - 1) 1 else 0
    done <<- done + step
    p(message = sprintf("iteration %d: %.3g", iteration, criterion),
      amount = step)
  }
  attr(report, "finish") <- function() p(amount = steps - done)
  report
}

# Completes a progress bar of iteration_progress() when the iteration has
# stopped short of max_iter.
finish_progress <- function(progress) {
  if (!is.null(progress)) attr(progress, "finish")()
  invisible()
}

# Non-negative finite weights, not all zero, normalised to sum to one. They
# are scaled by their largest first, so that their sum cannot overflow.
check_weights <- function(weights, count, call) {
  if (is.null(weights)) return(rep(1 / count, count))
  check_numeric_vector(weights, "weights", call)
  if (length(weights) != count) {
    abort_argument(sprintf("`weights` must have one entry per matrix (%d), not %d.",
                           count, length(weights)), call)
  }
  if (any(weights < 0)) {
    abort_argument("`weights` must not be negative.", call)
  }
  largest <- max(weights)
  if (largest <= 0) abort_argument("`weights` must not all be zero.", call)
  weights <- as.double(weights) / largest
  weights / sum(weights)
}

# The row and column names of the first matrix of a set, or NULL.
first_dimnames <- function(x) {
  if (is.matrix(x)) return(dimnames(x))
  if (is.list(x)) return(if (length(x) > 0L) dimnames(x[[1L]]))
  names <- dimnames(x)[1:2]
  if (is.null(names[[1L]]) && is.null(names[[2L]])) NULL else names
}

warn_convergence <- function(out, median, max_iter, tol, call) {
  what <- if (median) "median" else "mean"
  message <- sprintf(paste(
    "The %s did not converge in %d iterations: the stopping criterion is",
    "%.3g, above `tol` = %.3g."), what, max_iter, attr(out, "gradient_norm"), tol)
  warning(structure(
    class = c("velmora_convergence_warning", "warning", "condition"),
    list(message = message, call = call)
  ))
}

#' Riemannian distances between SPD matrices
#'
#' The geodesic distance under the chosen metric between two SPD matrices,
#' between every matrix of a set and one matrix, between two sets, or
#' between all pairs of one set (as a `"dist"` object, ready for
#' [stats::hclust()] and [stats::cmdscale()]).
#'
#' With \eqn{\Sigma}{Sigma} = `x` and \eqn{\Lambda}{Lambda} = `y`:
#' \describe{
#'   \item{`"affine_invariant"`}{\eqn{\sqrt{\sum_i \log^2 \mu_i}}{sqrt(sum_i
#'     log(mu_i)^2)} over the generalised eigenvalues \eqn{\mu}{mu} of
#'     \eqn{(\Lambda, \Sigma)}{(Lambda, Sigma)}. They come from the two Cholesky
#'     factors, \eqn{\mu = \mathrm{eig}(M M^T)}{mu = eig(M M^T)} with \eqn{M =
#'     L_\Sigma^{-1} L_\Lambda}{M = L_Sigma^(-1) L_Lambda}, and, where the
#'     \eqn{\mu}{mu} spread too far for that to keep their digits, from the
#'     squared singular values of \eqn{M}{M}. No square root of
#'     \eqn{\Sigma}{Sigma} and no absolute threshold is involved:
#'     \eqn{d(c\Sigma, c\Lambda) = d(\Sigma, \Lambda)}{d(c Sigma, c Lambda) =
#'     d(Sigma, Lambda)} for every \eqn{c > 0}{c > 0}.}
#'   \item{`"log_euclidean"`}{\eqn{\|\log\Sigma -
#'     \log\Lambda\|_F}{||log(Sigma) - log(Lambda)||_F}.}
#'   \item{`"bures_wasserstein"`}{\eqn{\sqrt{\mathrm{tr}(V \Sigma V)}}{sqrt(tr(V
#'     Sigma V))} with \eqn{V = T - I}{V = T - I} the logarithm map, which is
#'     also \eqn{\min_U \|L_\Sigma U - L_\Lambda\|_F}{min_U ||L_Sigma U -
#'     L_Lambda||_F} over orthogonal \eqn{U}{U} for the Cholesky factors: the
#'     residual of the Procrustes problem for far pairs, and, for nearby ones,
#'     a fixed point for \eqn{C^{1/2} - \Sigma}{C^(1/2) - Sigma} (\eqn{C =
#'     \Sigma^{1/2}\Lambda\Sigma^{1/2}}{C = Sigma^(1/2) Lambda Sigma^(1/2)})
#'     that takes \eqn{\Lambda - \Sigma}{Lambda - Sigma} as it is. Unlike the
#'     trace form \eqn{\mathrm{tr}\,\Sigma + \mathrm{tr}\,\Lambda -
#'     2\,\mathrm{tr}\,C^{1/2}}{tr(Sigma) + tr(Lambda) - 2 tr(C^(1/2))}, both
#'     keep their digits, and \eqn{d(\Sigma, \Sigma) = 0}{d(Sigma, Sigma) =
#'     0} exactly (see Accuracy).}
#'   \item{`"log_cholesky"`}{\eqn{\sqrt{\|\lfloor K\rfloor - \lfloor
#'     L\rfloor\|_F^2 + \|\log D(K) - \log D(L)\|^2}}{sqrt(||floor(K) -
#'     floor(L)||_F^2 + ||log(D(K)) - log(D(L))||^2)} with the Cholesky factors
#'     \eqn{L}{L} of \eqn{\Sigma}{Sigma} and \eqn{K}{K} of
#'     \eqn{\Lambda}{Lambda}.}
#' }
#'
#' @param x An SPD matrix, an `n x n x N` array or a list of SPD matrices.
#' @param y `NULL`, or an SPD matrix, array or list of matrices of the order
#'   of those in `x`.
#' @param paired `FALSE`, or `TRUE` to compare two sets of equal size item
#'   by item: the vector of \eqn{d(x_i, y_i)}{d(x_i, y_i)} (a single matrix
#'   is paired with every matrix of the other set).
#' @inheritParams spd_log
#' @return
#' * `paired = TRUE`: a numeric vector with one distance per pair.
#' * `x` and `y` matrices: a number.
#' * one of them a set of \eqn{N}{N} matrices, the other a matrix: a numeric
#'   vector of length \eqn{N}{N}.
#' * both sets: an \eqn{N \times M}{N x M} matrix with entry \eqn{(i, j)}{(i,
#'   j)} the distance between `x[[i]]` and `y[[j]]`.
#' * `y = NULL`: an object of class `"dist"` with the \eqn{N(N-1)/2}{N(N-1)/2}
#'   pairwise distances of `x`, labelled by the names of `x` (or the third
#'   `dimnames` of an array).
#' @section Accuracy: Largest relative error against a 256-bit reference
#'   computed on the matrices as stored, over 30 random pairs for each order
#'   (3, 5 and 10) and condition number \eqn{\kappa}{kappa} (Haar
#'   eigenvectors, log-uniform eigenvalues; `bench/accuracy-metrics.R` in
#'   the sources). Nearby pairs are \eqn{\Lambda = \Sigma + 10^{-10}
#'   E}{Lambda = Sigma + 1e-10 E}, \eqn{\|E\|_F = 1}{||E||_F = 1}. No pair
#'   failed.
#'
#'   | metric | far, 1e4 | far, 1e8 | far, 1e12 | nearby, 1e4 | nearby, 1e8 | nearby, 1e12 |
#'   |---|---|---|---|---|---|---|
#'   | affine-invariant | 4e-14 | 2e-10 | 1e-06 | 8e-13 | 9e-09 | 6e-05 |
#'   | log-Euclidean | 2e-13 | 5e-10 | 2e-06 | 1e-12 | 1e-08 | 1e-04 |
#'   | Bures-Wasserstein | 1e-15 | 4e-14 | 2e-12 | 7e-13 | 7e-09 | 7e-05 |
#'   | log-Cholesky | 1e-14 | 1e-12 | 8e-11 | 8e-13 | 9e-09 | 6e-05 |
#'
#'   The errors of far pairs grow like \eqn{\epsilon\kappa}{eps kappa} for
#'   the affine-invariant and log-Euclidean metrics, which is the condition
#'   of the problem; those of nearby pairs like \eqn{\epsilon\kappa}{eps
#'   kappa} relative to the distance, for every metric. How each metric gets
#'   there:
#'   \describe{
#'     \item{`"affine_invariant"`}{the generalised eigenvalues from the
#'       whitened difference, or from singular values where they spread (see
#'       above); every pair [chol()] accepts has a finite distance.}
#'     \item{`"log_euclidean"`}{far pairs by the difference of the
#'       logarithms. Nearby pairs by the Daleckii-Krein expansion of
#'       \eqn{\log\Lambda - \log\Sigma}{log(Lambda) - log(Sigma)} to second
#'       order in \eqn{\Lambda - \Sigma}{Lambda - Sigma}, in
#'       \eqn{\Sigma}{Sigma}'s eigenbasis with divided differences, where its
#'       truncation bound is the smaller; this also covers differences below
#'       the rounding of the largest eigenvalues, where the logarithms
#'       computed apart keep no digit of it.}
#'     \item{`"bures_wasserstein"`}{chosen per pair by an error bound. Far
#'       pairs by the Procrustes residual \eqn{d = \|L_\Sigma Q - L_\Lambda
#'       P\|_F}{d = ||L_Sigma Q - L_Lambda P||_F}, \eqn{L_\Lambda^T L_\Sigma
#'       = P S Q^T}{L_Lambda^T L_Sigma = P S Q^T} (one singular value
#'       decomposition, through the eigendecomposition of its Gram matrix
#'       while that is well conditioned). Nearby pairs by a fixed-point
#'       iteration for \eqn{C^{1/2} - \Sigma}{C^(1/2) - Sigma} in
#'       \eqn{\Sigma}{Sigma}'s eigenbasis, which takes \eqn{\Lambda -
#'       \Sigma}{Lambda - Sigma} as it is; \eqn{d(\Sigma, \Sigma) = 0}{d(Sigma,
#'       Sigma) = 0} exactly. Every matrix that [chol()] accepts is a point.}
#'     \item{`"log_cholesky"`}{far pairs by the difference of the charts.
#'       Nearby pairs from the difference itself, \eqn{K = L(I + Y)}{K = L (I
#'       + Y)} with \eqn{Y + Y^T + Y Y^T = L^{-1}(\Lambda - \Sigma)L^{-T}}{Y +
#'       Y^T + Y Y^T = L^(-1) (Lambda - Sigma) L^(-T)} solved by a fixed point
#'       and \eqn{\log D(K) - \log D(L) = \mathrm{log1p}(D(Y))}{log(D(K)) -
#'       log(D(L)) = log1p(D(Y))}, where its error bound is the smaller (a
#'       computed Cholesky factor is exact only to about \eqn{\epsilon
#'       \mathrm{cond}(L)}{eps cond(L)} of its size, which the charts'
#'       difference inherits).}
#'   }
#'   The digits do not depend on the size of the data: every metric works
#'   on matrices scaled by a power of two where a size would otherwise enter
#'   (the log-Euclidean logarithms and the log-Cholesky charts, whose
#'   diagonals would carry \eqn{k \log 2}{k log 2} for data of size
#'   \eqn{2^k}{2^k}, and the nearby forms' norms), so two matrices whose
#'   entries are both near \eqn{10^{\pm 300}}{1e+-300} have the errors
#'   above.
#' @section Errors: Malformed arguments raise an error of class
#'   `"velmora_argument_error"`; a matrix that is not positive definite
#'   raises one of class `"velmora_numerical_error"` naming it (and its
#'   index in a set).
#' @section Large sets, and clusters: Distances are computed on `threads`
#'   threads of this R session. Large jobs (pairwise distances of thousands
#'   of matrices, a set against another) are split into blocks that run as
#'   futures whenever a parallel [future::plan()] is set, so the same call
#'   runs on other R sessions, other machines or a scheduler's nodes; each
#'   worker uses the cores it is given there (`future::availableCores()`),
#'   never more. With the default sequential plan nothing changes.
#'
#'   ```
#'   # on a workstation: four R sessions
#'   future::plan(future::multisession, workers = 4)
#'   d <- spd_dist(x)
#'
#'   # on two machines reachable by ssh, four sessions each
#'   future::plan(future::cluster,
#'                workers = rep(c("node1", "node2"), each = 4))
#'   d <- spd_dist(x)
#'
#'   # on a Slurm cluster, through future.batchtools
#'   future::plan(future.batchtools::batchtools_slurm)
#'   d <- spd_dist(x)
#'   ```
#'
#'   velmora must be installed on every worker. Progress is reported when
#'   the call is wrapped in `progressr::with_progress()` (or progressr's
#'   global handlers are on), from blocks run as futures too.
#' @references
#' Bhatia R (2007). *Positive Definite Matrices*. Princeton University Press.
#'
#' Bhatia R, Jain T, Lim Y (2019). On the Bures-Wasserstein distance between
#' positive definite matrices. *Expositiones Mathematicae*, 37(2), 165-191.
#' @seealso [spd_norm()]: the distance is the norm of the logarithm map.
#' @examples
#' a <- matrix(c(2, 0.5, 0.5, 1), 2)
#' b <- matrix(c(1, -0.3, -0.3, 3), 2)
#' spd_dist(a, b)
#' spd_dist(a, b, metric = "bures_wasserstein")
#'
#' set.seed(1)
#' x <- replicate(6, crossprod(matrix(rnorm(20), 10, 2)) / 10)
#' d <- spd_dist(x)
#' hclust(d)
#' spd_dist(x, a) # each matrix of x against a
#' spd_dist(x[, , 1:3], x[, , 4:6], paired = TRUE) # item by item
#' @export
spd_dist <- function(x, y = NULL,
                     metric = c("affine_invariant", "log_euclidean",
                                "bures_wasserstein", "log_cholesky"),
                     threads = NULL, paired = FALSE) {
  if (!is.null(y) && identical(paired, FALSE)) {
    out <- .Call(`_velmora_quick_pair_cpp`, 3L, metric, x, y, threads)
    if (!is.null(out)) return(out)
  }
  call <- sys.call()
  m <- metric_index(metric, call)
  if (!is_flag(paired)) abort_argument("`paired` must be TRUE or FALSE.", call)
  x <- check_operand(x, "x", call)
  if (is.null(y) && is.matrix(x)) {
    abort_argument("`y` must be given when `x` is a single matrix.", call)
  }
  if (!is.null(y)) y <- check_operand(y, "y", call, operand_order(x), "x")
  threads <- check_threads(threads, call)
  if (paired) return(paired_distances(m, x, y, threads, call))
  distances(m, x, y, threads, call, c("x", "y"))
}

# The distances behind spd_dist() between checked operands, failures
# named after `args`.
distances <- function(m, x, y, threads, call, args) {
  out <- if (is.null(y)) {
    pairwise_distances(m, x, threads)
  } else if (is.matrix(x) || is.matrix(y)) {
    .Call(`_velmora_geometry_dist_cpp`, m, x, y, threads,
          progress_for(if (is.matrix(x)) y else x))
  } else {
    work <- operand_size(y) * decomposition_work(operand_order(y) %||% 0L)
    rows_in_blocks(x, work, function(part, threads, progress) {
      .Call(`_velmora_geometry_dist_cpp`, m, part, y, threads, progress)
    }, threads)
  }
  out <- run_core(out, args, list(x, y), call)
  if (is.null(y)) {
    return(structure(out, Size = operand_size(x), Labels = operand_labels(x),
                     Diag = FALSE, Upper = FALSE, method = metric_names[[m + 1L]],
                     call = call, class = "dist"))
  }
  label_distances(out, x, y)
}

# d(x_i, y_i) for two sets of equal size (or a set and one matrix).
paired_distances <- function(m, x, y, threads, call) {
  if (is.null(y)) abort_argument("`y` must be given when `paired` is TRUE.", call)
  if (!is.matrix(x) && !is.matrix(y) && operand_size(x) != operand_size(y)) {
    abort_argument(sprintf("`y` must hold as many matrices as `x` (%d), not %d.",
                           operand_size(x), operand_size(y)), call)
  }
  out <- .Call(`_velmora_geometry_paired_dist_cpp`, m, x, y, threads,
               progress_for(if (is.matrix(x)) y else x))
  out <- run_core(out, c("x", "y"), list(x, y), call)
  names(out) <- operand_labels(if (is.matrix(x)) y else x)
  out
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# The order of the matrices of an operand, NULL for an empty set.
operand_order <- function(x) {
  if (is.matrix(x)) return(nrow(x))
  if (operand_size(x) == 0L) return(NULL)
  if (is.list(x)) nrow(x[[1L]]) else dim(x)[[1L]]
}

# Distances named after the matrices of the sets they come from.
label_distances <- function(out, x, y) {
  if (is.matrix(out)) {
    dimnames(out) <- list(operand_labels(x), operand_labels(y))
  } else if (!is.matrix(x) || !is.matrix(y)) {
    names(out) <- operand_labels(if (is.matrix(x)) y else x)
  }
  out
}

#' Inner products and norms of tangent vectors
#'
#' The Riemannian inner product of two tangent vectors at `sigma`, and the
#' norm of one. For every metric the norm of the logarithm map is the
#' distance: `spd_norm(sigma, spd_log(sigma, lambda, metric), metric)`
#' equals `spd_dist(sigma, lambda, metric)`.
#'
#' With \eqn{\Sigma}{Sigma} = `sigma`, \eqn{U}{U} = `u` and \eqn{V}{V} = `v`:
#' \describe{
#'   \item{`"affine_invariant"`}{\eqn{\mathrm{tr}(\Sigma^{-1} U \Sigma^{-1}
#'     V)}{tr(Sigma^(-1) U Sigma^(-1) V)}.}
#'   \item{`"log_euclidean"`}{\eqn{\langle D\log(\Sigma)[U],
#'     D\log(\Sigma)[V]\rangle_F}{<Dlog(Sigma)[U], Dlog(Sigma)[V]>_F}.}
#'   \item{`"bures_wasserstein"`}{\eqn{\mathrm{tr}(U \Sigma V)}{tr(U Sigma V)},
#'     for tangent vectors in this package's convention (`spd_log()` returns
#'     \eqn{T - I}{T - I}).}
#'   \item{`"log_cholesky"`}{\eqn{\sum_{i>j} X_{ij} Y_{ij} + \sum_i X_{ii}
#'     Y_{ii} / L_{ii}^2}{sum_(i>j) X_ij Y_ij + sum_i X_ii Y_ii / L_ii^2} with
#'     \eqn{\Sigma = L L^T}{Sigma = L L^T} and the Cholesky coordinates \eqn{X =
#'     L (L^{-1} U L^{-T})_{1/2}}{X = L (L^(-1) U L^(-T))_(1/2)}, \eqn{Y}{Y}
#'     likewise.}
#' }
#'
#' @param u,v Tangent vectors at `sigma`: matrices of its size (only their
#'   symmetric parts matter), or sets of them as arrays or lists. Two sets
#'   are paired element by element; a single matrix is paired with every
#'   element of a set.
#' @inheritParams spd_log
#' @return A number, or a numeric vector with one value per pair.
#' @section Errors: As for [spd_log()].
#' @examples
#' sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
#' u <- matrix(c(1, 0, 0, -1), 2)
#' v <- matrix(c(0, 1, 1, 0), 2)
#' spd_inner(sigma, u, v)
#' spd_norm(sigma, u, metric = "log_cholesky")
#' lambda <- diag(2)
#' c(spd_norm(sigma, spd_log(sigma, lambda)), spd_dist(sigma, lambda))
#' @export
spd_inner <- function(sigma, u, v,
                      metric = c("affine_invariant", "log_euclidean",
                                 "bures_wasserstein", "log_cholesky"),
                      threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  sigma <- check_base(sigma, call)
  u <- check_operand(u, "u", call, nrow(sigma), "sigma", symmetric = FALSE)
  v <- check_operand(v, "v", call, nrow(sigma), "sigma", symmetric = FALSE)
  size_u <- operand_size(u)
  size_v <- operand_size(v)
  if (!is.matrix(u) && !is.matrix(v) && size_u != size_v) {
    abort_argument(sprintf("`v` must hold as many matrices as `u` (%d), not %d.",
                           size_u, size_v), call)
  }
  out <- .Call(`_velmora_geometry_inner_cpp`, m, sigma, u, v,
               check_threads(threads, call),
               progress_for(if (is.matrix(u)) v else u))
  run_core(out, c("sigma", "u", "v"), list(sigma, u, v), call)
}

#' @rdname spd_inner
#' @export
spd_norm <- function(sigma, v,
                     metric = c("affine_invariant", "log_euclidean",
                                "bures_wasserstein", "log_cholesky"),
                     threads = NULL) {
  at_base_point(`_velmora_geometry_norm_cpp`, metric, sigma, v, "v", threads,
                sys.call(), points = FALSE)
}

#' Tangent-space features of a set of SPD matrices
#'
#' `spd_tangent()` maps every matrix of a set to the tangent space at a
#' reference point and returns the isometric coordinates of the result: row
#' \eqn{i}{i} is `spd_vec(reference, spd_log(reference, x[[i]]))`. Euclidean
#' distances and linear models on these rows respect the metric at the
#' reference, which makes them the standard features for classifiers and
#' principal components of covariance matrices. `spd_untangent()` is the way
#' back.
#'
#' The coordinates are computed without forming the logarithm map where a
#' shorter path exists: for the affine-invariant metric they are those of
#' \eqn{\log(W X_i W)}{log(W X_i W)}, \eqn{W}{W} =
#' `reference`\eqn{^{-1/2}}{^(-1/2)} (one eigendecomposition per matrix); for
#' the log-Euclidean metric those of \eqn{\log X_i - \log}{log(X_i) - log}
#' `reference`; for the log-Cholesky metric the offsets of the Cholesky factors.
#' See [spd_vec()] for the coordinates of each metric.
#'
#' @section Accuracy: The affine-invariant coordinates are those of
#'   \eqn{(QU) \log(D) (QU)^T}{(QU) log(D) (QU)^T}, where \eqn{L^{-1} X_i
#'   L^{-T} = U D U^T}{L^(-1) X_i L^(-T) = U D U^T} is the matrix whitened by
#'   the Cholesky factor \eqn{L}{L} of the reference (the one the distance
#'   uses, taken from \eqn{X_i -}{X_i -} `reference` with `log1p()` for a
#'   nearby matrix) and \eqn{Q}{Q} the polar factor of \eqn{L =}{L =}
#'   `reference`\eqn{^{1/2} Q}{^(1/2) Q}: no inverse square root is formed,
#'   and their norm is the distance to the digits of [spd_dist()]. Against a
#'   256-bit reference (random pairs of order 3 and 4, condition
#'   \eqn{\kappa}{kappa}) they are within \eqn{\max(10^{-12},
#'   10^{-17}\kappa)}{max(1e-12, 1e-17 kappa)} for far pairs and
#'   \eqn{\max(10^{-10}, 10^{-16}\kappa)}{max(1e-10, 1e-16 kappa)} for
#'   nearby ones (\eqn{X_i =}{X_i =} `reference` \eqn{+ 10^{-10}E}{+ 1e-10
#'   E}). The log-Euclidean coordinates of a nearby matrix are taken from
#'   the difference, as its distance (see [spd_dist()]).
#'
#' @param x An SPD matrix, an `n x n x N` array or a list of SPD matrices.
#' @param reference The point of tangency, an SPD matrix of the order of
#'   those in `x`; by default `spd_mean(x, metric)`.
#' @param coords A matrix with one coordinate vector of length
#'   \eqn{n(n+1)/2}{n(n+1)/2} per row (or one such vector), as `spd_tangent()`
#'   returns.
#' @inheritParams spd_log
#' @return `spd_tangent()`: a matrix with one row per matrix of `x` and
#'   \eqn{n(n+1)/2}{n(n+1)/2} columns, named after the entries of the lower
#'   triangle (`"v2_1"` for entry (2, 1), or after the row and column names of
#'   the matrices), with the reference as attribute `reference`. Rows are named
#'   after the matrices of `x` when they have names. `spd_untangent()`: an
#'   `n x n x N` array.
#' @section Errors: As for [spd_log()].
#' @examples
#' set.seed(1)
#' x <- replicate(50, crossprod(matrix(rnorm(40), 10, 4)) / 10)
#' features <- spd_tangent(x)
#' dim(features)
#' pca <- prcomp(features)
#' summary(pca)$importance[, 1:3]
#' back <- spd_untangent(features, attr(features, "reference"))
#' max(abs(back - x))
#' @export
spd_tangent <- function(x, reference = NULL,
                        metric = c("affine_invariant", "log_euclidean",
                                   "bures_wasserstein", "log_cholesky"),
                        threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  threads <- check_threads(threads, call)
  x <- check_operand(x, "x", call)
  reference <- reference_of_set(x, reference, metric_names[[m + 1L]], threads,
                                call)
  tangent_coordinates(m, x, reference, threads, call, c("reference", "x"),
                      keep_reference = TRUE)
}

# The rows of spd_tangent() for checked arguments, failures named after
# `args` (the reference's, then the set's). The attributes are set here, in
# the frame that holds the only reference to the result, so that R does not
# copy it.
tangent_coordinates <- function(m, x, reference, threads, call, args,
                                keep_reference = FALSE) {
  set <- as_set(x)
  out <- rows_in_blocks(set, decomposition_work(nrow(reference)),
                        function(part, threads, progress) {
                          .Call(`_velmora_geometry_log_coords_cpp`, m, reference,
                                part, threads, progress)
                        }, threads)
  out <- run_core(out, args, list(reference, set), call)
  dimnames(out) <- list(operand_labels(x), coordinate_names(reference))
  if (keep_reference) attr(out, "reference") <- reference
  out
}

#' @rdname spd_tangent
#' @export
spd_untangent <- function(coords, reference,
                          metric = c("affine_invariant", "log_euclidean",
                                     "bures_wasserstein", "log_cholesky"),
                          threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  reference <- check_base(reference, call, "reference")
  coords <- check_coordinate_rows(coords, "coords", nrow(reference), call)
  if (!is.matrix(coords)) coords <- matrix(coords, nrow = 1L)
  out <- .Call(`_velmora_geometry_unvec_cpp`, m, reference, coords, TRUE,
               check_threads(threads, call), progress_for_rows(coords, reference))
  out <- run_core(out, c("reference", "coords"), list(reference, coords), call)
  dimnames(out) <- c(dimnames(reference) %||% list(NULL, NULL),
                     list(rownames(coords)))
  if (all(vapply(dimnames(out), is.null, logical(1)))) dimnames(out) <- NULL
  out
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# The reference point of a set: the one given, checked against the set, or
# the set's mean.
reference_of_set <- function(x, reference, metric, threads, call, arg = "x") {
  if (is.null(reference)) {
    if (operand_size(x) == 0L) {
      abort_argument(sprintf(paste("`%s` must hold at least one matrix when no",
                                   "`reference` is given."), arg), call)
    }
    return(plain_matrix(spd_mean(x, metric, threads = threads)))
  }
  reference <- check_reference(reference, call)
  check_order_of_set(x, arg, reference, call)
  reference
}

# A given reference point: symmetric and positive definite.
check_reference <- function(reference, call) {
  reference <- check_base(reference, call, "reference")
  check_positive_definite(reference, "reference", call)
  reference
}

# A matrix without attributes other than its dimensions and their names
# (a mean without those of its iteration).
plain_matrix <- function(m) {
  attributes(m) <- list(dim = dim(m), dimnames = dimnames(m))
  m
}

# A matrix as a set of one, so that the core returns one row per matrix.
as_set <- function(x) {
  if (is.matrix(x)) array(x, c(dim(x), 1L)) else x
}

# Names of the coordinates: "v<i>_<j>" for entry (i, j) of the lower
# triangle, column by column, or "<row name>_<column name>".
coordinate_names <- function(reference) {
  n <- nrow(reference)
  labels <- rownames(reference) %||% paste0("v", seq_len(n))
  short <- rownames(reference) %||% as.character(seq_len(n))
  j <- rep(seq_len(n), times = n:1)
  i <- sequence(n:1, from = seq_len(n))
  paste0(labels[i], "_", short[j])
}

#' Kernels on SPD matrices for kernel methods
#'
#' The Gram matrix of a set of SPD matrices (or of new matrices against a
#' training set) under one of two kernels, ready for kernel machines that take
#' a precomputed kernel, such as kernlab's `ksvm()`.
#'
#' \describe{
#'   \item{`"gaussian"`}{\eqn{k(X, Y) = \exp(-d^2(X, Y) / (2\sigma^2))}{k(X, Y)
#'     = exp(-d(X, Y)^2 / (2 sigma^2))} with \eqn{d}{d} the distance of the
#'     metric ([spd_dist()]).}
#'   \item{`"tangent"`}{\eqn{k(X, Y) = \langle \mathrm{Log}_C X, \mathrm{Log}_C
#'     Y\rangle_C}{k(X, Y) = <Log_C(X), Log_C(Y)>_C}, the inner product of the
#'     metric at the reference \eqn{C}{C} of the two logarithm maps: the dot
#'     product of the isometric coordinates of [spd_tangent()]. It is a Gram
#'     matrix, so positive semi-definite, for every metric.}
#' }
#'
#' @section Which kernel for which metric: The Gaussian kernel of a distance
#'   is positive definite for every \eqn{\sigma}{sigma} if and only if the
#'   distance embeds isometrically in a Hilbert space, which for a geodesic
#'   distance on a complete Riemannian manifold means the manifold is flat
#'   (Feragen, Lauze and Hauberg 2015). The log-Euclidean and log-Cholesky
#'   metrics are flat (they are Euclidean in the coordinates of the matrix
#'   logarithm and of the log-Cholesky factor), so their Gaussian kernels are
#'   positive definite. The affine-invariant and Bures-Wasserstein metrics are
#'   curved, and their Gaussian kernels fail to be positive definite for some
#'   sets and some \eqn{\sigma}{sigma}: a support vector machine may then not
#'   solve a convex problem. The default `type` is therefore `"gaussian"` for
#'   the flat metrics and `"tangent"` for the curved ones.
#'
#' @section Training and new matrices: With `y = NULL` the kernel is that of
#'   `x` with itself. With `y` given, rows are the matrices of `x` and columns
#'   those of `y`, which is taken to be the training set: the default `sigma`
#'   and `reference` are learnt from `y` as they would be from `x` alone, so
#'   `spd_kernel(new, train)` uses the same kernel as `spd_kernel(train)`.
#'   The default `sigma` is the median of the pairwise distances of the
#'   training matrices (the median heuristic), the default `reference` their
#'   mean ([spd_mean()]). Both are returned as attributes.
#'
#' @param x An `n x n x N` array or a list of SPD matrices (or one SPD
#'   matrix).
#' @param y `NULL`, or a training set of SPD matrices of the order of those in
#'   `x` (see the section "Training and new matrices").
#' @param type `"gaussian"` or `"tangent"` (or a unique prefix); by default
#'   `"gaussian"` for the log-Euclidean and log-Cholesky metrics and
#'   `"tangent"` for the affine-invariant and Bures-Wasserstein metrics.
#' @param sigma The bandwidth \eqn{\sigma > 0}{sigma > 0} of the Gaussian
#'   kernel; by default the median pairwise distance of the training matrices.
#' @param reference The point of tangency of the tangent kernel; by default
#'   the mean of the training matrices.
#' @inheritParams spd_log
#' @return An `N x N` matrix (`N x M` with `y`), with attribute `type`, and
#'   `sigma` or `reference`; of class `"kernelMatrix"` (as
#'   `kernlab::as.kernelMatrix()` makes it) when kernlab is installed.
#' @section Errors: Malformed arguments raise errors of class
#'   `"velmora_argument_error"`; a matrix that is not positive definite
#'   raises one of class `"velmora_numerical_error"` naming it.
#' @references
#' Feragen A, Lauze F, Hauberg S (2015). Geodesic exponential kernels: when
#' curvature and linearity conflict. *Proceedings of the IEEE Conference on
#' Computer Vision and Pattern Recognition (CVPR)*, 3032-3042.
#'
#' Jayasumana S, Hartley R, Salzmann M, Li H, Harandi M (2015). Kernel
#' methods on Riemannian manifolds with Gaussian RBF kernels. *IEEE
#' Transactions on Pattern Analysis and Machine Intelligence*, 37(12),
#' 2464-2477.
#' @seealso [spd_knn()], [spd_tangent_space()].
#' @examples
#' set.seed(1)
#' a <- crossprod(matrix(rnorm(12), 4, 3)) + diag(3)
#' b <- crossprod(matrix(rnorm(12), 4, 3)) + diag(3)
#' x <- c(lapply(1:10, function(i) rWishart(1, 30, a)[, , 1] / 30),
#'        lapply(1:10, function(i) rWishart(1, 30, b)[, , 1] / 30))
#' y <- factor(rep(c("a", "b"), each = 10))
#' k <- spd_kernel(x, metric = "log_euclidean")
#' attr(k, "sigma")
#' spd_kernel(x)[1:3, 1:3] # the tangent kernel at the mean
#' if (requireNamespace("kernlab", quietly = TRUE)) {
#'   fit <- kernlab::ksvm(k, y, kernel = "matrix")
#'   new <- spd_kernel(x[c(1, 15)], x, metric = "log_euclidean")
#'   support <- new[, kernlab::SVindex(fit), drop = FALSE]
#'   kernlab::predict(fit, kernlab::as.kernelMatrix(support))
#' }
#' @export
spd_kernel <- function(x, y = NULL,
                       metric = c("affine_invariant", "log_euclidean",
                                  "bures_wasserstein", "log_cholesky"),
                       type = c("gaussian", "tangent"), sigma = NULL,
                       reference = NULL, threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  type <- kernel_type(type, m, call)
  # a single matrix is a set of one: the kernel is still a matrix
  x <- as_set(check_operand(x, "x", call))
  if (!is.null(y)) y <- as_set(check_operand(y, "y", call, operand_order(x), "x"))
  threads <- check_threads(threads, call)
  out <- if (type == "gaussian") {
    gaussian_kernel(m, x, y, sigma, threads, call)
  } else {
    tangent_kernel(m, x, y, reference, threads, call)
  }
  if (requireNamespace("kernlab", quietly = TRUE)) {
    out <- kernlab::as.kernelMatrix(out)
  }
  out
}

# The kernel asked for; by default Gaussian for the flat metrics
# (log-Euclidean, log-Cholesky), whose Gaussian kernels are positive
# definite, and tangent for the curved ones.
kernel_type <- function(type, m, call) {
  choices <- c("gaussian", "tangent")
  if (identical(type, choices)) {
    return(if (m %in% c(1L, 3L)) "gaussian" else "tangent")
  }
  check_choice(type, choices, "type", call)
}

gaussian_kernel <- function(m, x, y, sigma, threads, call) {
  d <- if (is.null(y)) {
    as.matrix(distances(m, x, NULL, threads, call, c("x", "y")))
  } else {
    distances(m, x, y, threads, call, c("x", "y"))
  }
  sigma <- kernel_width(m, x, y, d, sigma, threads, call)
  # (d / sigma)^2, not d^2 / sigma^2: sigma^2 may underflow to zero.
  out <- exp(-0.5 * (d / sigma)^2)
  dimnames(out) <- list(operand_labels(x), operand_labels(y %||% x))
  structure(out, type = "gaussian", sigma = sigma)
}

# The Gaussian kernel's width: sigma as given, or by default the median
# distance within the training set (y, or x where y is NULL; d holds the
# distances from x).
kernel_width <- function(m, x, y, d, sigma, threads, call) {
  if (!is.null(sigma)) return(check_width(sigma, call))
  if (operand_size(y %||% x) == 0L) {
    abort_argument(sprintf(paste("`%s` must hold at least one matrix when no",
                                 "`sigma` is given."),
                           if (is.null(y)) "x" else "y"), call)
  }
  training <- if (is.null(y)) d else distances(m, y, NULL, threads, call,
                                               c("y", "y"))
  median_distance(training, call)
}

check_width <- function(sigma, call) {
  if (!is.numeric(sigma) || length(sigma) != 1L || !is.finite(sigma) ||
        sigma <= 0) {
    abort_argument("`sigma` must be a single positive number.", call)
  }
  sigma
}

# The median of the off-diagonal distances of a training set (a "dist"
# object, or the full matrix of one).
median_distance <- function(d, call) {
  values <- if (inherits(d, "dist")) as.vector(d) else d[lower.tri(d)]
  sigma <- if (length(values) > 0L) stats::median(values) else 0
  if (!(sigma > 0)) {
    abort_argument(paste("`sigma` must be given when the training matrices",
                         "have no positive median pairwise distance."), call)
  }
  sigma
}

tangent_kernel <- function(m, x, y, reference, threads, call) {
  training <- y %||% x
  reference <- reference_of_set(training, reference, metric_names[[m + 1L]],
                                threads, call, if (is.null(y)) "x" else "y")
  check_order_of_set(x, "x", reference, call)
  tx <- tangent_coordinates(m, x, reference, threads, call, c("reference", "x"))
  ty <- if (is.null(y)) {
    tx
  } else {
    tangent_coordinates(m, y, reference, threads, call, c("reference", "y"))
  }
  out <- tcrossprod(tx, ty)
  dimnames(out) <- list(operand_labels(x), operand_labels(training))
  structure(out, type = "tangent", reference = reference)
}

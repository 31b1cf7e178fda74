#' k-means clustering of SPD matrices
#'
#' Lloyd's algorithm on the manifold: each matrix goes to its nearest centre
#' ([spd_dist()] from the whole set to the centres, one pass), then each
#' centre becomes the mean of its cluster ([spd_mean()]), until no matrix
#' changes cluster. Starting centres are chosen by k-means++ (Arthur and
#' Vassilvitskii 2007): the first uniformly, each next one with probability
#' proportional to the squared distance to the nearest centre so far. An
#' empty cluster is given the matrix farthest from its centre. Of `nstart`
#' starts, the one with the least total within-cluster sum of squares is
#' kept; the first start is the one `nstart = 1` would make.
#'
#' For k-medoids, which needs only the distances, use
#' `cluster::pam(spd_dist(x, metric = metric), k)`.
#'
#' @param x An `n x n x N` array or a list of SPD matrices.
#' @param centers The number of clusters \eqn{k}{k}, from 1 to \eqn{N}{N},
#'   or the starting centres as an `n x n x k` array or a list.
#' @param iter.max The maximum number of iterations, a whole number of at
#'   least 1.
#' @param nstart The number of k-means++ starts, a whole number of at least
#'   1 (with `centers` given as matrices, one start is made from them).
#' @param object A fitted `"spd_kmeans"` object.
#' @param newdata Matrices to assign to the nearest centre, of the training
#'   order.
#' @param ... Not used.
#' @inheritParams spd_log
#' @return `spd_kmeans()`: an object of classes `"spd_kmeans"` and
#'   `"kmeans"`, with the components of [stats::kmeans()]: `cluster`,
#'   `centers` (an `n x n x k` array), `totss` (the sum of squared distances
#'   to the mean of all), `withinss`, `tot.withinss`, `betweenss` (`totss -
#'   tot.withinss`), `size`, `iter` and `ifault` (0, or 2 when `iter.max`
#'   was reached, with a warning of class `"velmora_convergence_warning"`),
#'   and the `metric`. `predict()`: the cluster of each matrix of `newdata`.
#' @section Errors: A `centers` out of range or of another order, and
#'   `newdata` of another order, raise errors of class
#'   `"velmora_argument_error"` naming the argument.
#' @references
#' Arthur D, Vassilvitskii S (2007). k-means++: the advantages of careful
#' seeding. *Proceedings of the 18th Annual ACM-SIAM Symposium on Discrete
#' Algorithms*, 1027-1035.
#'
#' Lloyd SP (1982). Least squares quantization in PCM. *IEEE Transactions on
#' Information Theory*, 28(2), 129-137.
#' @examples
#' set.seed(1)
#' x <- array(c(spd_random(20, diag(3), sd = 0.2),
#'              spd_random(20, diag(c(4, 1, 0.25)), sd = 0.2)), c(3, 3, 40))
#' fit <- spd_kmeans(x, 2, nstart = 3)
#' fit
#' table(fit$cluster, rep(1:2, each = 20))
#' predict(fit, x[, , c(1, 40)])
#' if (requireNamespace("cluster", quietly = TRUE)) {
#'   cluster::pam(spd_dist(x), 2)$clustering
#' }
#' @export
spd_kmeans <- function(x, centers,
                       metric = c("affine_invariant", "log_euclidean",
                                  "bures_wasserstein", "log_cholesky"),
                       iter.max = 10, # nolint: object_name_linter.
                       nstart = 1, threads = NULL) {
  call <- sys.call()
  metric <- metric_names[[metric_index(metric, call) + 1L]]
  x <- check_batch(x, "x", call)
  check_positive_definite(x, "x", call)
  count <- operand_size(x)
  if (count < 1L) abort_argument("`x` must hold at least one matrix.", call)
  if (missing(centers)) abort_argument("`centers` must be given.", call)
  iter_max <- check_whole_number(iter.max, "iter.max", call, min = 1)
  nstart <- check_whole_number(nstart, "nstart", call, min = 1)
  threads <- check_threads(threads, call)
  x <- as_array(x)
  starts <- if (is.numeric(centers) && length(centers) == 1L) {
    k <- check_whole_number(centers, "centers", call, min = 1, max = count)
    lapply(seq_len(nstart), function(i) kmeans_plus_plus(x, k, metric, threads))
  } else {
    centers <- check_batch(centers, "centers", call, dim(x)[[1L]], "x")
    # checked as given, so that an error names a list's item as centers[[i]]
    check_positive_definite(centers, "centers", call)
    centers <- as_array(centers, dim(x)[[1L]])
    if (dim(centers)[[3L]] < 1L) {
      abort_argument("`centers` must hold at least one matrix.", call)
    }
    list(centers)
  }
  fits <- lapply(starts, function(s) lloyd(x, s, metric, iter_max, threads))
  best <- fits[[which.min(vapply(fits, `[[`, numeric(1), "tot.withinss"))]]
  if (best$ifault == 2L) warn_kmeans(iter_max, call)
  overall <- plain_matrix(spd_mean(x, metric, threads = threads))
  best$totss <- sum(spd_dist(x, overall, metric, threads = threads)^2)
  best$betweenss <- best$totss - best$tot.withinss
  best$metric <- metric
  best$call <- call
  names(best$cluster) <- operand_labels(x)
  structure(best[c("cluster", "centers", "totss", "withinss", "tot.withinss",
                   "betweenss", "size", "iter", "ifault", "metric", "call")],
            class = c("spd_kmeans", "kmeans"))
}

# k-means++ seeding: k centres drawn from x, an array.
kmeans_plus_plus <- function(x, k, metric, threads) {
  count <- dim(x)[[3L]]
  chosen <- sample.int(count, 1L)
  # one matrix of x, kept a matrix when it is 1 x 1
  item <- function(i) matrix(x[, , i], dim(x)[[1L]])
  nearest <- spd_dist(x, item(chosen), metric, threads = threads)
  for (j in seq_len(k - 1L)) {
    weights <- nearest^2
    # all remaining matrices at a centre already: any unchosen one will do
    if (sum(weights) <= 0) weights <- as.double(!seq_len(count) %in% chosen)
    chosen <- c(chosen, sample.int(count, 1L, prob = weights))
    nearest <- pmin(nearest, spd_dist(x, item(chosen[[j + 1L]]), metric,
                                      threads = threads))
  }
  x[, , chosen, drop = FALSE]
}

# Lloyd's iterations from the given centres: per iteration one block of
# distances from x to the centres and one mean per cluster.
lloyd <- function(x, centers, metric, iter_max, threads) {
  k <- dim(centers)[[3L]]
  cluster <- NULL
  converged <- FALSE
  for (iter in seq_len(iter_max)) {
    d <- unname(spd_dist(x, centers, metric, threads = threads))
    assigned <- max.col(-d, ties.method = "first")
    assigned <- fill_empty(assigned, d, k)
    if (identical(assigned, cluster)) {
      converged <- TRUE
      break
    }
    cluster <- assigned
    centers <- cluster_means(x, cluster, k, metric, threads)
  }
  if (!converged) {
    d <- unname(spd_dist(x, centers, metric, threads = threads))
  }
  within <- d[cbind(seq_along(cluster), cluster)]^2
  withinss <- vapply(seq_len(k), function(j) sum(within[cluster == j]),
                     numeric(1))
  list(cluster = cluster, centers = centers, withinss = withinss,
       tot.withinss = sum(withinss), size = tabulate(cluster, k), iter = iter,
       ifault = if (converged) 0L else 2L)
}

# Gives each empty cluster the matrix farthest from its own centre (not the
# only member of its cluster).
fill_empty <- function(cluster, d, k) {
  for (j in setdiff(seq_len(k), cluster)) {
    own <- d[cbind(seq_along(cluster), cluster)]
    movable <- cluster %in% which(tabulate(cluster, k) > 1L)
    own[!movable] <- -Inf
    cluster[[which.max(own)]] <- j
  }
  cluster
}

cluster_means <- function(x, cluster, k, metric, threads) {
  means <- lapply(seq_len(k), function(j) {
    plain_matrix(spd_mean(x[, , cluster == j, drop = FALSE], metric,
                          threads = threads))
  })
  array(unlist(means, use.names = FALSE), c(dim(x)[1:2], k))
}

warn_kmeans <- function(iter_max, call) {
  warning(structure(
    class = c("velmora_convergence_warning", "warning", "condition"),
    list(message = sprintf(
      "k-means did not converge in %d iterations: clusters were still changing.",
      iter_max), call = call)
  ))
}

#' @rdname spd_kmeans
#' @export
print.spd_kmeans <- function(x, ...) {
  n <- dim(x$centers)[[1L]]
  cat(sprintf("k-means clustering of %d x %d SPD matrices (%s metric)\n", n, n,
              x$metric))
  cat(sprintf("%d clusters of sizes %s\n", length(x$size),
              paste(x$size, collapse = ", ")))
  cat(sprintf("Within-cluster sum of squares: %s (between / total = %.1f %%)\n",
              paste(format(x$withinss, digits = 4), collapse = ", "),
              100 * x$betweenss / x$totss))
  invisible(x)
}

#' @rdname spd_kmeans
#' @export
predict.spd_kmeans <- function(object, newdata, threads = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  newdata <- as_set(check_newdata(newdata, dim(object$centers)[[1L]], call))
  d <- distances(metric_index(object$metric, call), newdata, object$centers,
                 check_threads(threads, call), call,
                 c("newdata", "object$centers"))
  stats::setNames(max.col(-d, ties.method = "first"), operand_labels(newdata))
}

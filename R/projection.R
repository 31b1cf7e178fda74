# The projection of trials onto the leading eigenvectors of their pooled
# covariance (the `rank` of spd_covariance()), as a fitted object.

# The basis from the pooled covariance of the prepared trials. The trials
# are scaled by one power of two so that the squares stay in range.
fit_projection <- function(trials, rank, call) {
  p <- ncol(trials[[1L]])
  top <- max(vapply(trials, function(m) max(abs(m)), numeric(1)))
  e <- if (top > 0) as.integer(ceiling(log2(top))) else 0L
  pooled <- Reduce(`+`, lapply(trials, function(m) {
    scaled <- times_power_of_two(m, -e)
    crossprod(scaled - rep(colMeans(scaled), each = nrow(m)))
  })) / sum(vapply(trials, nrow, integer(1)))
  decomposition <- eigen(pooled, symmetric = TRUE)
  values <- decomposition$values
  if (!(values[[1L]] > 0)) {
    abort_argument("`x` has no variance: every channel of every trial is constant.",
                   call)
  }
  r <- check_rank(rank, values, call)
  basis <- decomposition$vectors[, seq_len(r), drop = FALSE]
  dimnames(basis) <- list(colnames(trials[[1L]]), paste0("component", seq_len(r)))
  list(basis = basis, rank = r,
       eigenvalues = times_power_of_two(values, 2L * e))
}

# "auto" keeps the eigenvalues above 1e-10 times the largest: the rounding
# errors of an exactly singular pooled covariance are near eps times it.
check_rank <- function(rank, values, call) {
  p <- length(values)
  if (identical(rank, "auto")) return(sum(values > 1e-10 * values[[1L]]))
  if (!is_whole_number(rank) || rank < 1 || rank > p) {
    abort_argument(sprintf(
      "`rank` must be \"auto\" or a whole number from 1 to %d (the channels), not %s.",
      p, deparse(rank, nlines = 1L)), call)
  }
  as.integer(rank)
}

project_trials <- function(trials, basis) {
  lapply(trials, function(m) {
    out <- m %*% basis
    attr(out, "label") <- attr(m, "label")
    out
  })
}

#' Project new trials as the training trials were projected
#'
#' `spd_covariance(x, rank = r)` projects every trial onto the leading
#' eigenvectors of the pooled covariance and keeps the projection in the
#' attribute `projection`. This method treats new trials the same way: the
#' same prototypes and delays, the same basis, the same estimator with the
#' same options.
#'
#' @param object The attribute `projection` of a result of
#'   [spd_covariance()].
#' @param newdata Trials as `x` of [spd_covariance()], with the channels of
#'   the training trials.
#' @param type `"covariance"` for the estimates, `"signal"` for the
#'   projected trials (a list of `samples x rank` matrices).
#' @param x An `spd_projection` object.
#' @param ... Unused.
#' @return A `rank x rank x trials` array, or a list of projected trials.
#' @examples
#' set.seed(2)
#' trials <- array(rnorm(50 * 6 * 4), c(50, 6, 4))
#' referenced <- sweep(trials, c(1, 3), apply(trials, c(1, 3), mean))
#' covs <- spd_covariance(referenced, "oas", rank = "auto")
#' projection <- attr(covs, "projection")
#' projection
#' all.equal(predict(projection, referenced), covs, check.attributes = FALSE)
#' @export
predict.spd_projection <- function(object, newdata, type = c("covariance", "signal"),
                                   ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(newdata)) abort_argument("`newdata` must be given.", call)
  type <- check_choice(type, c("covariance", "signal"), "type", call)
  channels <- channel_count(newdata, "newdata", call)
  if (!is.na(channels) && channels != object$channels) {
    abort_argument(sprintf("`newdata` must have %d channels (columns), not %d.",
                           object$channels, channels), call)
  }
  trials <- prepare_trials(newdata, "newdata", object$lags, object$prototypes, call)
  projected <- project_trials(trials, object$basis)
  if (type == "signal") {
    return(lapply(projected, function(m) `attr<-`(m, "label", NULL)))
  }
  estimate_trials(projected, object$estimator, object$options, call)
}

#' @rdname predict.spd_projection
#' @export
print.spd_projection <- function(x, ...) {
  p <- nrow(x$basis)
  cat(sprintf("Projection of %d channels onto the %d leading eigenvectors",
              p, x$rank), "of the pooled covariance\n")
  kept <- x$eigenvalues[seq_len(x$rank)]
  cat(sprintf("Kept eigenvalues from %.3g to %.3g", kept[[1L]], kept[[x$rank]]))
  if (x$rank < p) cat(sprintf(", next %.3g", x$eigenvalues[[x$rank + 1L]]))
  cat("\n")
  if (!is.null(x$prototypes)) {
    cat(sprintf("Prototypes: %d columns stacked first\n", ncol(x$prototypes)))
  }
  if (!is.null(x$lags)) cat("Delays:", x$lags, "\n")
  cat(sprintf("Estimator: %s\n", x$estimator))
  invisible(x)
}

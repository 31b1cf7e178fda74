#' Covariance matrices of trials, with shrinkage
#'
#' One covariance matrix per trial (epoch, window, session) from a
#' `samples x channels x trials` array or a list of `samples x channels`
#' matrices, returned as the `channels x channels x trials` array that the
#' other functions of velmora take.
#'
#' With \eqn{n}{n} samples of \eqn{p}{p} channels, centred, and
#' \eqn{S = X^T X / n}{S = X^T X / n} (the maximum-likelihood estimate), the
#' shrinkage estimators return \eqn{(1 - \rho) S + \rho\, \mu I}{(1 - rho) S +
#' rho mu I} with \eqn{\mu = \mathrm{tr}(S) / p}{mu = tr(S) / p}:
#' \describe{
#'   \item{`"sample"`}{the unbiased sample covariance
#'     \eqn{X^T X / (n - 1)}{X^T X / (n - 1)}, as [stats::cov()]. It is
#'     singular, and so no SPD matrix, when there are no more samples than
#'     channels or when channels are collinear (flat or duplicated); that is an
#'     error that suggests a shrinkage estimator.}
#'   \item{`"ledoit_wolf"`}{Ledoit and Wolf (2004): \eqn{\rho = b^2 / d^2}{rho =
#'     b^2 / d^2} with \eqn{d^2 = \|S - \mu I\|^2}{d^2 = ||S - mu I||^2},
#'     \eqn{\bar b^2 = n^{-2} \sum_k \|x_k x_k^T - S\|^2}{bbar^2 = n^(-2)
#'     sum_k ||x_k x_k^T - S||^2} and \eqn{b^2 = \min(\bar b^2, d^2)}{b^2 =
#'     min(bbar^2, d^2)}, in the Frobenius norm.}
#'   \item{`"oas"`}{the oracle approximating shrinkage of Chen et al. (2010):
#'     \eqn{\rho = \min\{1, [(1 - 2/p)\,\mathrm{tr}(S^2) +
#'     \mathrm{tr}^2(S)] / [(n + 1 - 2/p)(\mathrm{tr}(S^2) -
#'     \mathrm{tr}^2(S)/p)]\}}{rho = min(1, [(1 - 2/p) tr(S^2) + tr(S)^2] /
#'     [(n + 1 - 2/p) (tr(S^2) - tr(S)^2/p)])}.}
#' }
#' The shrinkage estimates are positive definite for any number of samples
#' (a trial whose channels are all constant has no covariance to shrink and
#' is an error).
#'
#' @param x A `samples x channels x trials` array, or a list of
#'   `samples x channels` matrices with the same channels; at least two
#'   samples per trial.
#' @param estimator `"sample"`, `"ledoit_wolf"` or `"oas"`.
#' @return A `channels x channels x trials` array, named after the channels
#'   (the column names of the trials) and the trials (the names of a list,
#'   the third `dimnames` of an array). For the shrinkage estimators the
#'   attribute `shrinkage` holds each trial's intensity \eqn{\rho}{rho}.
#' @section Errors: Malformed input, fewer than two samples per trial, and a
#'   singular sample covariance raise errors of class
#'   `"velmora_argument_error"` that name the argument and the trial.
#' @references
#' Ledoit O, Wolf M (2004). A well-conditioned estimator for
#' large-dimensional covariance matrices. *Journal of Multivariate
#' Analysis*, 88(2), 365-411.
#'
#' Chen Y, Wiesel A, Eldar YC, Hero AO (2010). Shrinkage algorithms for MMSE
#' covariance estimation. *IEEE Transactions on Signal Processing*, 58(10),
#' 5016-5029.
#' @examples
#' set.seed(1)
#' trials <- array(rnorm(30 * 8 * 5), c(30, 8, 5))
#' covs <- spd_covariance(trials, "ledoit_wolf")
#' dim(covs)
#' attr(covs, "shrinkage")
#' # fewer samples than channels: only a shrinkage estimate is SPD
#' short <- array(rnorm(6 * 8 * 2), c(6, 8, 2))
#' try(spd_covariance(short))
#' spd_covariance(short, "oas")[, , 1]
#' @export
spd_covariance <- function(x, estimator = c("sample", "ledoit_wolf", "oas")) {
  call <- sys.call()
  estimator <- match.arg(estimator)
  trials <- check_trials(x, call)
  label <- if (is.list(x)) "`x[[%d]]`" else "`x[, , %d]`"
  estimates <- lapply(seq_along(trials), function(i) {
    estimate_covariance(trials[[i]], estimator, sprintf(label, i), call)
  })
  p <- ncol(trials[[1L]])
  out <- array(unlist(lapply(estimates, `[[`, "covariance"), use.names = FALSE),
               c(p, p, length(trials)))
  channels <- colnames(trials[[1L]])
  dimnames(out) <- list(channels, channels, names(trials))
  if (estimator != "sample") {
    attr(out, "shrinkage") <- vapply(estimates, `[[`, numeric(1), "shrinkage")
  }
  out
}

# The trials as a list of samples x channels matrices, checked.
check_trials <- function(x, call) {
  trials <- as_trial_list(x, call)
  if (length(trials) == 0L) abort_argument("`x` must hold at least one trial.", call)
  item <- if (is.list(x)) "x[[%d]]" else "x[, , %d]"
  for (i in seq_along(trials)) {
    problem <- trial_problem(trials[[i]], ncol(trials[[1L]]))
    if (!is.null(problem)) {
      abort_argument(sprintf(problem, paste0("`", sprintf(item, i), "`")), call)
    }
  }
  lapply(trials, as_double)
}

as_trial_list <- function(x, call) {
  if (is.list(x) && !is.data.frame(x)) return(x)
  if (!is.array(x) || length(dim(x)) != 3L) {
    abort_argument(paste("`x` must be a samples x channels x trials array",
                         "or a list of samples x channels matrices."), call)
  }
  trials <- lapply(seq_len(dim(x)[3L]), function(i) {
    m <- x[, , i, drop = FALSE]
    dim(m) <- dim(x)[1:2]
    colnames(m) <- dimnames(x)[[2L]]
    m
  })
  names(trials) <- dimnames(x)[[3L]]
  trials
}

# What is wrong with one trial (a format with %s for its name), or NULL.
trial_problem <- function(m, channels) {
  if (!is_numeric_matrix(m)) return("%s must be a numeric matrix.")
  if (ncol(m) != channels) {
    return(sprintf("%%s must have %d channels (columns), not %d.", channels,
                   ncol(m)))
  }
  if (nrow(m) < 2L) {
    return(sprintf("%%s must have at least 2 samples (rows), not %d.", nrow(m)))
  }
  if (!all(is.finite(m))) return("%s must not contain NA, NaN or infinite values.")
  NULL
}

estimate_covariance <- function(x, estimator, label, call) {
  n <- nrow(x)
  p <- ncol(x)
  centred <- sweep(x, 2L, colMeans(x))
  s <- crossprod(centred) / n
  if (estimator == "sample") {
    covariance <- s * (n / (n - 1))
    check_full_rank(covariance, n, label, call)
    return(list(covariance = covariance))
  }
  mu <- sum(diag(s)) / p
  if (!(mu > 0)) {
    abort_argument(sprintf("%s has no variance: every channel is constant.",
                           label), call)
  }
  rho <- if (estimator == "ledoit_wolf") {
    ledoit_wolf_intensity(centred, s, mu)
  } else {
    oas_intensity(s, n, p)
  }
  covariance <- (1 - rho) * s
  diag(covariance) <- diag(covariance) + rho * mu
  list(covariance = covariance, shrinkage = rho)
}

# Ledoit and Wolf (2004), lemmas 3.2-3.4, with their norm |A|^2 = tr(A A')/p.
ledoit_wolf_intensity <- function(centred, s, mu) {
  n <- nrow(centred)
  p <- ncol(centred)
  target <- s
  diag(target) <- diag(target) - mu
  d2 <- sum(target^2) / p
  if (d2 == 0) return(0) # already a multiple of the identity
  # sum_k |x_k x_k' - S|^2 = sum_k |x_k|^4 - n |S|^2 (per unit of p)
  b2_bar <- (sum(rowSums(centred^2)^2) - n * sum(s^2)) / (n^2 * p)
  min(b2_bar, d2) / d2
}

# Chen, Wiesel, Eldar and Hero (2010), equation (23).
oas_intensity <- function(s, n, p) {
  trace_s2 <- sum(s^2)
  trace2 <- sum(diag(s))^2
  denominator <- (n + 1 - 2 / p) * (trace_s2 - trace2 / p)
  if (denominator <= 0) return(1)
  min(1, ((1 - 2 / p) * trace_s2 + trace2) / denominator)
}

# A covariance whose numerical rank is below its order is no SPD matrix.
check_full_rank <- function(covariance, n, label, call) {
  values <- eigen(covariance, symmetric = TRUE, only.values = TRUE)$values
  p <- length(values)
  if (values[[p]] <= p * .Machine$double.eps * values[[1L]]) {
    abort_argument(sprintf(paste(
      "The sample covariance of %s is singular (%d samples of %d",
      "channels, or channels that are constant or collinear):",
      "use estimator = \"ledoit_wolf\" or \"oas\"."), label, n, p), call)
  }
}

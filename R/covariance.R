#' Covariance matrices of trials: shrinkage, robust, delay-embedded, projected
#'
#' One covariance matrix per trial (epoch, window, session) from a
#' `samples x channels x trials` array, a list of `samples x channels`
#' matrices (of any lengths) or one matrix, returned as the
#' `channels x channels x trials` array that the other functions of velmora
#' take.
#'
#' @section Estimators:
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
#'     \eqn{\bar b^2 = n^{-2} \sum_k \|x_k x_k^T - S\|^2}{bbar^2 = n^(-2) sum_k
#'     ||x_k x_k^T - S||^2} and \eqn{b^2 = \min(\bar b^2, d^2)}{b^2 =
#'     min(bbar^2, d^2)}, in the Frobenius norm.}
#'   \item{`"oas"`}{the oracle approximating shrinkage of Chen et al. (2010):
#'     \eqn{\rho = \min\{1, [(1 - 2/p)\,\mathrm{tr}(S^2) +
#'     \mathrm{tr}^2(S)] / [(n + 1 - 2/p)(\mathrm{tr}(S^2) -
#'     \mathrm{tr}^2(S)/p)]\}}{rho = min(1, [(1 - 2/p) tr(S^2) + tr(S)^2] /
#'     [(n + 1 - 2/p) (tr(S^2) - tr(S)^2 / p)])}.}
#'   \item{`"tyler"`}{Tyler's M-estimator of shape with shrinkage (Chen,
#'     Wiesel and Hero 2011), the fixed point of
#'     \eqn{\tilde\Sigma_{j+1} = (1 - \rho)\, \frac{p}{n} \sum_k
#'     \frac{x_k x_k^T}{x_k^T \Sigma_j^{-1} x_k} + \rho I}{tilde(Sigma)_(j+1) =
#'     (1 - rho) (p / n) sum_k x_k x_k^T / (x_k^T Sigma_j^(-1) x_k) + rho I},
#'     \eqn{\Sigma_{j+1} = p\, \tilde\Sigma_{j+1} /
#'     \mathrm{tr}(\tilde\Sigma_{j+1})}{Sigma_(j+1) = p tilde(Sigma)_(j+1) /
#'     tr(tilde(Sigma)_(j+1))}, from \eqn{\Sigma_0 = I}{Sigma_0 = I}, with the
#'     samples \eqn{x_k}{x_k} centred at their spatial median (Weiszfeld's
#'     iteration), since the mean of heavy-tailed data is no centre. It
#'     estimates the shape of an elliptical distribution, normalised to trace
#'     \eqn{p}{p}: the scale of the data is not estimated, so the estimate of
#'     \eqn{c X}{c X} is that of \eqn{X}{X}. By default \eqn{\rho}{rho} is their
#'     oracle-approximating intensity \eqn{\min\{1, [p^2 + (1 - 2/p)
#'     \mathrm{tr}(R^2)] / [p^2 - np - 2n + (n + 1 + 2(n - 1)/p)
#'     \mathrm{tr}(R^2)]\}}{min(1, [p^2 + (1 - 2/p) tr(R^2)] / [p^2 - np - 2n +
#'     (n + 1 + 2(n - 1)/p) tr(R^2)])} with \eqn{R = \frac{p}{n} \sum_k x_k
#'     x_k^T / \|x_k\|^2}{R = (p / n) sum_k x_k x_k^T / ||x_k||^2}. The
#'     iteration stops when \eqn{\|\Sigma_{j+1} - \Sigma_j\|_F \le
#'     \mathrm{tol}\, \|\Sigma_j\|_F}{||Sigma_(j+1) - Sigma_j||_F <= tol
#'     ||Sigma_j||_F}; a trial that does not converge in `max_iter` iterations
#'     gives a warning of class `"velmora_convergence_warning"`. Options in
#'     `...`: `shrinkage` (`"auto"` or a number in \[0, 1\]; 0 is Tyler's
#'     estimator and needs more samples than channels), `tol` (default `1e-8`)
#'     and `max_iter` (default 200).}
#'   \item{`"mcd"`}{the reweighted minimum covariance determinant estimate
#'     of [robustbase::covMcd()] (package robustbase, which must be
#'     installed), with the options in `...` passed on to it.}
#' }
#' The shrinkage intensities are clamped into \eqn{[16 p^2 \epsilon, 1]}{[16 p^2
#' epsilon, 1]} (\eqn{\epsilon}{epsilon} the machine precision), so the
#' shrinkage estimates are positive definite, with condition number at most
#' \eqn{1 / (16 p \epsilon)}{1 / (16 p epsilon)}, for any number of samples (at
#' least two); a trial whose channels are all constant has no covariance to
#' shrink and is an error. Every estimator but Tyler's is scale-equivariant: the
#' data are scaled by a power of two before the estimate, and the estimate
#' scaled back, so that data near the limits of the floating-point range give
#' the scaled estimate (or an error where the estimate itself overflows or
#' underflows).
#'
#' @section Delays, prototypes and projection:
#' These apply to every trial, in this order, before the estimate.
#' \describe{
#'   \item{`prototypes`}{the event-related covariance of Barachant and
#'     Congedo (2014): a `samples x k` matrix \eqn{P}{P} (for instance
#'     class-average responses, see [spd_prototypes()]) is stacked onto
#'     every trial \eqn{X}{X} as \eqn{[P, X]}{[P, X]}, so the estimate is
#'     \eqn{(k + p) \times (k + p)}{(k + p) x (k + p)}. Every trial must have as
#'     many samples as \eqn{P}{P}.}
#'   \item{`lags`}{the time-delay (Hankel) embedding: with delays
#'     \eqn{l_1, \dots, l_m}{l_1, ..., l_m} a trial becomes \eqn{[X(t - l_1),
#'     \dots, X(t - l_m)]}{[X(t - l_1), ..., X(t - l_m)]} over the samples
#'     \eqn{t = \max l + 1, \dots, n}{t = max(l) + 1, ..., n} where every delay
#'     exists, \eqn{mp}{mp} channels named `<channel>_lag<l>`.}
#'   \item{`rank`}{after average referencing (or any linear constraint on
#'     the channels) every trial's covariance is singular. With `rank` a
#'     number \eqn{r}{r}, or `"auto"`, every trial is projected onto the
#'     leading \eqn{r}{r} eigenvectors \eqn{U}{U} of the pooled covariance
#'     \eqn{\sum_i X_i^T X_i / \sum_i n_i}{sum_i X_i^T X_i / sum_i n_i} (trials
#'     centred), \eqn{X_i U}{X_i U}, and then estimated. `"auto"` keeps the
#'     eigenvalues above \eqn{10^{-10}}{10^(-10)} times the largest. The
#'     projection is kept in the attribute `projection`, an object of class
#'     `"spd_projection"` whose [predict()][predict.spd_projection] method
#'     treats new trials exactly the same way.}
#' }
#'
#' @param x A `samples x channels x trials` array, a list of
#'   `samples x channels` matrices with the same channels (the numbers of
#'   samples may differ), or one `samples x channels` matrix; at least two
#'   samples per trial.
#' @param estimator `"sample"`, `"ledoit_wolf"`, `"oas"`, `"tyler"` or
#'   `"mcd"` (or a unique prefix).
#' @param lags `NULL`, or distinct whole numbers of at least 0: the delays,
#'   in samples, of the time-delay embedding.
#' @param prototypes `NULL`, a `samples x k` numeric matrix, or an object
#'   from [spd_prototypes()], stacked onto every trial.
#' @param rank `NULL` (no projection), a whole number, or `"auto"`.
#' @param ... Options of the estimator: `shrinkage`, `tol` and `max_iter`
#'   for `"tyler"`, arguments of [robustbase::covMcd()] for `"mcd"`; none
#'   for the others.
#' @return A `channels x channels x trials` array, named after the channels
#'   (the column names of the trials, with the prototypes' names and the
#'   delay suffixes) and the trials (the names of a list, the third
#'   `dimnames` of an array). For the shrinkage estimators and Tyler's, the
#'   attribute `shrinkage` holds each trial's intensity \eqn{\rho}{rho}; for
#'   Tyler's, `iterations` and `converged` hold each trial's iteration
#'   count and whether it converged; with `rank`, `projection` holds the
#'   fitted projection.
#' @section Errors: Malformed input, fewer than two samples per trial (after
#'   the delays), delays or prototypes that do not fit a trial, and a
#'   singular estimate raise errors of class `"velmora_argument_error"`
#'   that name the argument and the trial; an estimate beyond the
#'   floating-point range raises a `"velmora_numerical_error"`. The
#'   arguments are never modified.
#' @references
#' Ledoit O, Wolf M (2004). A well-conditioned estimator for
#' large-dimensional covariance matrices. *Journal of Multivariate
#' Analysis*, 88(2), 365-411.
#'
#' Chen Y, Wiesel A, Eldar YC, Hero AO (2010). Shrinkage algorithms for MMSE
#' covariance estimation. *IEEE Transactions on Signal Processing*, 58(10),
#' 5016-5029.
#'
#' Chen Y, Wiesel A, Hero AO (2011). Robust shrinkage estimation of
#' high-dimensional covariance matrices. *IEEE Transactions on Signal
#' Processing*, 59(9), 4097-4107.
#'
#' Tyler DE (1987). A distribution-free M-estimator of multivariate scatter.
#' *The Annals of Statistics*, 15(1), 234-251.
#'
#' Rousseeuw PJ, Van Driessen K (1999). A fast algorithm for the minimum
#' covariance determinant estimator. *Technometrics*, 41(3), 212-223.
#'
#' Barachant A, Congedo M (2014). A plug&play P300 BCI using information
#' geometry. arXiv:1409.0107.
#' @seealso [spd_prototypes()], [spd_condition()], [spd_cospectra()].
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
#' # the signal and two delayed copies: 24 x 24 matrices
#' dim(spd_covariance(trials, lags = c(0, 2, 4)))
#' # Tyler's shape estimate, robust to heavy tails
#' heavy <- list(matrix(rt(200 * 4, df = 2), 200))
#' spd_covariance(heavy, "tyler")[, , 1]
#' # average-referenced trials: project onto the 7-dimensional subspace
#' referenced <- sweep(trials, c(1, 3), apply(trials, c(1, 3), mean))
#' covs <- spd_covariance(referenced, rank = "auto")
#' dim(covs)
#' new_covs <- predict(attr(covs, "projection"), referenced[, , 1:2])
#' @export
spd_covariance <- function(x, estimator = c("sample", "ledoit_wolf", "oas",
                                            "tyler", "mcd"),
                           lags = NULL, prototypes = NULL, rank = NULL, ...) {
  covariances(x, "x", estimator, lags, prototypes, rank, list(...), sys.call())
}

# The body of spd_covariance(), with the trials given as argument `arg`.
covariances <- function(x, arg, estimator, lags, prototypes, rank, dots, call) {
  estimator <- check_choice(estimator, covariance_estimators, "estimator", call)
  options <- estimator_options(estimator, dots, call)
  lags <- check_lags(lags, call)
  prototypes <- check_prototypes(prototypes, call)
  if (is.null(rank) && is.null(prototypes) && estimator %in% moment_estimators) {
    return(moment_estimates(x, arg, lags, estimator, call))
  }
  trials <- prepare_trials(x, arg, lags, prototypes, call)
  if (is.null(rank)) return(estimate_trials(trials, estimator, options, call))
  projection <- fit_projection(trials, rank, call)
  out <- estimate_trials(project_trials(trials, projection$basis), estimator,
                         options, call)
  attr(out, "projection") <- structure(c(projection, list(
    channels = channel_count(x, arg, call), lags = lags,
    prototypes = prototypes, estimator = estimator, options = options
  )), class = "spd_projection")
  out
}

covariance_estimators <- c("sample", "ledoit_wolf", "oas", "tyler", "mcd")

# The estimators that need only the centred cross-products, which the C++
# kernel forms without copying an array's trials or embedding in R.
moment_estimators <- c("sample", "ledoit_wolf", "oas")

# The sample and shrinkage estimates of plain trials, delays included.
moment_estimates <- function(x, arg, lags, estimator, call) {
  trials <- trial_views(x, arg, call)
  labels <- trial_labels(x, arg, trials$count)
  channels <- lag_names(trials$channels, lags)
  lags <- if (is.null(lags)) 0L else lags
  if (!is.null(trials$array)) check_reach(lags, nrow(trials$array), labels[[1L]], call)
  estimates <- lapply(seq_len(trials$count), function(i) {
    m <- if (is.null(trials$list)) trials$array else trials$list[[i]]
    n <- nrow(m)
    if (!is.null(trials$list)) check_reach(lags, n, labels[[i]], call)
    index <- if (is.null(trials$list)) i - 1L else 0L
    moments <- trial_moments_cpp(m, index, lags)
    if (!moments$finite) {
      abort_argument(sprintf("%s must not contain NA, NaN or infinite values.",
                             labels[[i]]), call)
    }
    estimate_from_moments(moments, estimator, labels[[i]], call)
  })
  assemble_estimates(estimates, channels, trials$names, estimator)
}

# An array as it is (no copy per trial) or the trials as a list, checked
# but for finiteness, with their count, channel names and names.
trial_views <- function(x, arg, call) {
  if (is.array(x) && length(dim(x)) == 3L) {
    d <- dim(x)
    problem <- if (!typeof(x) %in% numeric_types) {
      "%s must be a numeric matrix."
    } else {
      shape_problem(d[[1L]], d[[2L]], d[[2L]])
    }
    if (d[[3L]] == 0L) abort_argument(sprintf("`%s` must hold at least one trial.", arg), call)
    if (!is.null(problem)) {
      abort_argument(sprintf(problem, trial_labels(x, arg, 1L)), call)
    }
    return(list(array = as_double(x), count = d[[3L]], channels = dimnames(x)[[2L]],
                names = dimnames(x)[[3L]]))
  }
  trials <- check_trials(x, arg, call, finite = FALSE)
  list(list = trials, count = length(trials), channels = colnames(trials[[1L]]),
       names = names(trials))
}

# The number of channels of the (first) trial, without slicing an array.
channel_count <- function(x, arg, call) {
  if (is.array(x) && length(dim(x)) == 3L) return(dim(x)[[2L]])
  first <- as_trial_list(x, arg, call)[1L][[1L]]
  if (is.matrix(first)) ncol(first) else NA_integer_
}

# The samples needed are counted in double: reach + 2 overflows an integer
# for the largest delays.
check_reach <- function(lags, n, label, call) {
  reach <- max(lags)
  if (n - reach < 2L) {
    abort_argument(sprintf(paste(
      "`lags` reach %d samples back, but %s has %d samples: it needs at",
      "least %.0f."), reach, label, n, as.double(reach) + 2), call)
  }
}

lag_names <- function(channels, lags) {
  if (is.null(channels) || is.null(lags)) return(channels)
  paste0(rep(channels, length(lags)), "_lag", rep(lags, each = length(channels)))
}

# The estimate from the kernel's cross-products of the (scaled) centred
# samples, scaled back.
estimate_from_moments <- function(moments, estimator, label, call) {
  n <- moments$rows
  out <- if (estimator == "sample") {
    covariance <- moments$cross / (n - 1)
    check_full_rank(covariance, n, label, call)
    list(covariance = covariance)
  } else {
    shrink(moments$cross / n, n, moments$fourth, estimator, label, call)
  }
  out$covariance <- scale_back(out$covariance, moments$exponent, label, call)
  out
}

assemble_estimates <- function(estimates, channels, names, estimator) {
  p <- nrow(estimates[[1L]]$covariance)
  out <- array(unlist(lapply(estimates, `[[`, "covariance"), use.names = FALSE),
               c(p, p, length(estimates)))
  dimnames(out) <- list(channels, channels, names)
  if (estimator %in% c("ledoit_wolf", "oas", "tyler")) {
    attr(out, "shrinkage") <- vapply(estimates, `[[`, numeric(1), "shrinkage")
  }
  if (estimator == "tyler") {
    attr(out, "iterations") <- vapply(estimates, `[[`, integer(1), "iterations")
    attr(out, "converged") <- vapply(estimates, `[[`, logical(1), "converged")
  }
  out
}

# The options of the estimator from `...`, checked, with their defaults.
estimator_options <- function(estimator, dots, call, arg = "...") {
  if (estimator == "mcd") {
    if (!requireNamespace("robustbase", quietly = TRUE)) {
      abort_argument(paste("`estimator` = \"mcd\" needs the package robustbase:",
                           "install.packages(\"robustbase\")."), call)
    }
    return(dots)
  }
  known <- if (estimator == "tyler") c("shrinkage", "tol", "max_iter") else character()
  unknown <- setdiff(names2(dots), known)
  if (length(unknown) > 0L) {
    abort_argument(sprintf("`%s` has %s, which estimator = \"%s\" does not take.",
                           arg, paste0("`", unknown, "`", collapse = ", "), estimator),
                   call)
  }
  if (estimator != "tyler") return(list())
  check_tyler_options(utils::modifyList(
    list(shrinkage = "auto", tol = 1e-8, max_iter = 200L), dots
  ), call)
}

names2 <- function(x) {
  n <- names(x)
  if (is.null(n)) n <- rep("", length(x))
  ifelse(n == "", "<unnamed>", n)
}

check_tyler_options <- function(options, call) {
  if (!identical(options$shrinkage, "auto") && !is_number_in(options$shrinkage, 0, 1)) {
    abort_argument("`shrinkage` must be \"auto\" or a number in [0, 1].", call)
  }
  if (!is_number_in(options$tol, 0, Inf) || options$tol == 0) {
    abort_argument("`tol` must be a single positive number.", call)
  }
  options$max_iter <- check_whole_number(options$max_iter, "max_iter", call, 1)
  options
}

# A single number in [low, high], and finite.
is_number_in <- function(x, low, high) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x >= low && x <= high
}

check_lags <- function(lags, call) {
  if (is.null(lags)) return(NULL)
  if (!are_delays(lags)) {
    abort_argument("`lags` must be distinct whole numbers of at least 0.", call)
  }
  # delays are counted in samples, and no trial has more rows than an integer
  if (any(lags > .Machine$integer.max)) {
    abort_argument(sprintf(
      "`lags` must be distinct whole numbers from 0 to %d, not %.0f.",
      .Machine$integer.max, max(lags)), call)
  }
  as.integer(lags)
}

are_delays <- function(lags) {
  is.numeric(lags) && length(lags) > 0L && all(is.finite(lags)) &&
    all(lags == round(lags) & lags >= 0) && anyDuplicated(lags) == 0L
}

# The prototypes as a samples x k matrix with column names, or NULL.
check_prototypes <- function(prototypes, call) {
  if (is.null(prototypes)) return(NULL)
  if (inherits(prototypes, "spd_prototypes")) return(prototypes$prototypes)
  if (!is_numeric_matrix(prototypes) || ncol(prototypes) == 0L) {
    abort_argument(paste("`prototypes` must be a samples x k numeric matrix or",
                         "an object from spd_prototypes()."), call)
  }
  if (!all(is.finite(prototypes))) {
    abort_argument("`prototypes` must not contain NA, NaN or infinite values.", call)
  }
  as_double(prototypes)
}

# The trials, checked, with the prototypes stacked on and the delays
# embedded; each carries its label (`x[[i]]`) in the attribute "label".
prepare_trials <- function(x, arg, lags, prototypes, call) {
  trials <- check_trials(x, arg, call)
  trials <- Map(function(m, label) {
    if (!is.null(prototypes)) m <- stack_prototypes(m, prototypes, label, call)
    if (!is.null(lags)) m <- embed_delays(m, lags, label, call)
    attr(m, "label") <- label
    m
  }, trials, trial_labels(x, arg, length(trials)))
  trials
}

trial_labels <- function(x, arg, count) {
  if (is.matrix(x)) return(sprintf("`%s`", arg))
  format <- if (is.list(x)) "`%s[[%d]]`" else "`%s[, , %d]`"
  sprintf(format, arg, seq_len(count))
}

stack_prototypes <- function(m, prototypes, label, call) {
  if (nrow(prototypes) != nrow(m)) {
    abort_argument(sprintf(
      "`prototypes` has %d samples (rows), but %s has %d: they must be equal.",
      nrow(prototypes), label, nrow(m)), call)
  }
  names <- c(colnames(prototypes) %||% paste0("prototype", seq_len(ncol(prototypes))),
             colnames(m) %||% paste0("channel", seq_len(ncol(m))))
  out <- cbind(prototypes, m)
  colnames(out) <- if (is.null(colnames(prototypes)) && is.null(colnames(m))) {
    NULL
  } else {
    names
  }
  out
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# [x(t - l1), x(t - l2), ...] for t over the samples where every delay
# exists.
embed_delays <- function(m, lags, label, call) {
  check_reach(lags, nrow(m), label, call)
  rows <- seq.int(max(lags) + 1L, nrow(m))
  out <- do.call(cbind, lapply(lags, function(l) m[rows - l, , drop = FALSE]))
  colnames(out) <- lag_names(colnames(m), lags)
  out
}

# The trials as a list of samples x channels matrices, checked.
check_trials <- function(x, arg, call, finite = TRUE) {
  trials <- as_trial_list(x, arg, call)
  if (length(trials) == 0L) {
    abort_argument(sprintf("`%s` must hold at least one trial.", arg), call)
  }
  labels <- trial_labels(x, arg, length(trials))
  for (i in seq_along(trials)) {
    problem <- trial_problem(trials[[i]], ncol(trials[[1L]]), finite)
    if (!is.null(problem)) abort_argument(sprintf(problem, labels[[i]]), call)
  }
  lapply(trials, as_double)
}

as_trial_list <- function(x, arg, call) {
  if (is.list(x) && !is.data.frame(x)) return(x)
  if (is.matrix(x)) return(list(x))
  if (!is.array(x) || length(dim(x)) != 3L) {
    abort_argument(sprintf(paste(
      "`%s` must be a samples x channels x trials array, a list of",
      "samples x channels matrices or one matrix."), arg), call)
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
trial_problem <- function(m, channels, finite = TRUE) {
  if (!is_numeric_matrix(m)) return("%s must be a numeric matrix.")
  problem <- shape_problem(nrow(m), ncol(m), channels)
  if (!is.null(problem)) return(problem)
  if (finite && !all(is.finite(m))) {
    return("%s must not contain NA, NaN or infinite values.")
  }
  NULL
}

shape_problem <- function(n, p, channels) {
  if (p == 0L) return("%s must have at least one channel (column).")
  if (p != channels) {
    return(sprintf("%%s must have %d channels (columns), not %d.", channels, p))
  }
  if (n < 2L) return(sprintf("%%s must have at least 2 samples (rows), not %d.", n))
  NULL
}

# The estimates of the prepared trials as a p x p x trials array.
estimate_trials <- function(trials, estimator, options, call) {
  estimates <- lapply(trials, function(m) {
    estimate_trial(m, estimator, options, attr(m, "label"), call)
  })
  out <- assemble_estimates(estimates, colnames(trials[[1L]]), names(trials), estimator)
  if (estimator == "tyler" && !all(attr(out, "converged"))) {
    warn_tyler(estimates, trials, options, call)
  }
  out
}

# One prepared trial's estimate. Tyler's and the MCD need the samples, the
# others only the kernel's cross-products. Samples whose squares could
# overflow or underflow are scaled by a power of two (exactly), and the
# estimate is scaled back.
estimate_trial <- function(x, estimator, options, label, call) {
  if (estimator %in% moment_estimators) {
    return(estimate_from_moments(trial_moments_cpp(x, 0L, 0L), estimator, label, call))
  }
  bounds <- range(x)
  top <- max(-bounds[[1L]], bounds[[2L]])
  e <- if (top > 0) as.integer(ceiling(log2(top))) else 0L
  if (abs(e) <= 400L) e <- 0L
  scaled <- if (e == 0L) x else times_power_of_two(x, -e)
  if (estimator == "tyler") return(tyler_estimate(scaled, options, label, call))
  out <- mcd_estimate(scaled, options, label, call)
  out$covariance <- scale_back(out$covariance, e, label, call)
  out
}

# x * 2^k, in two steps where 2^k itself would overflow or underflow.
times_power_of_two <- function(x, k) {
  if (abs(k) <= 1000L) return(x * 2^k)
  half <- k %/% 2L
  x * 2^half * 2^(k - half)
}

scale_back <- function(covariance, e, label, call) {
  if (e == 0L) return(covariance)
  out <- times_power_of_two(covariance, 2L * e)
  if (!all(is.finite(out))) {
    abort_numerical(sprintf(paste(
      "The covariance of %s overflows: its entries exceed the largest double",
      "(%.3g)."), label, .Machine$double.xmax), call)
  }
  if (min(diag(out)) < .Machine$double.xmin) {
    abort_numerical(sprintf(paste(
      "The covariance of %s underflows: its variances are below the smallest",
      "normal double (%.3g)."), label, .Machine$double.xmin), call)
  }
  out
}

abort_numerical <- function(message, call) {
  stop(structure(
    class = c("velmora_numerical_error", "velmora_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

shrink <- function(s, n, fourth, estimator, label, call) {
  p <- ncol(s)
  mu <- sum(diag(s)) / p
  if (!(mu > 0)) {
    abort_argument(sprintf("%s has no variance: every channel is constant.",
                           label), call)
  }
  rho <- if (estimator == "ledoit_wolf") {
    ledoit_wolf_intensity(s, n, fourth, mu)
  } else {
    oas_intensity(s, n, p)
  }
  # Rounding can push an intensity of 0 below it; at least 16 p^2 eps keeps
  # the estimate numerically SPD (condition number at most 1 / (16 p eps)).
  rho <- min(1, max(rho, 16 * p^2 * .Machine$double.eps))
  covariance <- (1 - rho) * s
  diag(covariance) <- diag(covariance) + rho * mu
  list(covariance = covariance, shrinkage = rho)
}

# Ledoit and Wolf (2004), lemmas 3.2-3.4, with their norm |A|^2 = tr(A A')/p.
# `fourth` is sum_k |x_k|^4 over the centred samples.
ledoit_wolf_intensity <- function(s, n, fourth, mu) {
  p <- ncol(s)
  target <- s
  diag(target) <- diag(target) - mu
  d2 <- sum(target^2) / p
  if (d2 == 0) return(0) # already a multiple of the identity
  # sum_k |x_k x_k' - S|^2 = sum_k |x_k|^4 - n |S|^2 (per unit of p)
  b2_bar <- (fourth - n * sum(s^2)) / (n^2 * p)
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

# A covariance whose numerical rank is below its order is no SPD matrix. The
# pivoted Cholesky factorisation finds the rank at the cost of a third of an
# eigendecomposition.
check_full_rank <- function(covariance, n, label, call) {
  p <- ncol(covariance)
  tol <- p * .Machine$double.eps * max(diag(covariance))
  factor <- suppressWarnings(chol(covariance, pivot = TRUE, tol = tol))
  if (attr(factor, "rank") < p || !(max(diag(covariance)) > 0)) {
    abort_argument(sprintf(paste(
      "The sample covariance of %s is singular (%d samples of %d",
      "channels, or channels that are constant or collinear):",
      "use estimator = \"ledoit_wolf\" or \"oas\"."), label, n, p), call)
  }
}

mcd_estimate <- function(scaled, options, label, call) {
  fit <- tryCatch(
    do.call(robustbase::covMcd, c(list(scaled), options)),
    error = function(e) {
      abort_argument(sprintf("robustbase::covMcd() fails on %s: %s", label,
                             conditionMessage(e)), call)
    }
  )
  covariance <- unname(fit$cov)
  p <- ncol(covariance)
  if (!all(is.finite(covariance)) ||
      attr(suppressWarnings(chol(covariance, pivot = TRUE)), "rank") < p) {
    abort_argument(sprintf(paste(
      "The minimum covariance determinant estimate of %s is singular (%d",
      "samples of %d channels): more than half of the samples lie in a",
      "subspace."), label, nrow(scaled), p), call)
  }
  list(covariance = covariance)
}

# Chen, Wiesel and Hero (2011): the fixed point of the shrunk Tyler map,
# normalised to trace p, about the spatial median (the mean of heavy-tailed
# data is no centre), in the C++ kernel.
tyler_estimate <- function(x, options, label, call) {
  shrinkage <- if (identical(options$shrinkage, "auto")) -1 else options$shrinkage
  if (all(x == rep(x[1L, ], each = nrow(x)))) {
    abort_argument(sprintf("%s has no variance: every channel is constant.",
                           label), call)
  }
  fit <- tyler_cpp(x, shrinkage, options$tol, options$max_iter)
  if (fit$iterations == 0L) {
    abort_argument(sprintf(paste(
      "Tyler's estimate of %s needs more samples (%d) than channels (%d):",
      "use shrinkage > 0."), label, fit$samples, ncol(x)), call)
  }
  if (!all(is.finite(fit$covariance)) || !is.finite(fit$change)) {
    abort_argument(sprintf(paste(
      "Tyler's estimate of %s is undefined: a channel is constant or the",
      "channels are collinear. Drop such channels, or use estimator =",
      "\"ledoit_wolf\" or \"oas\"."), label), call)
  }
  list(covariance = fit$covariance, shrinkage = fit$shrinkage,
       iterations = fit$iterations, converged = fit$change <= options$tol,
       change = fit$change)
}

warn_tyler <- function(estimates, trials, options, call) {
  failed <- which(!vapply(estimates, `[[`, logical(1), "converged"))
  first <- failed[[1L]]
  message <- sprintf(paste(
    "Tyler's estimate did not converge in %d iterations for %d trial(s),",
    "first %s: the relative change is %.3g, above `tol` = %.3g."),
    options$max_iter, length(failed), attr(trials[[first]], "label"),
    estimates[[first]]$change, options$tol)
  warning(structure(
    class = c("velmora_convergence_warning", "warning", "condition"),
    list(message = message, call = call)
  ))
}

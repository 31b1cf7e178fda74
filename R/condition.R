#' How well conditioned symmetric matrices are
#'
#' For each matrix, its extreme eigenvalues, its condition number in the
#' 2-norm and whether it is numerically symmetric positive-definite: the
#' report to read before handing estimates to the geometry, which divides
#' by the smallest eigenvalue.
#'
#' A matrix \eqn{A}{A} of order \eqn{p}{p} counts as symmetric when
#' \eqn{\max_{ij} |a_{ij} - a_{ji}| \le 100\, \epsilon \max_{ij}
#' |a_{ij}|}{max_ij |a_ij - a_ji| <= 100 epsilon max_ij |a_ij|}, and as
#' numerically SPD when it is symmetric and its eigenvalues satisfy
#' \eqn{\lambda_{\min} > p\, \epsilon\, \lambda_{\max}}{lambda_min > p epsilon
#' lambda_max} (\eqn{\epsilon}{epsilon} the machine precision), that is when its
#' condition number \eqn{\kappa = \lambda_{\max} / \lambda_{\min}}{kappa =
#' lambda_max / lambda_min} is below \eqn{1 / (p \epsilon)}{1 / (p epsilon)}:
#' beyond it, the smallest eigenvalue is lost in the rounding errors of the
#' largest. The eigenvalues are those of the symmetric part \eqn{(A + A^T) /
#' 2}{(A + A^T) / 2}.
#'
#' @param x A square matrix, an `n x n x N` array or a list of square
#'   matrices.
#' @return A data frame with one row per matrix (named after the matrices)
#'   and the columns `min_eigenvalue`, `max_eigenvalue`, `condition`
#'   (`Inf` when the smallest eigenvalue is not positive), `symmetric` and
#'   `spd`.
#' @examples
#' set.seed(4)
#' trials <- array(rnorm(10 * 8 * 3), c(10, 8, 3))
#' spd_condition(spd_covariance(trials, "ledoit_wolf"))
#' spd_condition(diag(c(1, 1e-20)))
#' @export
spd_condition <- function(x) {
  call <- sys.call()
  x <- check_operand(x, "x", call, symmetric = FALSE)
  matrices <- if (is.matrix(x)) {
    list(x)
  } else if (is.list(x)) {
    x
  } else {
    lapply(seq_len(dim(x)[[3L]]), function(i) matrix(x[, , i], dim(x)[[1L]]))
  }
  rows <- lapply(matrices, condition_of)
  out <- as.data.frame(do.call(rbind, lapply(rows, as.data.frame)))
  out$symmetric <- as.logical(out$symmetric)
  out$spd <- as.logical(out$spd)
  rownames(out) <- if (is.matrix(x)) NULL else operand_labels(x)
  out
}

condition_of <- function(m) {
  p <- nrow(m)
  symmetric <- max(abs(m - t(m))) <= 100 * .Machine$double.eps * max(abs(m))
  # Halved before adding: (m + t(m)) / 2 overflows for entries near
  # .Machine$double.xmax.
  values <- eigen(m / 2 + t(m) / 2, symmetric = TRUE, only.values = TRUE)$values
  low <- values[[p]]
  high <- values[[1L]]
  list(min_eigenvalue = low, max_eigenvalue = high,
       condition = if (low > 0) high / low else Inf, symmetric = symmetric,
       spd = symmetric && low > p * .Machine$double.eps * high)
}

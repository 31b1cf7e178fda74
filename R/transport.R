#' Parallel transport of tangent vectors
#'
#' Moves tangent vectors at `sigma` along the geodesic from `sigma` to
#' `lambda`, keeping their inner products: for tangent vectors \eqn{U, V}{U, V}
#' at \eqn{\Sigma}{Sigma}, \eqn{\langle P U, P V\rangle_\Lambda = \langle U,
#' V\rangle_\Sigma}{<P U, P V>_Lambda = <U, V>_Sigma}. The geodesic's own
#' velocity arrives as the reversed velocity at `lambda`:
#' \eqn{P(\mathrm{Log}_\Sigma \Lambda) = -\mathrm{Log}_\Lambda
#' \Sigma}{P(Log_Sigma(Lambda)) = -Log_Lambda(Sigma)}. Transport is how data
#' from different sessions or subjects, each centred at its own mean, are
#' brought to a common point.
#'
#' \describe{
#'   \item{`"affine_invariant"`}{\eqn{E V E^T}{E V E^T} with \eqn{E =
#'     \Sigma^{1/2} (\Sigma^{-1/2} \Lambda \Sigma^{-1/2})^{1/2}
#'     \Sigma^{-1/2}}{E = Sigma^(1/2) (Sigma^(-1/2) Lambda Sigma^(-1/2))^(1/2)
#'     Sigma^(-1/2)}, computed with the Cholesky factor \eqn{L}{L} of
#'     \eqn{\Sigma}{Sigma} in place of \eqn{\Sigma^{1/2}}{Sigma^(1/2)} (the two
#'     give the same \eqn{E}{E}).}
#'   \item{`"log_euclidean"`}{\eqn{D\exp(\log\Lambda)
#'     [D\log(\Sigma)[V]]}{Dexp(log(Lambda))[Dlog(Sigma)[V]]}.}
#'   \item{`"bures_wasserstein"`}{there is no closed form in general. The
#'     transport equation along the geodesic \eqn{\gamma(t) = (I + tW)
#'     \Sigma (I + tW)}{gamma(t) = (I + t W) Sigma (I + t W)}, \eqn{W =
#'     \mathrm{Log}_\Sigma\Lambda}{W = Log_Sigma(Lambda)}, is \eqn{\gamma V' +
#'     V' \gamma = -(R + R^T)}{gamma V' + V' gamma = -(R + R^T)} with \eqn{R = V
#'     W \Sigma (I + tW)}{R = V W Sigma (I + t W)}; it is integrated by the
#'     classical fourth-order Runge-Kutta scheme with steps of 0.01 divided by
#'     the rate at which the geodesic moves (the largest \eqn{|w| / (1 +
#'     tw)}{|w| / (1 + t w)} over the eigenvalues \eqn{w}{w} of \eqn{W}{W}),
#'     accurate to about \eqn{10^{-10}}{10^(-10)}. When \eqn{\Sigma}{Sigma} and
#'     \eqn{\Lambda}{Lambda} commute, the closed form: in their common
#'     eigenbasis each entry of \eqn{V}{V} is scaled by \eqn{\sqrt{(d_i + d_j) /
#'     (l_i + l_j)}}{sqrt((d_i + d_j) / (l_i + l_j))}.}
#'   \item{`"log_cholesky"`}{in Cholesky coordinates, \eqn{\lfloor X\rfloor
#'     + D(K) D(L)^{-1} D(X)}{floor(X) + D(K) D(L)^(-1) D(X)}, carried back as
#'     \eqn{K \mathcal{T}^T + \mathcal{T} K^T}{K T^T + T K^T} (Lin 2019).}
#' }
#'
#' @param v Tangent vectors at `sigma`: a matrix of its size, or an
#'   `n x n x N` array or a list of matrices, all moved along the same
#'   geodesic (whose factorisations are computed once).
#' @inheritParams spd_log
#' @return The transported vectors at `lambda`, exactly symmetric: a matrix,
#'   or an `n x n x N` array.
#' @section Errors: As for [spd_log()].
#' @references
#' Malagò L, Montrucchio L, Pistone G (2018). Wasserstein Riemannian geometry
#' of Gaussian densities. *Information Geometry*, 1, 137-179.
#'
#' Lin Z (2019). Riemannian geometry of symmetric positive definite matrices
#' via Cholesky decomposition. *SIAM Journal on Matrix Analysis and
#' Applications*, 40(4), 1353-1370.
#' @examples
#' sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
#' lambda <- matrix(c(1, -0.3, -0.3, 3), 2)
#' v <- matrix(c(1, 2, 2, -1), 2)
#' pv <- spd_transport(sigma, lambda, v)
#' c(spd_norm(sigma, v), spd_norm(lambda, pv))
#' # the velocity of the geodesic arrives reversed
#' spd_transport(sigma, lambda, spd_log(sigma, lambda)) + spd_log(lambda, sigma)
#' @export
spd_transport <- function(sigma, lambda, v,
                          metric = c("affine_invariant", "log_euclidean",
                                     "bures_wasserstein", "log_cholesky"),
                          threads = NULL) {
  call <- sys.call()
  m <- metric_index(metric, call)
  sigma <- check_base(sigma, call)
  lambda <- check_base(lambda, call, "lambda")
  check_same_size(lambda, "lambda", sigma, "sigma", call)
  v <- check_operand(v, "v", call, nrow(sigma), "sigma", symmetric = FALSE)
  out <- .Call(`_velmora_geometry_transport_cpp`, m, sigma, lambda, v,
               check_threads(threads, call), progress_for(v))
  out <- run_core(out, c("sigma", "lambda", "v"), list(sigma, lambda, v), call)
  name_matrices(out, lambda, v)
}

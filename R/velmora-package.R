#' velmora: Riemannian geometry on symmetric positive-definite matrices
#'
#' Covariance matrices, diffusion tensors and connectivity matrices are
#' symmetric positive-definite (SPD): they live on a curved space in which
#' straight lines and Euclidean averages leave the space or swell
#' determinants. velmora gives that space its geometry under the four
#' metrics in common use, computed in a small C++ core.
#'
#' @section The four metrics:
#' \describe{
#'   \item{Affine-invariant (Pennec et al. 2006)}{Invariant under every
#'     congruence \eqn{\Sigma \mapsto A \Sigma A^T}{Sigma -> A Sigma A^T}; the
#'     natural choice for covariance matrices whose units or mixing are
#'     arbitrary. Geodesics never leave the SPD cone; each map costs two
#'     eigendecompositions.}
#'   \item{Log-Euclidean (Arsigny et al. 2007)}{The Euclidean metric carried
#'     over by the matrix logarithm: means and interpolation become plain
#'     averages of logarithms. The maps need the Frechet derivatives of the
#'     matrix exponential and logarithm, computed exactly here.}
#'   \item{Bures-Wasserstein (Bhatia, Jain and Lim 2019)}{The 2-Wasserstein
#'     distance between centred Gaussian distributions with these
#'     covariances; defined also at the boundary of the cone, it suits
#'     rank-deficient and near-singular covariance matrices.}
#'   \item{Log-Cholesky (Lin 2019)}{The Cholesky factor's strictly lower part
#'     is flat and its diagonal enters through the logarithm: the cheapest
#'     maps (one Cholesky factorisation each) with a closed-form geodesic.}
#' }
#'
#' @section Functions:
#' * Maps and geodesics: [spd_log()], [spd_exp()], [spd_geodesic()].
#' * Comparing and moving: [spd_dist()] (also pairwise, as a `"dist"`
#'   object), [spd_inner()], [spd_norm()], [spd_transport()].
#' * Isometric tangent coordinates for every metric: [spd_vec()],
#'   [spd_unvec()]; at the identity: [vec_at_identity()],
#'   [unweight_coords()].
#' * Sets of matrices: [spd_mean()], [spd_median()], [spd_tangent()],
#'   [spd_untangent()], and every function above on arrays or lists.
#' * Learning from covariance matrices: [spd_covariance()] (with
#'   Ledoit-Wolf or OAS shrinkage), [spd_mdm()], [spd_tangent_space()],
#'   [spd_recenter()]; models: [spd_kernel()], [spd_knn()]; recipe steps
#'   [step_spd_covariance()], [step_spd_recenter()], [step_spd_tangent()].
#' * Transfer across domains: [spd_align()] (Riemannian Procrustes
#'   analysis). Artifacts: [spd_potato()]. Clustering: [spd_kmeans()].
#' * Simulation: [spd_random()], [spd_simulate_domains()].
#' * Matrix functions and derivatives: [logm_spd()], [dexpm()], [dlogm()].
#' * Log-Cholesky isometries: [isometry_to_identity()],
#'   [isometry_from_identity()].
#' * Utilities: [symm_part()], [congruence()].
#'
#' Vignettes: `vignette("velmora")` and `vignette("eeg", package =
#' "velmora")`.
#'
#' The geometry functions take one matrix or a set of them (an
#' `n x n x N` array or a list of matrices) wherever a set makes sense, and
#' work on sets in one pass of compiled code, on several threads (see the
#' `threads` argument and the option `velmora.threads`).
#'
#' @section The contract of every function:
#' Every exported function either returns a finite, correct answer, or
#' raises an error of class `"velmora_error"` that names the argument at
#' fault and, in a set of matrices, the item (`x[[3]]`, `x[, , 7]`,
#' `newdata[[2]]`):
#' * `"velmora_argument_error"` for arguments that are malformed: not
#'   numeric, not square, of the wrong size, with `NA`, `NaN` or infinite
#'   entries, 0 x 0 (a matrix has at least one row), or not symmetric where a
#'   symmetric matrix is read (an SPD matrix is symmetric; a matrix that is
#'   symmetric only up to rounding, \eqn{|x_{ij} - x_{ji}| \le 100
#'   \epsilon \max|x|}{|x_ij - x_ji| <= 100 eps max|x|}, is taken as its
#'   symmetric part, as [isSymmetric()] would accept it);
#' * `"velmora_numerical_error"` for well-formed arguments without an answer:
#'   a matrix that is not positive definite (its Cholesky factorisation fails,
#'   or a pivot underflows the double range), an exponential, a distance or
#'   a norm whose value lies beyond the double range.
#'
#' No function returns `NaN`, `Inf` or 0 where the true answer is a
#' representable number (norms, inner products and distances are scaled by
#' powers of two inside), reads only half of a matrix it was given, or
#' modifies its arguments. Empty sets are fine wherever a set is (an `n x n
#' x 0` array, `list()`): they give empty results, except where a summary
#' of them is asked for (a mean of no matrices). Tangent vectors are read
#' through their symmetric part, as each function says.
#'
#' @section Threads, clusters and progress:
#' Long jobs run on several threads (the `threads` argument, the option
#' `velmora.threads`), and in blocks as futures when a parallel
#' [future::plan()] is set. They report progress through the progressr
#' package: wrap a call in `progressr::with_progress()`, or turn progress on
#' for a whole script or session with `progressr::handlers(global = TRUE)`
#' (and the bar style of your choice, e.g. `progressr::handlers("txtprogressbar")`).
#' An interrupt (Ctrl-C, Esc) stops the threads and cancels the futures of
#' the job (on future 1.40 and later).
#'
#' @references
#' Pennec X, Fillard P, Ayache N (2006). A Riemannian framework for tensor
#' computing. *International Journal of Computer Vision*, 66(1), 41-66.
#'
#' Arsigny V, Fillard P, Pennec X, Ayache N (2007). Geometric means in a novel
#' vector space structure on symmetric positive-definite matrices. *SIAM
#' Journal on Matrix Analysis and Applications*, 29(1), 328-347.
#'
#' Bhatia R, Jain T, Lim Y (2019). On the Bures-Wasserstein distance between
#' positive definite matrices. *Expositiones Mathematicae*, 37(2), 165-191.
#'
#' Lin Z (2019). Riemannian geometry of symmetric positive definite matrices
#' via Cholesky decomposition. *SIAM Journal on Matrix Analysis and
#' Applications*, 40(4), 1353-1370.
#'
#' @useDynLib velmora, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

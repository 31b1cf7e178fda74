#' velmora: Riemannian geometry on symmetric positive-definite matrices
#'
#' Logarithm and exponential maps of four metrics on symmetric
#' positive-definite (SPD) matrices, tangent coordinates, spectral matrix
#' functions and the Frechet derivatives of the matrix exponential and
#' logarithm, computed in a small C++ core.
#'
#' @keywords internal
#' @useDynLib velmora, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

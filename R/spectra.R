#' Co-spectral and coherence matrices by Welch's method
#'
#' Spectral SPD matrices of every trial, per frequency band: the co-spectra
#' (the real part of the cross-spectral density, summed over the band) and
#' the coherence.
#'
#' @section Estimate:
#' Each trial is cut into segments of `window` samples that overlap by the
#' fraction `overlap`; each segment is centred, multiplied by the periodic
#' Hann window \eqn{w_t = \frac12 - \frac12 \cos(2\pi t / L)}{w_t = 1/2 - 1/2
#' cos(2 pi t / L)}, \eqn{t = 0, \dots, L - 1}{t = 0, ..., L - 1}, and
#' transformed by [stats::mvfft()]. With \eqn{F_k}{F_k} the transform of a
#' segment at frequency \eqn{f_k = k f_s / L}{f_k = k f_s / L}, the
#' cross-spectral density is the average over the segments of \eqn{S(f_k) =
#' \overline{F_k} F_k^T / (f_s \sum_t w_t^2)}{S(f_k) = conj(F_k) F_k^T / (f_s
#' sum_t w_t^2)}.
#'
#' `spd_cospectra()` returns, for each band \eqn{B}{B}, \eqn{C_B = \sum_{f_k
#' \in B} c_k\, \mathrm{Re}\, S(f_k)\, \Delta f}{C_B = sum_(f_k in B) c_k Re
#' S(f_k) Delta f} over the frequencies \eqn{0 \le f_k \le f_s / 2}{0 <= f_k <=
#' f_s / 2} of the band (both ends included), with \eqn{\Delta f = f_s /
#' L}{Delta f = f_s / L} and \eqn{c_k = 2}{c_k = 2} except at 0 and \eqn{f_s /
#' 2}{f_s / 2} where \eqn{c_k = 1}{c_k = 1}: the one-sided co-spectrum
#' integrated over the band, that is the covariance of the signal's components
#' in the band. Over every frequency (Parseval) it is the window-weighted
#' covariance \eqn{\sum_t w_t^2 x_t x_t^T / \sum_t w_t^2}{sum_t w_t^2 x_t x_t^T
#' / sum_t w_t^2} of the centred segments, averaged over the segments, which for
#' a stationary signal estimates the covariance.
#'
#' `spd_coherence()` takes \eqn{K = \sum_{f_k \in B} S(f_k)}{K = sum_(f_k in B)
#' S(f_k)} and returns for `type = "ordinary"` the magnitude-squared coherence
#' \eqn{|K_{ij}|^2 / (K_{ii} K_{jj})}{|K_ij|^2 / (K_ii K_jj)}, for
#' `"instantaneous"` \eqn{(\mathrm{Re}\, K_{ij})^2 / (K_{ii} K_{jj})}{Re(K_ij)^2
#' / (K_ii K_jj)} and for `"lagged"` \eqn{(\mathrm{Im}\, K_{ij})^2 / (K_{ii}
#' K_{jj} - (\mathrm{Re}\, K_{ij})^2)}{Im(K_ij)^2 / (K_ii K_jj - Re(K_ij)^2)}
#' (Pascual-Marqui 2007), with 0 on the diagonal. The ordinary and instantaneous
#' coherence matrices are positive semi-definite (Schur products of a
#' correlation matrix with itself); the lagged one need not be.
#'
#' The channels of each trial are scaled by powers of two before the
#' transforms, and the spectra normalised by powers of two, both exactly, so
#' that no square or product leaves the double range: the coherence, a ratio,
#' is the same for data of any scale (channel by channel) and for any `fs`
#' with the bands scaled alike, and the co-spectra scale with the square of
#' the data, or are an error of class `velmora_numerical_error` where they
#' overflow, or underflow in the power of a channel.
#'
#' A channel without power in a band (a constant one, for instance) makes the
#' co-spectrum singular and the coherence with it undefined: both are errors
#' of class `velmora_argument_error` naming the trial, the band and the
#' channel.
#'
#' @param x A `samples x channels x trials` array, a list of
#'   `samples x channels` matrices or one matrix, as in
#'   [spd_covariance()].
#' @param fs The sampling frequency, in Hz.
#' @param bands `NULL` for every frequency of the transform, or the bands: a
#'   named list of `c(low, high)` pairs in Hz, or a two-column matrix of
#'   them (one band per row, named by the row names).
#' @param window The segment length \eqn{L}{L} in samples; by default 256, or
#'   the shortest trial when it is shorter.
#' @param overlap The fraction of a segment shared with the next, in
#'   \[0, 1).
#' @param type `"ordinary"`, `"instantaneous"` or `"lagged"`.
#' @return A `channels x channels x trials x bands` array, named after the
#'   channels, the trials and the bands (or the frequencies), with the
#'   attributes `frequencies` (the frequencies \eqn{f_k}{f_k} of the transform)
#'   and `segments` (per trial).
#' @references
#' Welch PD (1967). The use of fast Fourier transform for the estimation of
#' power spectra. *IEEE Transactions on Audio and Electroacoustics*, 15(2),
#' 70-73.
#'
#' Pascual-Marqui RD (2007). Instantaneous and lagged measurements of linear
#' and nonlinear dependence between groups of multivariate time series.
#' arXiv:0711.1455.
#' @examples
#' set.seed(5)
#' x <- array(rnorm(512 * 3 * 2), c(512, 3, 2))
#' bands <- list(low = c(1, 30), high = c(30, 60))
#' covs <- spd_cospectra(x, fs = 128, bands = bands)
#' dim(covs)
#' covs[, , 1, "low"]
#' spd_coherence(x, fs = 128, bands = bands)[, , 1, "high"]
#' @export
spd_cospectra <- function(x, fs, bands = NULL, window = NULL, overlap = 0.5) {
  call <- sys.call()
  welch <- welch_spectra(x, fs, bands, window, overlap, call)
  # c_k Delta f, with c_k the negative frequencies' share (one-sided), but at
  # 0 and fs / 2, and Delta f for the reduced fs of the transforms: the
  # co-spectrum is the same for it
  weights <- ifelse(welch$frequencies == 0 | welch$frequencies == fs / 2, 1, 2) *
    welch$reduced_fs / welch$window
  labels <- trial_labels(x, "x", length(welch$transforms))
  band_matrices(welch, weights, function(k, trial, band) {
    cospectrum(k$re, welch$exponents[[trial]], labels[[trial]], band, call)
  })
}

# A co-spectrum from that of the scaled channels (see welch_spectra()),
# scaled back. A channel without power in the band makes it singular (its
# row and column are 0), which is refused as in spd_coherence(): an exact
# zero, tested before the scaling back, which may underflow. Scaled back,
# it is an error where it leaves the double range, overflowing, or
# underflowing in the power of a channel.
cospectrum <- function(re, exponents, label, band, call) {
  silent <- which(diag(re) == 0)
  if (length(silent) > 0L) {
    abort_argument(sprintf(paste(
      "The co-spectrum of %s is singular in band %d: channel %d has no power",
      "there."), label, band, silent[[1L]]), call)
  }
  out <- times_powers_of_two(re, outer(exponents, exponents, "+"))
  if (!all(is.finite(out))) {
    abort_numerical(sprintf(paste(
      "The co-spectrum of %s overflows in band %d: its entries exceed the",
      "largest double (%.3g)."), label, band, .Machine$double.xmax), call)
  }
  low <- which(diag(out) < .Machine$double.xmin)
  if (length(low) > 0L) {
    abort_numerical(sprintf(paste(
      "The co-spectrum of %s underflows in band %d: the power of channel %d",
      "is below the smallest normal double (%.3g)."), label, band, low[[1L]],
      .Machine$double.xmin), call)
  }
  out
}

#' @rdname spd_cospectra
#' @export
spd_coherence <- function(x, fs, bands = NULL, window = NULL, overlap = 0.5,
                          type = c("ordinary", "instantaneous", "lagged")) {
  call <- sys.call()
  type <- check_choice(type, c("ordinary", "instantaneous", "lagged"), "type", call)
  welch <- welch_spectra(x, fs, bands, window, overlap, call)
  out <- band_matrices(welch, rep(1, length(welch$frequencies)), function(k, ...) {
    k <- unit_powers(k)
    power <- diag(k$re)
    product <- outer(power, power)
    out <- switch(type,
                  ordinary = (k$re^2 + k$im^2) / product,
                  instantaneous = k$re^2 / product,
                  lagged = k$im^2 / lagged_denominator(product, k$re))
    diag(out) <- if (type == "lagged") 0 else 1
    out
  })
  check_coherence(out, x, type, call)
}

# D K D with D the diagonal of powers of two that bring the powers K_ii
# near 1 (within [1/2, 2]), exactly: the coherence is the same function of
# D K D, whose squares and products stay in range however small or large K
# is. A channel without power keeps its zero.
unit_powers <- function(k) {
  power <- diag(k$re)
  half <- ifelse(power > 0, round(log2(power) / 2), 0)
  shift <- -outer(half, half, "+")
  list(re = times_powers_of_two(k$re, shift), im = times_powers_of_two(k$im, shift))
}

# K_ii K_jj - (Re K_ij)^2, NaN (refused below) where it is zero to within
# its rounding: for proportional channels both terms are equal, and their
# difference, like Im K_ij, is rounding noise of either sign.
lagged_denominator <- function(product, re) {
  out <- product - re^2
  out[out <= 64 * .Machine$double.eps * product] <- NaN
  out
}

# A coherence divides by the powers of both channels in the band (lagged,
# by what the real part leaves of their product): where that is zero it is
# undefined, and refused rather than returned as NaN.
check_coherence <- function(out, x, type, call) {
  bad <- which(!is.finite(out), arr.ind = TRUE)
  if (nrow(bad) == 0L) return(out)
  first <- unname(bad[1L, ])
  labels <- trial_labels(x, "x", dim(out)[[3L]])
  why <- if (type == "lagged") {
    "a channel has no power there, or the two are proportional"
  } else {
    "a channel has no power there"
  }
  abort_argument(sprintf(paste(
    "The %s coherence of %s is undefined in band %d between channels %d and",
    "%d: %s."), type, labels[[first[[3L]]]], first[[4L]], first[[1L]],
    first[[2L]], why), call)
}

# Per trial, the transforms of its segments, of its channels scaled by the
# powers of two 2^-exponents and for the sampling frequency reduced_fs, and
# the bands as sets of frequency indices.
welch_spectra <- function(x, fs, bands, window, overlap, call) {
  trials <- check_trials(x, "x", call)
  labels <- trial_labels(x, "x", length(trials))
  if (!is_number_in(fs, 0, Inf) || fs == 0) {
    abort_argument("`fs` must be a single positive number.", call)
  }
  window <- check_window(window, vapply(trials, nrow, integer(1)), labels, call)
  if (!is_number_in(overlap, 0, 1) || overlap == 1) {
    abort_argument("`overlap` must be a single number in [0, 1).", call)
  }
  step <- max(1L, as.integer(round(window * (1 - overlap))))
  # fs = 4^shift reduced_fs with reduced_fs in [1, 4), exactly: the
  # arithmetic is done for reduced_fs, with which no product leaves the range
  # whatever fs, and gives the same doubles as fs itself wherever that stays
  # in range (the powers of 4 cancel in the co-spectra and the coherence)
  shift <- as.integer(floor(log2(fs) / 2))
  reduced_fs <- times_powers_of_two(fs, -2L * shift)
  frequencies <- times_powers_of_two(
    (seq_len(window %/% 2L + 1L) - 1L) * reduced_fs / window, 2L * shift)
  taper <- 0.5 - 0.5 * cos(2 * pi * (seq_len(window) - 1L) / window)
  exponents <- lapply(trials, channel_exponents)
  transforms <- Map(function(m, e) {
    if (any(e != 0L)) m <- times_powers_of_two(m, rep(-e, each = nrow(m)))
    segment_transforms(m, window, step, taper, reduced_fs, length(frequencies))
  }, trials, exponents)
  list(transforms = transforms, exponents = exponents, frequencies = frequencies,
       reduced_fs = reduced_fs, window = window,
       bands = check_bands(bands, frequencies, fs, call),
       channels = ncol(trials[[1L]]), channel_names = colnames(trials[[1L]]),
       trial_names = names(trials),
       segments = vapply(transforms, length, integer(1)))
}

# Per channel, an exponent e with max |x| < 2^e (0 for a channel of zeros).
# The transforms are those of the channels divided by 2^e, which is exact and
# keeps their products in range whatever the scale of the data. Channels
# within 2^+-100 of unit scale are left as they are (all exponents 0): their
# products are in range, and the result would be the same doubles.
channel_exponents <- function(m) {
  top <- vapply(seq_len(ncol(m)), function(j) max(abs(m[, j])), numeric(1))
  e <- as.integer(ifelse(top > 0, floor(log2(top)) + 1, 0))
  if (all(abs(e) <= 100L)) e[] <- 0L
  e
}

# x * 2^k element by element (k recycled as R does), exactly where the
# result is a normal double: in steps of at most 2^1000, as 2^k itself
# overflows or underflows for the largest |k|. The steps go one way, so no
# intermediate leaves the range unless the result does.
times_powers_of_two <- function(x, k) {
  while (any(k != 0L)) {
    step <- pmax(pmin(k, 1000L), -1000L)
    x <- x * 2^step
    k <- k - step
  }
  x
}

check_window <- function(window, lengths, labels, call) {
  if (is.null(window)) return(as.integer(min(256L, lengths)))
  if (!is_whole_number(window) || window < 2) {
    abort_argument("`window` must be a single whole number of at least 2.", call)
  }
  short <- which(lengths < window)
  if (length(short) > 0L) {
    abort_argument(sprintf("`window` (%.0f samples) is longer than %s (%d samples).",
                           window, labels[[short[[1L]]]],
                           lengths[[short[[1L]]]]), call)
  }
  as.integer(window)
}

# The band list as a named list of frequency indices, each non-empty.
check_bands <- function(bands, frequencies, fs, call) {
  if (is.null(bands)) {
    return(stats::setNames(as.list(seq_along(frequencies)), format(frequencies)))
  }
  bands <- band_list(bands)
  if (!is.list(bands) || length(bands) == 0L ||
      !all(vapply(bands, is_band, logical(1), fs = fs))) {
    abort_argument(sprintf(paste(
      "`bands` must be a list of c(low, high) pairs or a two-column matrix,",
      "with 0 <= low <= high <= fs / 2 = %g."), fs / 2), call)
  }
  if (is.null(names(bands))) names(bands) <- vapply(bands, paste, "", collapse = "-")
  out <- lapply(seq_along(bands), function(i) {
    bins <- which(frequencies >= bands[[i]][[1L]] & frequencies <= bands[[i]][[2L]])
    if (length(bins) == 0L) {
      abort_argument(sprintf(paste(
        "`bands[[%d]]` (%g-%g Hz) holds no frequency of the transform",
        "(resolution %g Hz)."), i, bands[[i]][[1L]], bands[[i]][[2L]],
        frequencies[[2L]]), call)
    }
    bins
  })
  names(out) <- names(bands)
  out
}

# A two-column matrix of bands as a list of its rows.
band_list <- function(bands) {
  if (!is.matrix(bands) || ncol(bands) != 2L) return(bands)
  stats::setNames(lapply(seq_len(nrow(bands)), function(i) bands[i, ]), rownames(bands))
}

is_band <- function(band, fs) {
  is.numeric(band) && length(band) == 2L && all(is.finite(band)) &&
    is_number_in(band[[1L]], 0, band[[2L]]) &&
    is_number_in(band[[2L]], band[[1L]], fs / 2)
}

# The transforms (frequencies x channels) of the centred, tapered segments,
# scaled so that the cross-spectral density at sampling frequency fs is the
# sum over the segments of conj(F_k) F_k^T.
segment_transforms <- function(m, window, step, taper, fs, bins) {
  starts <- seq.int(1L, nrow(m) - window + 1L, by = step)
  scale <- 1 / sqrt(length(starts) * fs * sum(taper^2))
  lapply(starts, function(s) {
    segment <- m[s:(s + window - 1L), , drop = FALSE]
    centred <- segment - rep(colMeans(segment), each = window)
    # A constant channel is exactly zero: the mean of equal doubles need not
    # be that double where the sum is accumulated in double precision (some
    # platforms, valgrind), and its rounding would pass for power.
    constant <- colSums(segment != segment[rep(1L, window), , drop = FALSE]) == 0
    centred[, constant] <- 0
    stats::mvfft(centred * (taper * scale))[seq_len(bins), , drop = FALSE]
  })
}

# sum_k weights_k conj(F_k) F_k^T over the segments and the band's
# frequencies, as its real part A'A + B'B and imaginary part A'B - B'A with
# F = A + iB: two cross-products instead of an outer product per frequency.
band_cross <- function(transforms, bins, weights) {
  root <- sqrt(weights[bins])
  re <- 0
  im <- 0
  for (f in transforms) {
    a <- Re(f[bins, , drop = FALSE]) * root
    b <- Im(f[bins, , drop = FALSE]) * root
    re <- re + crossprod(a) + crossprod(b)
    ab <- crossprod(a, b)
    im <- im + ab - t(ab)
  }
  list(re = re, im = im)
}

# The p x p x trials x bands array of band_matrix(band_cross(...), trial,
# band).
band_matrices <- function(welch, weights, band_matrix) {
  p <- welch$channels
  values <- lapply(seq_along(welch$bands), function(band) {
    vapply(seq_along(welch$transforms), function(trial) {
      cross <- band_cross(welch$transforms[[trial]], welch$bands[[band]], weights)
      band_matrix(cross, trial, band)
    }, numeric(p * p))
  })
  out <- array(unlist(values, use.names = FALSE),
               c(p, p, length(welch$transforms), length(welch$bands)))
  dimnames(out) <- list(welch$channel_names, welch$channel_names,
                        welch$trial_names, names(welch$bands))
  attr(out, "frequencies") <- welch$frequencies
  attr(out, "segments") <- welch$segments
  out
}

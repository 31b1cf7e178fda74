# Covariance estimation from trials: input forms, scale, delays, prototypes,
# projection and the robust estimators.

trials_fixture <- function(n = 40, p = 4, count = 3, seed = 701) {
  set.seed(seed)
  x <- array(rnorm(n * p * count), c(n, p, count))
  dimnames(x) <- list(NULL, paste0("ch", seq_len(p)), paste0("t", seq_len(count)))
  x
}

test_that("an array, a list and one matrix give the same estimates", {
  x <- trials_fixture()
  as_list <- lapply(1:3, function(i) x[, , i])
  names(as_list) <- dimnames(x)[[3]]
  expect_identical(spd_covariance(x, "led"), spd_covariance(x, "ledoit_wolf"))
  for (estimator in c("sample", "ledoit_wolf", "oas", "tyler")) {
    from_array <- spd_covariance(x, estimator)
    expect_identical(spd_covariance(as_list, estimator), from_array)
    one <- spd_covariance(x[, , 2], estimator)
    expect_equal(one[, , 1], from_array[, , 2])
    expect_identical(dimnames(from_array), c(dimnames(x)[c(2, 2, 3)]))
  }
  # trials of different lengths
  ragged <- list(a = x[, , 1], b = x[1:25, , 2])
  covs <- spd_covariance(ragged)
  expect_equal(covs[, , "b"], cov(x[1:25, , 2]), tolerance = 1e-13)
})

test_that("estimates are scale-equivariant far into the floating-point range", {
  x <- trials_fixture(count = 2)
  for (estimator in c("sample", "ledoit_wolf", "oas")) {
    reference <- spd_covariance(x, estimator)
    for (scale in c(1e150, 1e-150)) {
      expect_equal(spd_covariance(x * scale, estimator) / scale^2, reference,
                   tolerance = 1e-13)
    }
  }
  tyler <- spd_covariance(x, "tyler")
  expect_equal(spd_covariance(x * 1e150, "tyler"), tyler, tolerance = 1e-12)
  expect_equal(spd_covariance(x * 1e-170, "tyler"), tyler, tolerance = 1e-12)
  expect_stop(spd_covariance(x * 1e160),
              paste("The covariance of `x[, , 1]` overflows: its entries exceed",
                    "the largest double (1.8e+308)."),
              class = "velmora_numerical_error")
  expect_stop(spd_covariance(x * 1e-170, "oas"),
              paste("The covariance of `x[, , 1]` underflows: its variances are",
                    "below the smallest normal double (2.23e-308)."),
              class = "velmora_numerical_error")
})

test_that("shrinkage estimates are SPD for any number of samples", {
  # Two samples make the Ledoit-Wolf intensity 0 in exact arithmetic.
  cases <- list(array(c(1, 2, 3, 5, 8, 13), c(2, 3, 1)),
                array(c(1, 2, 3, 5, 8, 13), c(3, 2, 1)),
                trials_fixture(n = 3, p = 10, count = 1))
  for (x in cases) {
    for (estimator in c("ledoit_wolf", "oas", "tyler")) {
      covs <- spd_covariance(x, estimator)
      rho <- attr(covs, "shrinkage")
      expect_true(rho > 0 && rho <= 1)
      expect_false(inherits(try(chol(covs[, , 1]), silent = TRUE), "try-error"))
    }
  }
})

test_that("zero delays give the plain estimates and delays a hand-built embedding", {
  x <- trials_fixture(n = 30, p = 3, count = 2)
  for (estimator in c("sample", "oas")) {
    expect_equal(spd_covariance(x, estimator, lags = 0),
                 spd_covariance(x, estimator), ignore_attr = TRUE)
  }
  lags <- c(0, 2, 5)
  covs <- spd_covariance(x, lags = lags)
  t <- 6:30
  embedded <- cbind(x[t, , 2], x[t - 2, , 2], x[t - 5, , 2])
  expect_equal(covs[, , 2], cov(embedded), ignore_attr = TRUE, tolerance = 1e-13)
  expect_identical(dimnames(covs)[[1]][c(1, 4, 9)], c("ch1_lag0", "ch1_lag2", "ch3_lag5"))
  # the embedding of a list of different lengths
  ragged <- list(x[, , 1], x[1:12, , 2])
  short <- x[1:12, , 2]
  expect_equal(spd_covariance(ragged, lags = c(1, 3))[, , 2],
               cov(cbind(short[3:11, ], short[1:9, ])), ignore_attr = TRUE,
               tolerance = 1e-13)
})

test_that("prototypes are stacked onto every trial", {
  x <- trials_fixture(n = 30, p = 3, count = 4)
  y <- c("a", "b", "a", "b")
  fit <- spd_prototypes(x, y)
  expect_s3_class(fit, "spd_prototypes")
  expect_output(print(fit), "Prototypes of 2 classes \\(a, b\\): 30 samples x 6 columns")
  p <- cbind((x[, , 1] + x[, , 3]) / 2, (x[, , 2] + x[, , 4]) / 2)
  covs <- spd_covariance(x, "ledoit_wolf", prototypes = fit)
  by_hand <- spd_covariance(list(cbind(p, x[, , 4])), "ledoit_wolf")
  expect_equal(covs[, , 4], by_hand[, , 1], ignore_attr = TRUE, tolerance = 1e-13)
  expect_identical(dimnames(covs)[[1]][c(1, 4, 7)], c("a:ch1", "b:ch1", "ch1"))
  expect_equal(spd_covariance(x, "ledoit_wolf", prototypes = p), covs,
               ignore_attr = TRUE)
  expect_identical(predict(fit, x, estimator = "ledoit_wolf"), covs)
  expect_stop(predict(fit, x[, 1:2, ], estimator = "ledoit_wolf"),
              paste("`newdata` must have 3 channels (columns), like the trials",
                    "the prototypes were learnt from, not 2."),
              class = "velmora_argument_error")
})

test_that("projection gives SPD matrices of the data's rank, basis-free distances", {
  x <- trials_fixture(n = 50, p = 5, count = 4)
  referenced <- sweep(x, c(1, 3), apply(x, c(1, 3), mean))
  expect_error(spd_covariance(referenced), class = "velmora_argument_error")
  covs <- spd_covariance(referenced, rank = "auto")
  expect_identical(dim(covs), c(4L, 4L, 4L))
  for (i in 1:4) expect_gt(min(eigen(covs[, , i])$values), 0)
  projection <- attr(covs, "projection")
  expect_s3_class(projection, "spd_projection")
  expect_identical(projection$rank, 4L)
  expect_output(print(projection), "Projection of 5 channels onto the 4 leading")
  # another orthonormal basis of the same subspace: the congruent matrices
  set.seed(702)
  q <- qr.Q(qr(matrix(rnorm(16), 4)))
  rotated <- array(apply(covs, 3, function(s) t(q) %*% s %*% q), dim(covs))
  expect_equal(spd_dist(rotated), spd_dist(covs), tolerance = 1e-10,
               ignore_attr = TRUE)
  # new trials are projected the same way, and the signals too
  expect_equal(predict(projection, referenced), covs, ignore_attr = TRUE)
  expect_equal(predict(projection, referenced[, , 2:3]), covs[, , 2:3],
               ignore_attr = TRUE)
  signal <- predict(projection, referenced[, , 1], type = "signal")[[1]]
  expect_equal(signal, referenced[, , 1] %*% projection$basis)
  expect_identical(dim(spd_covariance(x, "oas", rank = 2)), c(2L, 2L, 4L))
  # delays first, then the projection of the embedded trials, kept for predict()
  delayed <- spd_covariance(referenced, "oas", lags = c(0, 1), rank = "auto")
  expect_identical(dim(delayed), c(8L, 8L, 4L))
  expect_equal(predict(attr(delayed, "projection"), referenced), delayed,
               ignore_attr = TRUE)
  expect_stop(predict(projection, x[, 1:3, ]),
              "`newdata` must have 5 channels (columns), not 3.",
              class = "velmora_argument_error")
  expect_stop(predict(projection, list()), "`newdata` must hold at least one trial.",
              class = "velmora_argument_error")
  expect_stop(spd_covariance(x, rank = 6),
              paste("`rank` must be \"auto\" or a whole number from 1 to 5",
                    "(the channels), not 6."),
              class = "velmora_argument_error")
})

test_that("Tyler's estimate is scale-invariant, robust and converges", {
  set.seed(703)
  p <- 4
  shape <- diag(p) + 0.5
  shape <- shape * p / sum(diag(shape))
  root <- chol(shape)
  # a multivariate t with 1 degree of freedom (Cauchy): heavy tails
  n <- 4000
  z <- matrix(rnorm(n * p), n) %*% root / sqrt(rchisq(n, 1))
  fit <- spd_covariance(z, "tyler", shrinkage = 0)
  expect_equal(sum(diag(fit[, , 1])), p)
  expect_lt(max(abs(fit[, , 1] - shape)), 0.1)
  expect_true(attr(fit, "converged"))
  # a shape: the data's scale does not matter
  small <- z[1:30, ]
  expect_equal(spd_covariance(small * 37.5, "tyler"), spd_covariance(small, "tyler"),
               tolerance = 1e-12)
  expect_stop(spd_covariance(z[1:4, ], "tyler", shrinkage = 0),
              paste("Tyler's estimate of `x` needs more samples (4) than",
                    "channels (4): use shrinkage > 0."),
              class = "velmora_argument_error")
  expect_warning(slow <- spd_covariance(z, "tyler", max_iter = 2),
                 class = "velmora_convergence_warning")
  expect_identical(attr(slow, "iterations"), 2L)
  expect_false(attr(slow, "converged"))
  # the oracle intensity: directions spread evenly (R = I) give full
  # shrinkage; correlated data shrink less and less as samples grow
  even <- do.call(rbind, rep(list(diag(p), -diag(p)), 5))
  expect_equal(attr(spd_covariance(even, "tyler"), "shrinkage"), 1, tolerance = 1e-14)
  intensity <- attr(spd_covariance(z[1:1000, ], "tyler"), "shrinkage")
  expect_gt(intensity, 0)
  expect_lt(intensity, 0.05)
  # no variance at all, or none in one channel: no shape to estimate
  expect_stop(spd_covariance(matrix(0, 50, 3), "tyler"),
              "`x` has no variance: every channel is constant.",
              class = "velmora_argument_error")
  set.seed(1)
  constant <- matrix(rnorm(600), 200)
  constant[, 2] <- 1
  expect_stop(spd_covariance(constant, "tyler", shrinkage = 0), paste(
    "Tyler's estimate of `x` is undefined: a channel is constant or the",
    "channels are collinear. Drop such channels, or use estimator =",
    "\"ledoit_wolf\" or \"oas\"."), class = "velmora_argument_error")
  # shrinkage gives the constant channel the target's share, as OAS does
  shrunk <- spd_covariance(constant, "tyler")[, , 1]
  expect_equal(shrunk[2, -2], c(0, 0))
  expect_gt(min(eigen(shrunk, only.values = TRUE)$values), 0)
})

test_that("the minimum covariance determinant comes from robustbase", {
  skip_if_not_installed("robustbase")
  x <- trials_fixture(n = 60, p = 3, count = 2)
  set.seed(704)
  covs <- spd_covariance(x, "mcd")
  expect_equal(covs[, , 2], robustbase::covMcd(x[, , 2])$cov, ignore_attr = TRUE,
               tolerance = 1e-12)
})

test_that("bad input gives named argument errors and changes nothing", {
  x <- trials_fixture(n = 10, p = 3, count = 2)
  with_na <- x
  with_na[4, 2, 2] <- NA
  constant <- x
  constant[, , 2] <- 1
  ragged <- list(x[, , 1], x[, 1:2, 2])
  kept <- list(x, with_na, constant, ragged)
  cases <- list(
    list(quote(spd_covariance(with_na)),
         "`x[, , 2]` must not contain NA, NaN or infinite values."),
    list(quote(spd_covariance(constant, "oas")),
         "`x[, , 2]` has no variance: every channel is constant."),
    list(quote(spd_covariance(x[1:3, , ])),
         paste("The sample covariance of `x[, , 1]` is singular (3 samples of 3",
               "channels, or channels that are constant or collinear): use",
               "estimator = \"ledoit_wolf\" or \"oas\".")),
    list(quote(spd_covariance(ragged)), "`x[[2]]` must have 3 channels (columns), not 2."),
    list(quote(spd_covariance(x, lags = c(0, 9))),
         "`lags` reach 9 samples back, but `x[, , 1]` has 10 samples: it needs at least 11."),
    list(quote(spd_covariance(x, lags = c(1, 1))),
         "`lags` must be distinct whole numbers of at least 0."),
    list(quote(spd_covariance(x, lags = c(0, 2^31))),
         "`lags` must be distinct whole numbers from 0 to 2147483647, not 2147483648."),
    list(quote(spd_covariance(x, prototypes = matrix(0, 9, 2))),
         "`prototypes` has 9 samples (rows), but `x[, , 1]` has 10: they must be equal."),
    list(quote(spd_covariance(x, "Sample")),
         paste("`estimator` should be one of \"sample\", \"ledoit_wolf\", \"oas\",",
               "\"tyler\", \"mcd\", not \"Sample\".")),
    list(quote(spd_covariance(x, c("oas", "sample"))),
         paste("`estimator` should be one of \"sample\", \"ledoit_wolf\", \"oas\",",
               "\"tyler\", \"mcd\", not c(\"oas\", \"sample\").")),
    list(quote(spd_covariance(x, "oas", tol = 1)),
         "`...` has `tol`, which estimator = \"oas\" does not take."),
    list(quote(spd_covariance(x, "tyler", shrinkage = 2)),
         "`shrinkage` must be \"auto\" or a number in [0, 1]."),
    list(quote(spd_covariance(array(0, c(5, 0, 2)))),
         "`x[, , 1]` must have at least one channel (column).")
  )
  for (case in cases) {
    cnd <- expect_error(eval(case[[1]]), class = "velmora_argument_error")
    expect_s3_class(cnd, "velmora_error")
    expect_identical(conditionMessage(cnd), case[[2]])
  }
  expect_identical(list(x, with_na, constant, ragged), kept)
})

test_that("delays near the integer limit ask for their samples in full", {
  x <- matrix(rnorm(200 * 3), 200, 3)
  for (lag in c(2147483646, 2147483647)) {
    expect_no_warning(
      cnd <- expect_error(spd_covariance(x, lags = lag),
                          class = "velmora_argument_error")
    )
    expect_identical(conditionMessage(cnd), sprintf(paste(
      "`lags` reach %.0f samples back, but `x` has 200 samples: it needs at",
      "least %.0f."), lag, lag + 2))
  }
})

test_that("co-spectra over every frequency give the windowed covariance", {
  set.seed(705)
  x <- array(rnorm(600 * 3 * 2), c(600, 3, 2))
  x[, 3, ] <- x[, 3, ] + x[, 1, ]
  window <- 128
  covs <- spd_cospectra(x, fs = 50, bands = list(all = c(0, 25)), window = window)
  taper <- 0.5 - 0.5 * cos(2 * pi * (seq_len(window) - 1) / window)
  starts <- seq(1, 600 - window + 1, by = window / 2)
  weighted <- Reduce(`+`, lapply(starts, function(s) {
    segment <- scale(x[s:(s + window - 1), , 2], scale = FALSE)
    crossprod(segment * taper) / sum(taper^2)
  })) / length(starts)
  expect_equal(covs[, , 2, "all"], weighted, tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(attr(covs, "segments"), c(8L, 8L))
  # bands that split the frequencies add up
  halves <- spd_cospectra(x, fs = 50, bands = rbind(low = c(0, 12), high = c(12.1, 25)),
                          window = window)
  expect_equal(halves[, , , "low"] + halves[, , , "high"], covs[, , , "all"],
               tolerance = 1e-12)
  # a sinusoid's power lies in its band
  t <- seq_len(1024) / 64
  tone <- cbind(sin(2 * pi * 8 * t), cos(2 * pi * 8 * t))
  bands <- list(tone = c(6, 10), rest = c(12, 32))
  power <- spd_cospectra(tone, fs = 64, bands = bands)
  expect_equal(diag(power[, , 1, "tone"]), c(0.5, 0.5), tolerance = 1e-3)
  expect_lt(max(abs(power[, , 1, "rest"])), 1e-6)
})

test_that("coherence is 1 for a signal with itself and near 0 for independent noise", {
  set.seed(706)
  n <- 8192
  s <- rnorm(n)
  x <- cbind(s, -3 * s, rnorm(n), rnorm(n))
  bands <- list(band = c(0.05, 0.2))
  for (type in c("ordinary", "instantaneous")) {
    coherence <- spd_coherence(x, fs = 1, bands = bands, type = type)[, , 1, 1]
    expect_equal(coherence[1, 2], 1, tolerance = 1e-12)
    expect_lt(max(coherence[3, -3]), 0.02)
    expect_equal(unname(diag(coherence)), rep(1, 4))
  }
  # a delay of two samples is a quarter period at 0.125 Hz: lagged coherence
  delayed <- cbind(s[-(1:2)], s[-((n - 1):n)])
  quarter <- list(c(0.12, 0.13))
  lagged <- spd_coherence(delayed, fs = 1, bands = quarter, type = "lagged")
  instantaneous <- spd_coherence(delayed, fs = 1, bands = quarter, type = "instantaneous")
  expect_gt(lagged[1, 2, 1, 1], 0.95)
  expect_lt(instantaneous[1, 2, 1, 1], 0.05)
  # a channel without power, or (lagged) two proportional ones: undefined
  silent <- array(cbind(s, 0 * s, rnorm(n)), c(n, 3, 1))
  expect_stop(spd_coherence(silent, fs = 1, bands = bands), paste(
    "The ordinary coherence of `x[, , 1]` is undefined in band 1 between",
    "channels 2 and 1: a channel has no power there."),
    class = "velmora_argument_error")
  # (proportional by 1.1, the terms of K_11 K_22 - Re(K_12)^2 are not equal
  # in floating point, and their difference is rounding noise)
  for (factor in c(1, 1.1, 3)) {
    twins <- cbind(s, factor * s, rnorm(n))
    expect_stop(spd_coherence(twins, fs = 1, bands = bands, type = "lagged"), paste(
      "The lagged coherence of `x` is undefined in band 1 between channels 2",
      "and 1: a channel has no power there, or the two are proportional."),
      class = "velmora_argument_error")
  }
  expect_stop(spd_coherence(x, fs = 1, type = "phase"),
              paste("`type` should be one of \"ordinary\", \"instantaneous\",",
                    "\"lagged\", not \"phase\"."), class = "velmora_argument_error")
  expect_stop(spd_cospectra(x, fs = 1, bands = list(c(0.1, 0.1001))),
              paste("`bands[[1]]` (0.1-0.1001 Hz) holds no frequency of the",
                    "transform (resolution 0.00390625 Hz)."),
              class = "velmora_argument_error")
  for (bands in list(list(c(0.1, NA)), list(c(0.3, 0.2)), list(c(0, 0.6)), "alpha")) {
    expect_stop(spd_cospectra(x, fs = 1, bands = bands),
                paste("`bands` must be a list of c(low, high) pairs or a two-column",
                      "matrix, with 0 <= low <= high <= fs / 2 = 0.5."),
                class = "velmora_argument_error")
  }
  expect_stop(spd_cospectra(x[1:100, ], fs = 1, window = 128),
              "`window` (128 samples) is longer than `x` (100 samples).",
              class = "velmora_argument_error")
})

test_that("coherence is the same at any scale of the data and of fs", {
  # a ratio of cross-spectra: invariant to scaling the channels, together or
  # one by one, and to scaling fs with the bands; only the rounding of the
  # scaled data differs
  set.seed(707)
  n <- 1024
  s <- rnorm(n)
  x <- cbind(s, s[c(3:n, 1:2)] + rnorm(n), rnorm(n))
  bands <- list(low = c(0.05, 0.2), high = c(0.2, 0.45))
  tolerance <- 64 * .Machine$double.eps
  for (type in c("ordinary", "instantaneous", "lagged")) {
    reference <- spd_coherence(x, fs = 1, bands = bands, type = type)
    expect_gt(max(reference[2, 1, 1, ]), 0.05)
    for (scale in c(1e-300, 1e-150, 1e-80, 1e-40, 1e40, 1e80, 1e150, 1e300)) {
      expect_equal(spd_coherence(x * scale, fs = 1, bands = bands, type = type),
                   reference, tolerance = tolerance)
    }
    channels <- x %*% diag(c(1e150, 1, 1e-150))
    expect_equal(spd_coherence(channels, fs = 1, bands = bands, type = type),
                 reference, tolerance = tolerance, ignore_attr = "dimnames")
    for (fs in c(1e-300, 1e-200, 1e200, 1e300)) {
      scaled <- spd_coherence(x, fs = fs, bands = lapply(bands, `*`, fs), type = type)
      expect_equal(attr(scaled, "frequencies"), attr(reference, "frequencies") * fs,
                   tolerance = tolerance)
      attr(scaled, "frequencies") <- attr(reference, "frequencies")
      expect_equal(scaled, reference, tolerance = tolerance)
    }
  }
})

test_that("co-spectra scale with the data, or are an error outside the double range", {
  set.seed(708)
  x <- matrix(rnorm(1024 * 3), 1024, 3)
  bands <- list(low = c(0.05, 0.2), high = c(0.2, 0.45))
  tolerance <- 64 * .Machine$double.eps
  reference <- spd_cospectra(x, fs = 1, bands = bands)
  for (scale in c(1e-150, 1e-80, 1e80, 1e150)) {
    expect_equal(spd_cospectra(x * scale, fs = 1, bands = bands) / scale^2,
                 reference, tolerance = tolerance)
  }
  d <- c(1e100, 1, 1e-100)
  channels <- spd_cospectra(x %*% diag(d), fs = 1, bands = bands)
  expect_equal(channels[, , 1, "low"] / outer(d, d), reference[, , 1, "low"],
               tolerance = tolerance, ignore_attr = TRUE)
  # fs cancels: at any fs, with the bands scaled alike, the same matrices
  for (fs in c(1e-300, 1e300, 1e307)) {
    scaled <- spd_cospectra(x, fs = fs, bands = lapply(bands, `*`, fs))
    expect_equal(scaled, reference, tolerance = tolerance, ignore_attr = TRUE)
  }
  expect_stop(spd_cospectra(x * 1e160, fs = 1, bands = bands),
              paste("The co-spectrum of `x` overflows in band 1: its entries",
                    "exceed the largest double (1.8e+308)."),
              class = "velmora_numerical_error")
  expect_stop(spd_cospectra(x %*% diag(c(1, 1e-160, 1)), fs = 1, bands = bands),
              paste("The co-spectrum of `x` underflows in band 1: the power of",
                    "channel 2 is below the smallest normal double (2.23e-308)."),
              class = "velmora_numerical_error")
})

test_that("a channel without power in a band is an error naming it", {
  set.seed(709)
  x <- array(rnorm(512 * 3 * 3), c(512, 3, 3))
  x[, 2, 3] <- 3
  kept <- x
  bands <- list(low = c(1, 4), high = c(5, 15))
  silent <- function(label) {
    paste("The co-spectrum of", label, "is singular in band 1: channel 2 has no",
          "power there.")
  }
  undefined <- function(type, label, why = "a channel has no power there.") {
    paste("The", type, "coherence of", label, "is undefined in band 1 between",
          "channels 2 and 1:", why)
  }
  # the co-spectra scale by the square of the data: 1e100 keeps them in range
  for (scale in c(1e-100, 1, 1e100)) {
    expect_stop(spd_cospectra(x * scale, fs = 100, bands = bands),
                silent("`x[, , 3]`"), class = "velmora_argument_error")
  }
  expect_stop(spd_cospectra(list(x[, , 1], x[, , 3]), fs = 100, bands = bands),
              silent("`x[[2]]`"), class = "velmora_argument_error")
  expect_stop(spd_cospectra(x[, , 3], fs = 100, bands = bands), silent("`x`"),
              class = "velmora_argument_error")
  for (scale in c(1e-300, 1, 1e300)) {
    for (type in c("ordinary", "instantaneous")) {
      expect_stop(spd_coherence(x * scale, fs = 100, bands = bands, type = type),
                  undefined(type, "`x[, , 3]`"), class = "velmora_argument_error")
    }
    expect_stop(spd_coherence(x * scale, fs = 100, bands = bands, type = "lagged"),
                undefined("lagged", "`x[, , 3]`", paste(
                  "a channel has no power there, or the two are proportional.")),
                class = "velmora_argument_error")
  }
  expect_identical(x, kept)
  # the other trials are fine
  expect_identical(dim(spd_cospectra(x[, , 1:2], fs = 100, bands = bands)),
                   c(3L, 3L, 2L, 2L))
})

test_that("the condition report reads the eigenvalues", {
  x <- list(a = diag(c(4, 1)), b = diag(c(1, 1e-20)), c = matrix(c(1, 1, 0, 1), 2),
            d = diag(c(1, -1)))
  report <- spd_condition(x)
  expect_identical(rownames(report), c("a", "b", "c", "d"))
  expect_equal(report$min_eigenvalue, c(1, 1e-20, 0.5, -1))
  expect_equal(report$condition, c(4, 1e20, 3, Inf))
  expect_identical(report$symmetric, c(TRUE, TRUE, FALSE, TRUE))
  expect_identical(report$spd, c(TRUE, FALSE, FALSE, FALSE))
  short <- array(rnorm(5 * 8 * 2), c(5, 8, 2))
  expect_true(all(spd_condition(spd_covariance(short, "oas"))$spd))
  expect_identical(nrow(spd_condition(diag(2))), 1L)
})

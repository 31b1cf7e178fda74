# The Riemannian potato: robust reference, z-scores and online updates.

test_that("the potato flags injected outliers and not the clean matrices", {
  set.seed(2211)
  centre <- random_spd(3, cond = 4)
  for (metric in c("affine_invariant", "log_euclidean", "bures_wasserstein",
                   "log_cholesky")) {
    x <- spd_random(80, centre, sd = 0.15, metric = "affine_invariant")
    outliers <- c(7L, 30L, 61L)
    x[, , outliers] <- spd_random(3, 30 * centre, sd = 0.15)
    pot <- spd_potato(x, metric)
    expect_identical(which(!pot$clean), outliers)
    expect_identical(pot$count, 77L)
    # the reference and moments are those of the clean matrices
    clean <- x[, , -outliers]
    expect_equal(pot$reference, unclass(spd_mean(clean, metric)),
                 tolerance = 1e-12, ignore_attr = TRUE)
    l <- log(spd_dist(clean, pot$reference, metric))
    expect_equal(c(pot$mu, pot$sigma), c(mean(l), sd(l)), tolerance = 1e-12)
    z <- predict(pot, x, type = "z")
    expect_equal(z, (log(spd_dist(x, pot$reference, metric)) - pot$mu) /
                   pot$sigma, tolerance = 1e-12)
    expect_identical(predict(pot, x), z < 3)
    expect_equal(predict(pot, x[, , 1:5], type = "prob"),
                 pnorm(z[1:5], lower.tail = FALSE), tolerance = 1e-12)
  }
  # stopped after one pass, the potato is that of all 80 matrices, and
  # counts them
  early <- spd_potato(x, max_iter = 1)
  expect_identical(early$count, 80L)
  expect_equal(early$reference, unclass(spd_mean(x)), tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("update() without forgetting is the running fit of the data", {
  set.seed(2212)
  x <- spd_random(40, random_spd(3, cond = 4), sd = 0.2)
  first <- x[, , 1:20]
  rest <- x[, , 21:40]
  for (metric in c("log_euclidean", "log_cholesky")) {
    pot <- spd_potato(first, metric, threshold = 10)
    online <- update(pot, rest)
    batch <- spd_potato(x, metric, threshold = 10)
    # flat metrics: the running geodesic mean is the batch mean
    expect_equal(online$reference, batch$reference, tolerance = 1e-10)
    expect_identical(online$count, 40L)
    expect_true(all(online$clean))
    # mu and sigma are the mean and sd of the log-distances as they came:
    # those of the first fit, then each new one to the reference before it
    l <- log(spd_dist(first, pot$reference, metric))
    reference <- pot$reference
    for (i in 1:20) {
      l <- c(l, log(spd_dist(rest[, , i], reference, metric)))
      reference <- spd_geodesic(reference, rest[, , i], 1 / (20 + i),
                                metric)[, , 1]
    }
    expect_equal(c(online$mu, online$sigma), c(mean(l), sd(l)),
                 tolerance = 1e-12)
  }
})

test_that("update() takes 1 x 1 matrices as matrices", {
  # the log-Euclidean running mean of variances is their geometric mean
  variances <- c(1, 2, 4, 3, 5, 2.5)
  pot <- spd_potato(lapply(variances[1:4], matrix), "log_euclidean",
                    threshold = 10)
  online <- update(pot, lapply(variances[5:6], matrix))
  expect_identical(online$count, 6L)
  expect_equal(online$reference, matrix(exp(mean(log(variances)))),
               tolerance = 1e-14)
})

test_that("update() with forgetting follows a drift and rejects outliers", {
  set.seed(2213)
  pot <- spd_potato(spd_random(30, diag(3), sd = 0.1))
  drifted <- spd_random(200, diag(c(3, 1, 1)), sd = 0.1)
  # one step at a time the drift is small; then the potato has moved
  path <- spd_geodesic(diag(3), diag(c(3, 1, 1)), seq(0, 1, length.out = 200))
  noisy <- array(vapply(1:200, function(i) {
    spd_random(1, path[, , i], sd = 0.1)[, , 1]
  }, matrix(0, 3, 3)), c(3, 3, 200))
  moved <- update(pot, noisy, forget = 0.05)
  expect_lt(spd_dist(moved$reference, diag(c(3, 1, 1))), 0.3)
  expect_gt(mean(predict(moved, drifted)), 0.9)
  artifact <- update(moved, 50 * drifted[, , 1:2], forget = 0.05)
  expect_identical(unname(artifact$clean), c(FALSE, FALSE))
  expect_identical(artifact$reference, moved$reference)
})

test_that("bad arguments to the potato are named errors", {
  set.seed(2214)
  x <- replicate(5, random_spd(3))
  pot <- spd_potato(x)
  cases <- list(
    list(quote(spd_potato(x[, , 1:2])),
         "`x` must hold at least three matrices, not 2."),
    list(quote(spd_potato(x, threshold = -1)),
         "`threshold` must be a single positive number."),
    list(quote(predict(pot)), "`newdata` must be given."),
    list(quote(predict(pot, x, kind = "z")), "Unknown argument: `kind`."),
    list(quote(predict(pot, diag(2))),
         "`newdata` must hold 3 x 3 matrices like the training data, not 2 x 2."),
    list(quote(update(pot, x, forget = 1)),
         "`forget` must be NULL or a single number in (0, 1)."),
    list(quote(update(pot)), "`newdata` must be given."),
    # copies of one matrix have no spread to score against
    list(quote(spd_potato(array(x[, , 1], c(3, 3, 4)))), paste(
      "`x` has no spread: its (clean) matrices are all at the same distance",
      "from their mean, so their z-scores are undefined."))
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
  expect_output(print(pot), "Riemannian potato of 3 x 3")
})

test_that("the potato names a bad matrix and leaves its arguments alone", {
  set.seed(2215)
  x <- replicate(6, random_spd(3))
  bad <- x
  bad[, , 4] <- diag(c(1, -1, 1))
  expect_error(spd_potato(bad), "`x[, , 4]`", fixed = TRUE,
               class = "velmora_numerical_error")
  pot <- spd_potato(x)
  expect_error(update(pot, bad), "`newdata[, , 4]`", fixed = TRUE,
               class = "velmora_numerical_error")
  copy <- deep_copy(x)
  pot_copy <- deep_copy(pot)
  update(spd_potato(x), x, forget = 0.1)
  # no new matrices, as a list or an array: the potato as it was
  for (none in list(list(), array(0, c(3, 3, 0)))) {
    expect_equal(update(pot, none)[c("reference", "mu", "sigma", "count")],
                 pot[c("reference", "mu", "sigma", "count")])
  }
  predict(pot, x, type = "prob")
  expect_identical(x, copy)
  expect_identical(pot, pot_copy)
})

# Random matrices, simulated domains and their Riemannian Procrustes
# alignment.

# A matrix without attributes other than its dimensions.
plain <- function(m) {
  attributes(m) <- list(dim = dim(m))
  m
}

test_that("spd_random() draws isotropic tangent vectors at the mean", {
  set.seed(2201)
  mean3 <- random_spd(3, cond = 5)
  for (metric in c("affine_invariant", "log_euclidean", "log_cholesky")) {
    x <- spd_random(2000, mean3, sd = 0.1, metric = metric)
    expect_identical(dim(x), c(3L, 3L, 2000L))
    coords <- spd_tangent(x, mean3, metric)
    # each coordinate N(0, 0.01): the sample covariance within sampling error
    expect_lt(max(abs(cov(coords) - diag(0.01, 6))), 0.002)
    expect_lt(max(abs(colMeans(coords))), 0.01)
  }
  expect_identical(dim(spd_random(0, diag(2))), c(2L, 2L, 0L))
  # a spread beyond the double range is the fault of `sd`, not of the draws
  expect_stop(spd_random(2, diag(3), sd = 1e300), paste(
    "`sd` = 1e+300 is too large: a matrix drawn with it leaves the double",
    "range."), class = "velmora_numerical_error")
  expect_stop(spd_simulate_domains(2, separation = 1e5), paste(
    "`separation` = 100000 is too large: the class means' eigenvalues leave",
    "the double range."), class = "velmora_argument_error")
})

test_that("simulated domains are the stated transformations of one frame", {
  set.seed(2202)
  sim <- spd_simulate_domains(5, n = 3, classes = 3, domains = 2, sd = 0.2)
  expect_identical(dim(sim$x), c(3L, 3L, 30L))
  expect_identical(as.vector(table(sim$y, sim$domain)), rep(5L, 6))
  # class means of the common frame have the identity as their mean
  expect_equal(plain(spd_mean(sim$means)), diag(3), tolerance = 1e-12)
  for (d in 1:2) {
    t <- sim$truth[[d]]
    expect_equal(crossprod(t$rotation), diag(3), tolerance = 1e-12)
    expect_equal(det(t$rotation), 1, tolerance = 1e-12)
    # the inverse map gives matrices spread around the class means
    members <- which(sim$domain == d)
    w <- spectral(t$shift, function(v) v^-0.5)
    back <- lapply(members, function(i) {
      p <- spectral(w %*% sim$x[, , i] %*% w, function(v) v^(1 / t$power))
      crossprod(t$rotation, p %*% t$rotation)
    })
    nearest <- apply(spd_dist(back, sim$means), 1, which.min)
    expect_identical(nearest, as.integer(sim$y[members]))
  }
})

test_that("re-centred domains have identity means and unit dispersion", {
  set.seed(2203)
  sim <- spd_simulate_domains(8, n = 3, domains = 3, sd = 0.3)
  for (metric in c("affine_invariant", "log_euclidean", "log_cholesky")) {
    fit <- spd_align(sim$x, sim$domain, sim$y, target = 3,
                     steps = c("recenter", "stretch"), metric = metric)
    for (d in 1:3) {
      part <- fit$x[, , sim$domain == d]
      expect_equal(plain(spd_mean(part, metric)), diag(3), tolerance = 1e-9)
      expect_equal(mean(spd_dist(part, diag(3), metric)^2), 1, tolerance = 1e-9)
      # the reference is the domain's mean
      expect_equal(fit$transforms[[d]]$reference,
                   plain(spd_mean(sim$x[, , sim$domain == d], metric)),
                   tolerance = 1e-12, ignore_attr = TRUE)
    }
  }
  # affine-invariant stretch is the power 1/s of the re-centred matrices
  fit <- spd_align(sim$x, sim$domain, target = 1, steps = c("rec", "str"))
  s <- sqrt(fit$transforms[[2]]$dispersion)
  centred <- spd_recenter(sim$x, metric = "affine_invariant",
                          group = sim$domain)
  i <- which(sim$domain == 2)[[1]]
  expect_equal(fit$x[, , i], spectral(centred[, , i], function(v) v^(1 / s)),
               tolerance = 1e-10)
})

test_that("the rotation of exactly rotated class means is recovered", {
  set.seed(2204)
  cases <- expand.grid(n = c(3, 5), metric = c("affine_invariant",
                                                "log_euclidean"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[[i]]
    metric <- cases$metric[[i]]
    u <- random_orthogonal(n)
    source <- replicate(3, random_spd(n, cond = 4))
    source <- spd_recenter(source, metric = metric)
    attr(source, "reference") <- NULL
    rotated <- array(apply(source, 3, function(m) u %*% m %*% t(u)),
                     c(n, n, 3))
    rotated <- array(apply(rotated, 3, symmetrise), c(n, n, 3))
    x <- array(c(source, source, rotated, rotated), c(n, n, 12))
    fit <- spd_align(x, rep(1:2, each = 6), rep(1:3, 4), target = 2,
                     steps = "rotate", metric = metric)
    back <- fit$x[, , 7:9]
    expect_lt(max(abs(back - source)), 1e-8)
    expect_equal(crossprod(fit$transforms[["2"]]$rotation), diag(n),
                 tolerance = 1e-12)
  }
})

test_that("aligned domains transfer a minimum-distance classifier", {
  set.seed(2205)
  sim <- spd_simulate_domains(40, n = 4, classes = 3, domains = 2, sd = 0.25,
                              separation = 1)
  source <- sim$domain == 1
  target <- !source
  accuracy <- function(x) {
    mdm <- spd_mdm(x[, , source], sim$y[source])
    mean(predict(mdm, x[, , target]) == sim$y[target])
  }
  within <- mean(predict(spd_mdm(sim$x[, , target], sim$y[target]),
                         sim$x[, , target]) == sim$y[target])
  # half of the target's labels known, the rest NA
  y <- sim$y
  y[which(target)[c(FALSE, TRUE)]] <- NA
  fit <- spd_align(sim$x, sim$domain, y, target = 2)
  expect_lt(accuracy(sim$x), 0.6)
  expect_gt(accuracy(fit$x), within - 0.1)
  # predict() of the training data with its domains repeats the fit
  again <- predict(fit, sim$x[, , target], domain = 2)
  expect_equal(again, fit$x[, , target], tolerance = 1e-10)
})

test_that("rotation without target labels is skipped with a message", {
  set.seed(2206)
  sim <- spd_simulate_domains(6, n = 3, domains = 2)
  y <- sim$y
  y[sim$domain == 2] <- NA
  expect_message(fit <- spd_align(sim$x, sim$domain, y, target = 2),
                 "no matrix of the target domain \"2\" is labelled")
  expect_null(fit$transforms[["2"]]$rotation)
  expect_message(spd_align(sim$x, sim$domain, target = 2), "no labels")
  expect_output(print(fit), "not rotated")
  expect_message(spd_align(sim$x, sim$domain, sim$y, target = 2,
                           metric = "bures_wasserstein"),
                 "the bures_wasserstein metric is not invariant under rotations")
})

test_that("a new domain is re-centred at its own mean", {
  set.seed(2207)
  sim <- spd_simulate_domains(6, n = 3, domains = 3)
  first <- sim$domain != 3
  fit <- spd_align(sim$x[, , first], sim$domain[first], sim$y[first],
                   target = 2)
  new <- predict(fit, sim$x[, , !first], domain = "new")
  expect_equal(plain(spd_mean(new)), diag(3), tolerance = 1e-9)
  expect_equal(mean(spd_dist(new, diag(3))^2), 1, tolerance = 1e-9)
})

test_that("a domain without spread is refused by the stretch step", {
  set.seed(2209)
  spread <- replicate(4, random_spd(3, cond = 5))
  dom <- rep(1:2, each = 4)
  with_spread <- function(first) array(c(first, spread), c(3, 3, 8))
  p <- random_spd(3, cond = 10)
  # copies whose entries differ by up to two roundings of the largest one
  jittered <- array(vapply(1:4, function(i) {
    p + symmetrise(matrix(sample(-2:2, 9, TRUE), 3)) * .Machine$double.eps * max(p)
  }, p), c(3, 3, 4))
  cases <- list(
    list(array(p, c(3, 3, 4)), c("recenter", "stretch"), "equal"),
    list(jittered, c("recenter", "stretch"), "equal"),
    # re-centring at an ill-conditioned mean rounds far above eps
    list(array(random_spd(3, cond = 1e12), c(3, 3, 4)), c("recenter", "stretch"),
         "equal"),
    list(array(diag(3), c(3, 3, 4)), "stretch", "the identity")
  )
  message <- paste(
    "`x` has no spread in domain \"1\": its matrices are all %s up to rounding,",
    "so the stretch step has no dispersion to divide by.")
  for (case in cases) {
    for (metric in all_metrics) {
      expect_stop(spd_align(with_spread(case[[1]]), dom, target = 2,
                            steps = case[[2]], metric = metric),
                  sprintf(message, case[[3]]), class = "velmora_argument_error")
    }
  }
  fit <- spd_align(spread, c(1, 1, 2, 2), target = 2,
                   steps = c("recenter", "stretch"))
  expect_stop(predict(fit, jittered, domain = "new"), paste(
    "`newdata` has no spread in the new domain \"new\": its matrices are all",
    "equal up to rounding, so the stretch step has no dispersion to divide by."),
    class = "velmora_argument_error")
  # a spread far below sqrt(eps), yet above rounding, is stretched: its
  # dispersion is the mean squared distance to the domain's mean
  small <- spd_random(4, p, sd = 1e-9)
  fit <- spd_align(with_spread(small), dom, target = 2,
                   steps = c("recenter", "stretch"))
  expect_equal(fit$transforms[["1"]]$dispersion,
               mean(spd_dist(small, spd_mean(small))^2), tolerance = 1e-4)
  expect_equal(mean(spd_dist(fit$x[, , 1:4], diag(3))^2), 1, tolerance = 1e-6)
})

test_that("a failure to re-centre names the user's matrix and call", {
  set.seed(2210)
  # the second domain spreads too far at its scale for the Bures-Wasserstein
  # identity
  x <- c(lapply(1:3, function(i) random_spd(3, cond = 3, scale = 0.5)),
         lapply(1:3, function(i) random_spd(3, cond = 3, scale = 1e4)))
  dom <- rep(1:2, each = 3)
  beyond <- paste(
    "cannot be re-centred under the Bures-Wasserstein metric: carried to the",
    "identity, its tangent vector V has I + V not positive definite, beyond",
    "the exponential's reach (the set spreads too far for the identity at",
    "this scale).")
  cnd <- expect_stop(spd_align(x, dom, target = 2, steps = "recenter",
                               metric = "bures_wasserstein"),
                     paste("`x[[4]]`", beyond), class = "velmora_numerical_error")
  expect_identical(conditionCall(cnd), quote(
    spd_align(x, dom, target = 2, steps = "recenter", metric = "bures_wasserstein")
  ))
  # as spd_recenter() names it, and in an array's indexing
  expect_stop(spd_recenter(x, metric = "bures_wasserstein", group = dom),
              paste("`x[[4]]`", beyond), class = "velmora_numerical_error")
  mixed <- simplify2array(x[c(1, 4, 2, 5, 3, 6)])
  expect_stop(spd_align(mixed, rep(1:2, 3), target = 1, metric = "bures_wasserstein",
                        steps = c("recenter", "stretch")),
              paste("`x[, , 2]`", beyond), class = "velmora_numerical_error")
  # predict() names newdata's matrix, whether a new domain is re-centred at
  # its own mean or a known one at its reference
  fit <- spd_align(x[1:3], rep(1, 3), target = 1, steps = "recenter",
                   metric = "bures_wasserstein")
  newdata <- c(x[1:2], x[4:6])
  cnd <- expect_stop(predict(fit, newdata, domain = c(1, 1, 2, 2, 2)),
                     paste("`newdata[[3]]`", beyond),
                     class = "velmora_numerical_error")
  expect_identical(conditionCall(cnd),
                   quote(predict.spd_align(fit, newdata, domain = c(1, 1, 2, 2, 2))))
  small <- list(x[[1]], x[[2]], random_spd(3, cond = 3, scale = 1e-6))
  cnd <- expect_stop(predict(fit, small, domain = 1),
                     paste("`newdata[[3]]`", beyond),
                     class = "velmora_numerical_error")
  expect_identical(conditionCall(cnd), quote(predict.spd_align(fit, small, domain = 1)))
})

test_that("bad arguments to spd_align() are named errors", {
  set.seed(2208)
  x <- replicate(6, random_spd(3))
  dom <- rep(1:2, each = 3)
  y <- rep(1:2, 3)
  fit <- spd_align(x, dom, y, target = 2)
  cases <- list(
    list(quote(spd_align(x, c(1, 1, 1, 1, 1, 2), y, target = 2)),
         "`domain` must give each domain at least two matrices; \"2\" has one."),
    list(quote(spd_align(x, dom[-1], y, target = 2)),
         "`domain` must have one label per matrix (6), not 5."),
    list(quote(spd_align(x, dom, y[-1], target = 2)),
         "`y` must have one label per matrix (6), not 5."),
    list(quote(spd_align(x, dom, y, target = 3)),
         "`target` must be one of the domains: \"1\", \"2\"."),
    list(quote(spd_align(x, dom, y)), "`target` must be given."),
    list(quote(spd_align(x, dom, y, target = 2, steps = "shear")),
         paste("`steps` should be one of \"recenter\", \"stretch\", \"rotate\",",
               "not \"shear\".")),
    list(quote(spd_align(x, dom, c(NA, y[-1]), target = 2)),
         "`y` must label every matrix of the source domains to rotate: `y[1]` is NA."),
    list(quote(spd_align(x, dom, y, target = 2, steps = c("rec", "rot"),
                         metric = "log_cholesky")),
         paste("`steps` can include \"rotate\" only for the affine-invariant",
               "and log-Euclidean metrics, whose distances rotations keep.")),
    list(quote(predict(fit)), "`newdata` must be given."),
    list(quote(predict(fit, x)), "`domain` must be given."),
    list(quote(predict(fit, x, domain = 1, type = "x")),
         "Unknown argument: `type`."),
    list(quote(predict(fit, x[, , 1], domain = "new")),
         paste("`domain` must give a new domain at least two matrices to",
               "stretch; \"new\" has one."))
  )
  for (case in cases) {
    expect_stop(eval(case[[1]]), case[[2]], class = "velmora_argument_error")
  }
  bad <- x
  bad[, , 4] <- diag(c(1, -1, 1))
  expect_error(spd_align(bad, dom, y, target = 2), "`x[, , 4]`", fixed = TRUE,
               class = "velmora_error")
  copy <- deep_copy(x)
  spd_align(x, dom, y, target = 2)
  expect_identical(x, copy)
})

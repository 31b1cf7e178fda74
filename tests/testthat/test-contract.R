# The contract of the exported functions: a finite, correct answer, or an
# error of class "velmora_error" naming the argument (and the item of a set).

set.seed(18)
s3 <- random_spd(3, cond = 10)
l3 <- random_spd(3, cond = 10)
v3 <- random_sym(3)
set3 <- replicate(6, random_spd(3, cond = 5))
labels3 <- rep(c("a", "b"), 3)
asym <- diag(3)
asym[1, 3] <- 5
indefinite <- diag(c(1, -1, 1))
mdm3 <- spd_mdm(set3, labels3)
space3 <- spd_tangent_space(set3)
empty0 <- matrix(0, 0, 0)

# An error of class `class` whose message names `name` (in backticks).
expect_names <- function(expr, name, class = "velmora_argument_error") {
  cnd <- expect_error(expr, class = class)
  expect_s3_class(cnd, "velmora_error")
  expect_true(grepl(paste0("`", name, "`"), conditionMessage(cnd), fixed = TRUE),
              label = conditionMessage(cnd))
  invisible(cnd)
}

test_that("empty sets give empty results in every operand position", {
  cases <- list(
    list(spd_inner(s3, list(), s3), numeric(0)),
    list(spd_inner(s3, s3, array(0, c(3, 3, 0))), numeric(0)),
    list(spd_inner(s3, list(), list()), numeric(0)),
    list(spd_norm(s3, list()), numeric(0)),
    list(spd_dist(list(), s3), numeric(0)),
    list(spd_dist(s3, array(0, c(3, 3, 0))), numeric(0)),
    list(spd_dist(list(), s3, paired = TRUE), numeric(0)),
    list(dim(spd_dist(list(), list())), c(0L, 0L)),
    list(length(spd_dist(list())), 0L),
    list(dim(spd_log(s3, list())), c(3L, 3L, 0L)),
    list(dim(spd_exp(s3, array(0, c(3, 3, 0)))), c(3L, 3L, 0L)),
    list(dim(spd_transport(s3, l3, list())), c(3L, 3L, 0L)),
    list(dim(spd_vec(s3, list())), c(0L, 6L)),
    list(dim(spd_tangent(list(), s3)), c(0L, 6L)),
    list(dim(spd_untangent(matrix(0, 0, 6), s3)), c(3L, 3L, 0L)),
    list(dim(spd_geodesic(s3, list(), 0.5)), c(3L, 3L, 1L, 0L)),
    list(dim(spd_geodesic(s3, l3, numeric(0))), c(3L, 3L, 0L)),
    list(dim(spd_recenter(list(), reference = s3)), c(3L, 3L, 0L)),
    list(dim(spd_kernel(list(), metric = "log_euclidean", sigma = 1)), c(0L, 0L)),
    list(predict(mdm3, list()), factor(character(0), levels = c("a", "b"))),
    list(dim(predict(space3, list())), c(0L, 6L))
  )
  for (case in cases) expect_equal(unname(case[[1L]]), case[[2L]])
})

test_that("a summary of no matrices is an argument error", {
  expect_names(spd_mean(list()), "x")
  expect_names(spd_median(array(0, c(3, 3, 0))), "x")
  expect_names(spd_tangent(list()), "x")
  expect_names(spd_recenter(list()), "x")
  expect_names(spd_tangent_space(list()), "x")
  # the tangent kernel's reference is the mean of its training set, y
  expect_names(spd_kernel(set3, list(), type = "tangent"), "y")
  # and the Gaussian kernel's sigma is learnt from its training set, x or y
  expect_stop(spd_kernel(list(), metric = "log_euclidean"),
              "`x` must hold at least one matrix when no `sigma` is given.",
              class = "velmora_argument_error")
  expect_names(spd_kernel(set3, list(), metric = "log_cholesky"), "y")
})

test_that("0 x 0 matrices are an argument error everywhere", {
  cases <- list(
    alist(spd_mean(empty0), "x"),
    alist(spd_median(empty0), "x"),
    alist(spd_tangent(array(0, c(0, 0, 2)), metric = "log_euclidean"), "x"),
    alist(spd_dist(empty0, empty0), "x"),
    alist(spd_dist(list(empty0, empty0)), "x[[1]]"),
    alist(spd_log(empty0, empty0), "sigma"),
    alist(spd_exp(empty0, empty0), "sigma"),
    alist(spd_inner(empty0, empty0, empty0), "sigma"),
    alist(spd_vec(empty0, empty0), "sigma"),
    alist(spd_unvec(empty0, numeric(0)), "sigma"),
    alist(spd_transport(empty0, empty0, empty0), "sigma"),
    alist(spd_geodesic(empty0, empty0, 0.5), "sigma"),
    alist(spd_mdm(array(0, c(0, 0, 4)), labels3[1:4]), "x"),
    alist(spd_tangent_space(array(0, c(0, 0, 2))), "x"),
    alist(spd_recenter(array(0, c(0, 0, 2))), "x"),
    alist(logm_spd(empty0), "x"),
    alist(dexpm(empty0, empty0), "x"),
    alist(dlogm(empty0, empty0), "a"),
    alist(isometry_to_identity(empty0, empty0), "sigma"),
    alist(vec_at_identity(empty0), "x"),
    alist(unweight_coords(numeric(0), 0), "n"),
    alist(symm_part(empty0), "x"),
    alist(congruence(empty0, empty0), "a")
  )
  for (case in cases) expect_names(eval(case[[1L]]), case[[2L]])
})

test_that("a matrix that is not symmetric is refused, naming it", {
  cases <- list(
    alist(spd_dist(asym, diag(3)), "x"),
    alist(spd_dist(diag(3), asym, metric = "log_cholesky"), "y"),
    alist(spd_mean(list(diag(3), asym)), "x[[2]]"),
    alist(spd_mean(array(c(diag(3), asym), c(3, 3, 2))), "x[, , 2]"),
    alist(spd_log(diag(3), asym), "lambda"),
    alist(spd_log(asym, diag(3)), "sigma"),
    alist(spd_exp(asym, v3), "sigma"),
    alist(spd_transport(diag(3), asym, v3), "lambda"),
    alist(spd_tangent(set3, reference = asym), "reference"),
    alist(predict(mdm3, list(s3, asym)), "newdata[[2]]"),
    alist(predict(space3, array(c(s3, asym), c(3, 3, 2))), "newdata[, , 2]"),
    alist(logm_spd(asym), "x"),
    alist(dexpm(asym, diag(3)), "x"),
    alist(dlogm(asym, diag(3)), "a"),
    alist(isometry_to_identity(asym, v3), "sigma"),
    alist(vec_at_identity(asym), "x")
  )
  for (case in cases) expect_names(eval(case[[1L]]), case[[2L]])
})

test_that("a matrix symmetric up to rounding is read as its symmetric part", {
  near <- s3
  near[1, 3] <- near[1, 3] * (1 + 4 * .Machine$double.eps)
  sym <- (near + t(near)) / 2
  expect_identical(spd_dist(near, l3), spd_dist(sym, l3))
  expect_identical(spd_log(l3, near), spd_log(l3, sym))
  expect_identical(spd_mean(list(near, l3)), spd_mean(list(sym, l3)))
  expect_identical(logm_spd(near), logm_spd(sym))
  # tangent vectors count only through their symmetric part, as before
  expect_equal(spd_norm(s3, v3 + matrix(1:9, 3) - t(matrix(1:9, 3))),
               spd_norm(s3, v3))
})

test_that("non-finite entries name the item of an array or list", {
  x <- replicate(8, diag(3))
  x[2, 1, 7] <- NA
  expect_names(spd_mean(x), "x[, , 7]")
  expect_names(spd_dist(diag(3), x), "y[, , 7]")
  expect_names(spd_log(diag(3), x), "lambda[, , 7]")
  expect_names(spd_exp(diag(3), x), "v[, , 7]")
  listed <- lapply(1:3, function(i) diag(3))
  listed[[3]][1, 1] <- Inf
  expect_names(spd_tangent(listed, diag(3)), "x[[3]]")
})

test_that("values beyond the double range in intermediate steps only are right", {
  # Points with two eigenvalues whose sum overflows (at 2^1023, any of
  # trace above 2): log's divided differences and the Bures-Wasserstein
  # weights sqrt(s_i + s_j) at them are representable.
  s_top <- matrix(c(1.4, 0.3, 0.3, 1.3), 2)
  l_top <- matrix(c(1.2, -0.2, -0.2, 1.5), 2)
  v_top <- matrix(c(0, 0.1, 0.1, 0), 2)
  bw_top <- diag(c(1e308, 1.5e308))
  bw_v <- matrix(c(1, 0.5, 0.5, -1), 2)
  # At a diagonal point: V_ii sqrt(s_i) and V_ij sqrt(s_i + s_j)
  bw_coords <- c(1e154, sqrt(1e308 / 4 + 1.5e308 / 4), -sqrt(1.5e308))
  # Entries of 1.5 * 2^1023: the sums of a whitening or a change of basis
  # overflow before their quotients, the coordinates are far smaller.
  s_mid <- matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3)
  v_big <- matrix(1.5, 3, 3)
  v_big[2, 2] <- -1.5
  cases <- list(
    # value, reference
    list(spd_norm(s3, v3 * 1e200), 1e200 * spd_norm(s3, v3)),
    list(spd_norm(s3, v3 * 1e-200), 1e-200 * spd_norm(s3, v3)),
    list(spd_norm(s3, v3 * 1e200, "log_cholesky"),
         1e200 * spd_norm(s3, v3, "log_cholesky")),
    list(spd_norm(s3, v3 * 1e-200, "bures_wasserstein"),
         1e-200 * spd_norm(s3, v3, "bures_wasserstein")),
    list(spd_inner(s3, v3 * 1e200, v3 * 1e-200, "log_euclidean"),
         spd_inner(s3, v3, v3, "log_euclidean")),
    # inner_{cS}(U, V) = c^-2 inner_S(U, V): 1e600 * 1e-400
    list(spd_inner(s3 * 1e-300, v3 * 1e-200, v3 * 1e-200),
         1e200 * spd_inner(s3, v3, v3)),
    list(spd_dist(diag(3), diag(3) * 1e308, "bures_wasserstein"),
         sqrt(3) * (1e154 - 1)),
    list(spd_dist(diag(2) * 1e-300, diag(2) * 4e-300, "bures_wasserstein"),
         sqrt(2) * 1e-150),
    # the quadrature's own error at a multiple of the identity
    list(dlogm(diag(3) * 1e-300, diag(3)), diag(3) * 1e300, 1e-8),
    # generalised eigenvalues of 1e400, whose logarithms are representable,
    # in either order
    list(spd_dist(diag(3) * 1e-200, diag(c(1e200, 1, 1))),
         sqrt(400^2 + 2 * 200^2) * log(10)),
    list(spd_dist(diag(c(1e200, 1, 1)), diag(3) * 1e-200),
         sqrt(400^2 + 2 * 200^2) * log(10)),
    list(spd_log(diag(2) * 1e-200, diag(2) * 1e200), diag(2) * 1e-200 * 400 * log(10)),
    # e^710 overflows, e^710 * 1e-10 does not; along a commuting direction
    # the quadrature is exact
    list(dexpm(diag(c(710, 0)), diag(c(1e-10, 1))),
         diag(c(exp(355) * 1e-10 * exp(355), 1))),
    # Vectors of entries beyond half the double range (their symmetric part
    # overflowed) at a point near 1e307: the affine-invariant and
    # log-Euclidean norms and coordinates are linear in the vector and do
    # not change when both are scaled, Bures-Wasserstein vectors have no
    # size of their own (|V| grows with sqrt(c)), and of the log-Cholesky
    # norm the strict lower part grows with c, the diagonal part not.
    list(spd_norm(2^1018 * s3, 2^1023 * v3), 32 * spd_norm(s3, v3)),
    list(spd_norm(2^1018 * s3, 2^1023 * v3, "log_euclidean"),
         32 * spd_norm(s3, v3, "log_euclidean")),
    list(spd_vec(2^1018 * s3, 2^1023 * v3), 32 * spd_vec(s3, v3)),
    list(spd_norm(2^1018 * s3, v3, "bures_wasserstein"),
         2^509 * spd_norm(s3, v3, "bures_wasserstein")),
    list(spd_norm(2^1018 * s3, 2^1023 * v3, "log_cholesky"), local({
      c <- spd_vec(s3, v3, "log_cholesky")
      diagonal <- c(1, 4, 6)
      32 * sqrt(2^1018 * sum(c[-diagonal]^2) + sum(c[diagonal]^2))
    })),
    # D log(cS)[cV] = D log(S)[V]; the transport is D exp at log(c lambda),
    # c times that at log(lambda). Results of entries near the top of the
    # range are compared at unit size (their sums overflow).
    list(spd_vec(2^1023 * s_top, 2^1023 * v_top, "log_euclidean"),
         spd_vec(s_top, v_top, "log_euclidean")),
    list(spd_norm(2^1023 * s_top, 2^1023 * v_top, "log_euclidean"),
         spd_norm(s_top, v_top, "log_euclidean")),
    list(spd_inner(2^1023 * s_top, 2^1023 * v_top, 2^1023 * v_top,
                   "log_euclidean"),
         spd_inner(s_top, v_top, v_top, "log_euclidean")),
    list(2^-1023 * spd_transport(2^1023 * s_top, 2^1023 * l_top,
                                 2^1023 * v_top, "log_euclidean"),
         spd_transport(s_top, l_top, v_top, "log_euclidean")),
    list(spd_vec(bw_top, bw_v, "bures_wasserstein"), bw_coords),
    list(spd_norm(bw_top, bw_v, "bures_wasserstein"),
         2 * sqrt(sum((bw_coords / 2)^2))),
    list(spd_unvec(bw_top, bw_coords, "bures_wasserstein"), bw_v),
    # Coordinates are linear in the vector; those of the affine-invariant
    # and log-Euclidean metrics scale with 1/c at c sigma, of the
    # Bures-Wasserstein one with sqrt(c), and of the log-Cholesky one with
    # 1/c on the diagonal and 1/sqrt(c) below it.
    list(spd_vec(2^34 * s_mid, 2^1023 * v_big), 2^989 * spd_vec(s_mid, v_big)),
    list(spd_vec(2^34 * s_mid, 2^1023 * v_big, "log_euclidean"),
         2^989 * spd_vec(s_mid, v_big, "log_euclidean")),
    list(spd_vec(2^-34 * s_mid, 2^1023 * v_big, "bures_wasserstein"),
         2^1006 * spd_vec(s_mid, v_big, "bures_wasserstein")),
    list(spd_vec(2^34 * s_mid, 2^1023 * v_big, "log_cholesky"), local({
      c <- spd_vec(s_mid, v_big, "log_cholesky")
      diagonal <- c(1, 4, 6)
      c * ifelse(seq_along(c) %in% diagonal, 2^989, 2^1006)
    })),
    list(2^-1023 * spd_unvec(2^34 * s_mid, 2^989 * spd_vec(s_mid, v_big)),
         v_big),
    list(2^-1023 * spd_unvec(2^34 * s_mid,
                             2^989 * spd_vec(s_mid, v_big, "log_euclidean"),
                             "log_euclidean"),
         v_big)
  )
  for (case in cases) {
    expect_true(is.finite(sum(case[[1L]])))
    expect_equal(case[[1L]], case[[2L]],
                 tolerance = if (length(case) > 2L) case[[3L]] else 1e-12)
  }
})

test_that("values truly beyond the double range are numerical errors", {
  expect_names(spd_inner(s3 * 1e-300, v3, v3), "u", "velmora_numerical_error")
  expect_names(spd_norm(s3 * 1e-300, v3 * 1e200), "v",
               "velmora_numerical_error")
  expect_names(dexpm(diag(3) * 1e300, diag(3)), "x", "velmora_numerical_error")
  expect_names(spd_exp(diag(3), diag(3) * 800), "v", "velmora_numerical_error")
  # sqrt(2) times an off-diagonal entry beyond .Machine$double.xmax / sqrt(2)
  expect_names(vec_at_identity(matrix(c(1, 1.7e308, 1.7e308, 1), 2)), "x",
               "velmora_numerical_error")
})

test_that("entries near the double range and huge orders are read exactly", {
  expect_equal(spd_condition(diag(c(1e308, 1e308)))$condition, 1)
  expect_equal(spd_condition(diag(c(1.5e308, 1e-300)))$max_eigenvalue, 1.5e308)
  # n (n + 1) / 2 beyond the integer range
  expect_names(unweight_coords(numeric(3), 65536), "coords")
})

test_that("a Bures-Wasserstein exponential that leaves the SPD matrices is refused", {
  # (I + V) S (I + V) is singular where I + V is: the geodesic has left the
  # SPD matrices there, and the result is no point.
  s <- matrix(c(2, 0.5, 0.5, 1), 2)
  vectors <- array(c(diag(2) / 2, -diag(2), diag(c(-1, 0))), c(2, 2, 3))
  cases <- list(
    alist(spd_exp(s, -diag(2), "bures_wasserstein"), "v"),
    alist(spd_exp(s, diag(c(-1, 0)), "bures_wasserstein"), "v"),
    alist(spd_exp(s, vectors, "bures_wasserstein"), "v[, , 2]"),
    alist(spd_geodesic(diag(2), 4 * diag(2), c(0.5, -1), "bures_wasserstein"),
          "t[2]"),
    alist(spd_untangent(spd_tangent(s / 4, s, "bures_wasserstein") * 2, s,
                        "bures_wasserstein"), "coords")
  )
  for (case in cases) {
    cnd <- expect_names(eval(case[[1L]]), case[[2L]], "velmora_numerical_error")
    expect_match(conditionMessage(cnd), "geodesic leaves the SPD matrices")
  }
  # Before its start, where I + t V stays nonsingular, the geodesic from I to
  # 4 I, ((1 + t) I)^2, is a point; so is a nearly singular I + V.
  expect_equal(spd_geodesic(diag(2), 4 * diag(2), -0.25, "bures_wasserstein")[, , 1],
               diag(2) * 0.75^2, tolerance = 1e-15)
  expect_equal(spd_exp(s, -(1 - 1e-6) * diag(2), "bures_wasserstein"), s * 1e-12,
               tolerance = 1e-9)
  # A pair of condition 1e12 whose I + V has eigenvalues 8.1e5, 0.96 and
  # 0.017: (I + V) A (I + V) sums terms of 1e23 to entries of 1e12 with
  # eigenvalues down to 0.5, so the product must not be formed as it reads.
  a <- matrix(c(0x1.c381ce866a4dbp+39, 0x1.35cee288f7789p+37, 0x1.3cc00c8cf9fe1p+35,
                0x1.35cee288f7789p+37, 0x1.a928a3483cc05p+34, 0x1.b2af7dee24bf9p+32,
                0x1.3cc00c8cf9fe1p+35, 0x1.b2af7dee24bf9p+32, 0x1.bc6cfeb1da556p+30), 3)
  b <- matrix(c(0x1.bb69240ce0e96p+32, -0x1.9f7141392d07cp+35, 0x1.d9f772144da8ep+35,
                -0x1.9f7141392d07cp+35, 0x1.92bb7d4dfabf7p+38, -0x1.ca6e4946fece2p+38,
                0x1.d9f772144da8ep+35, -0x1.ca6e4946fece2p+38, 0x1.04f45f68f4a95p+39), 3)
  v <- spd_log(a, b, "bures_wasserstein")
  expect_equal(spd_exp(a, v, "bures_wasserstein"), b, tolerance = 1e-10)
  expect_equal(spd_geodesic(a, b, c(0.99, 1), "bures_wasserstein")[, , 2], b,
               tolerance = 1e-10)
})

test_that("matrices that are not positive definite are numerical errors", {
  x <- replicate(4, random_spd(3))
  bad <- x
  bad[, , 3] <- indefinite
  potato <- spd_potato(x)
  aligned <- spd_align(x, c(1, 1, 2, 2), target = 1,
                       steps = c("recenter", "stretch"))
  cases <- list(
    alist(dlogm(indefinite, diag(3)), "a"),
    alist(logm_spd(indefinite), "x"),
    alist(isometry_from_identity(indefinite, v3), "sigma"),
    alist(spd_recenter(x, reference = diag(c(1, 0, 1))), "reference"),
    alist(spd_recenter(bad), "x[, , 3]"),
    alist(spd_recenter(bad, metric = "log_euclidean", group = c(1, 1, 2, 2)),
         "x[, , 3]"),
    alist(spd_tangent_space(x, reference = indefinite), "reference"),
    alist(predict(mdm3, list(s3, indefinite)), "newdata[[2]]"),
    alist(predict(space3, list(s3, s3, indefinite)), "newdata[[3]]"),
    # the models that learn from new matrices name them as given too
    alist(update(potato, list(s3, l3, indefinite)), "newdata[[3]]"),
    alist(update(potato, bad), "newdata[, , 3]"),
    alist(predict(aligned, list(s3, indefinite), domain = 2), "newdata[[2]]"),
    alist(predict(aligned, bad, domain = 2), "newdata[, , 3]"),
    alist(spd_kmeans(x, list(s3, indefinite)), "centers[[2]]"),
    alist(spd_kmeans(x, bad[, , 2:3]), "centers[, , 2]")
  )
  for (case in cases) expect_names(eval(case[[1L]]), case[[2L]], "velmora_numerical_error")
})

test_that("weights whose sum overflows are normalised like any others", {
  x <- set3
  expect_identical(spd_mean(x, weights = rep(1e308, 6)), spd_mean(x))
  expect_identical(spd_median(x, weights = rep(1e308, 6)), spd_median(x))
  expect_identical(spd_mean(x, "log_euclidean", weights = c(1e308, 1e308, 1, 1, 1, 1)),
                   spd_mean(x, "log_euclidean", weights = c(1, 1, 1e-308, 1e-308, 1e-308, 1e-308)))
  expect_equal(spd_mdm(x, labels3, weights = rep(1e308, 6))$means, mdm3$means)
  expect_stop(spd_mdm(x, labels3, weights = rep(0:1, 3)),
              "`weights` must not all be zero within a class: those of class \"a\" are.",
              class = "velmora_argument_error")
})

test_that("a failed distance names the matrix it failed on", {
  # Whatever the metric makes of a matrix at the edge of the cone, it is an
  # answer or an error that names an argument.
  for (metric in all_metrics) {
    out <- tryCatch(spd_dist(diag(3), diag(c(1, 1, 1e-20)), metric),
                    velmora_error = function(e) e)
    if (inherits(out, "condition")) {
      expect_true(grepl("`y`", conditionMessage(out), fixed = TRUE))
    } else {
      expect_true(is.finite(out))
    }
  }
})

test_that("predict() names newdata, wants it, and refuses what it does not take", {
  expect_names(predict(mdm3), "newdata")
  expect_names(predict(space3), "newdata")
  expect_names(predict(space3, set3, type = "prob"), "type")
  expect_names(predict(mdm3, set3, probability = TRUE), "probability")
  expect_names(predict(mdm3, set3, type = "probability"), "type")
  expect_names(predict(mdm3, diag(4)), "newdata")
})

test_that("choices name their argument, and an ambiguous prefix says so", {
  cnd <- expect_names(spd_dist(s3, l3, metric = "log"), "metric")
  expect_match(conditionMessage(cnd), "ambiguous")
  expect_identical(spd_dist(s3, l3, metric = "log_e"),
                   spd_dist(s3, l3, metric = "log_euclidean"))
  expect_names(spd_mean(set3, metric = NA_character_), "metric")
  expect_names(spd_dist(s3, l3, paired = NA), "paired")
  expect_names(dexpm(s3, v3, nodes = 2e9), "nodes")
})

test_that("names of rows, columns and matrices are kept", {
  ch <- c("C3", "Cz", "C4")
  named <- function(m) `dimnames<-`(m, list(ch, ch))
  s <- named(s3)
  l <- named(l3)
  x <- set3
  dimnames(x) <- list(ch, ch, paste0("t", 1:6))
  expect_identical(dimnames(spd_log(s, l3)), list(ch, ch))
  expect_identical(dimnames(spd_log(s3, l)), list(ch, ch))
  expect_identical(dimnames(spd_log(s, l, threads = 1)), list(ch, ch))
  expect_identical(dimnames(spd_exp(s, v3)), list(ch, ch))
  expect_identical(dimnames(spd_log(s3, x)), list(ch, ch, paste0("t", 1:6)))
  expect_identical(dimnames(spd_geodesic(s, l3, c(0, 1)))[1:2], list(ch, ch))
  expect_identical(dimnames(spd_transport(s3, l, v3)), list(ch, ch))
  expect_identical(dimnames(logm_spd(s)), list(ch, ch))
  expect_identical(dimnames(spd_recenter(x))[1:2], list(ch, ch))
  expect_identical(dimnames(spd_recenter(x))[[3]], paste0("t", 1:6))
  expect_identical(rownames(spd_tangent(s, s3)), NULL)
  expect_identical(rownames(predict(space3, s)), NULL)
  fit <- spd_mdm(x, labels3)
  expect_identical(names(predict(fit, x)), paste0("t", 1:6))
})

test_that("paired distances are the diagonal of the cross distances", {
  y <- replicate(6, random_spd(3))
  for (metric in all_metrics) {
    expect_equal(spd_dist(set3, y, metric, paired = TRUE),
                 diag(spd_dist(set3, y, metric)), tolerance = 1e-14)
  }
  expect_equal(spd_dist(s3, y, paired = TRUE), spd_dist(s3, y))
  expect_names(spd_dist(set3, y[, , 1:3], paired = TRUE), "y")
  expect_names(spd_dist(set3, paired = TRUE), "y")
})

test_that("geodesics run from one point to each matrix of a set", {
  ends <- list(l3, random_spd(3))
  t <- c(0, 0.3, 1)
  for (metric in all_metrics) {
    out <- spd_geodesic(s3, ends, t, metric)
    expect_identical(dim(out), c(3L, 3L, 3L, 2L))
    for (i in 1:2) {
      expect_equal(out[, , , i], spd_geodesic(s3, ends[[i]], t, metric),
                   tolerance = 1e-14)
    }
  }
})

test_that("an explicit metric and thread count keep the answer of the short path", {
  for (metric in all_metrics) {
    expect_identical(spd_log(s3, l3, metric, threads = 1), spd_log(s3, l3, metric))
    expect_identical(spd_dist(s3, l3, metric, threads = 2L), spd_dist(s3, l3, metric))
    expect_identical(spd_vec(s3, v3, metric, threads = 1), spd_vec(s3, v3, metric))
  }
  expect_names(spd_log(s3, l3, threads = 0), "threads")
  expect_names(spd_log(s3, l3, threads = 1.5), "threads")
})

test_that("progress bars reach their end, also with the largest max_iter", {
  skip_if_not_installed("progressr")
  old <- options(velmora.block_work = 1e3, progressr.enable = TRUE)
  on.exit(options(old))
  x <- replicate(300, random_spd(8, cond = 10))
  conds <- list()
  progressr::with_progress(
    withCallingHandlers(
      {
        m <- spd_mean(x, max_iter = .Machine$integer.max)
        f <- spd_tangent(x, threads = 2)
      },
      progression = function(cnd) conds[[length(conds) + 1L]] <<- cnd
    ),
    handlers = progressr::handler_void()
  )
  expect_true(attr(m, "converged"))
  bars <- split(conds, vapply(conds, `[[`, "", "progressor_uuid"))
  expect_gte(length(bars), 3L) # the mean, and spd_tangent's mean and rows
  for (bar in bars) {
    updates <- Filter(function(cnd) identical(cnd$type, "update"), bar)
    expect_equal(sum(vapply(updates, `[[`, 0, "amount")), bar[[1L]]$steps)
  }
})

test_that("an R error in a progress handler while threads run leaves R sound", {
  skip_if_not_installed("callr")
  skip_if_not_installed("progressr")
  out <- callr::r(function() {
    library(velmora)
    library(progressr)
    options(progressr.enable = TRUE, velmora.block_work = 1e3)
    set.seed(1)
    x <- replicate(5000, crossprod(matrix(rnorm(24), 8, 3)) + diag(3) * 1e-3)
    k <- 0
    failed <- tryCatch(
      withCallingHandlers(
        spd_dist(x, threads = 2),
        progression = function(c) {
          k <<- k + 1
          if (k > 1) stop("error in a progress handler")
        }
      ),
      error = function(e) conditionMessage(e)
    )
    for (i in 1:3) {
      y <- spd_dist(x[, , 1:2000], threads = 2)
      gc()
    }
    list(failed = failed, size = attr(y, "Size"))
  }, libpath = .libPaths())
  expect_identical(out$failed, "error in a progress handler")
  expect_identical(out$size, 2000L)
})

test_that("in this process too, a failing progress handler stops the threads first", {
  # The same fault where the sanitizer and valgrind runs watch the memory.
  skip_if_not_installed("progressr")
  loadNamespace("progressr")
  old <- options(progressr.enable = TRUE, velmora.block_work = 1e3)
  on.exit(options(old))
  set.seed(19)
  x <- replicate(1200, crossprod(matrix(rnorm(12), 4, 3)) + diag(3) * 1e-3)
  k <- 0
  expect_error(
    withCallingHandlers(
      spd_dist(x, threads = 2),
      progression = function(cnd) {
        k <<- k + 1
        if (k == 2) stop("error in a progress handler")
      }
    ),
    "error in a progress handler"
  )
  options(old)
  y <- spd_dist(x[, , 1:300], threads = 2)
  gc()
  expect_identical(as.matrix(y), as.matrix(spd_dist(x[, , 1:300], threads = 1)))
})

# Recipe steps: references learnt from the training rows only.

spd_frame <- function(count = 12, n = 3) {
  data <- data.frame(class = factor(rep(c("a", "b"), length.out = count)),
                     subject = rep(c("s1", "s2", "s3"), length.out = count))
  data$covs <- lapply(seq_len(count), function(i) {
    random_spd(n, cond = 5, scale = 1 + (i %% 3))
  })
  data
}

# A recipe of a data frame with a list-column, "class" its outcome (the
# formula interface of older recipes refuses list-columns).
spd_recipe <- function(data) {
  recipes::update_role(recipes::recipe(data), class, new_role = "outcome")
}

coordinate_frame <- function(baked, prefix = "ts_") {
  unname(as.matrix(baked[startsWith(names(baked), prefix)]))
}

test_that("step_spd_tangent maps training and new rows at the training mean", {
  skip_if_not_installed("recipes")
  set.seed(21)
  data <- spd_frame()
  train <- data[1:8, ]
  rec <- spd_recipe(train)
  rec <- step_spd_tangent(rec, covs, metric = "log_cholesky")
  trained <- recipes::prep(rec, training = train)
  reference <- spd_mean(train$covs, "log_cholesky")
  baked <- recipes::bake(trained, new_data = NULL)
  expect_false("covs" %in% names(baked))
  expect_equal(coordinate_frame(baked),
               unname(spd_tangent(train$covs, reference, "log_cholesky")),
               ignore_attr = TRUE, tolerance = 1e-10)
  expect_setequal(grep("^ts_", names(baked), value = TRUE),
                  paste0("ts_", colnames(spd_tangent(train$covs))))
  new <- recipes::bake(trained, new_data = data[9:12, ])
  expect_equal(coordinate_frame(new),
               unname(spd_tangent(data$covs[9:12], reference, "log_cholesky")),
               ignore_attr = TRUE, tolerance = 1e-10)
  tidied <- recipes::tidy(trained, number = 1)
  expect_identical(tidied$metric, "log_cholesky")
  expect_equal(tidied$reference[[1]], reference, ignore_attr = TRUE,
               tolerance = 1e-10)
  expect_identical(recipes::tunable(rec$steps[[1]])$name, "metric")
  # recipes 1.4 prints through cli, to the message stream where not
  # interactive, with a colon before the columns; 1.0 to the output, without
  messages <- capture_messages(output <- capture_output(print(trained)))
  expect_match(paste(c(output, messages), collapse = "\n"),
               "Tangent coordinates \\(log_cholesky metric\\) of:? covs")
  # a given reference is used as it is, and the data are not modified
  copy <- deep_copy(data)
  given <- recipes::prep(step_spd_tangent(spd_recipe(train),
                                          covs, reference = diag(3)))
  expect_equal(coordinate_frame(recipes::bake(given, data)),
               unname(spd_tangent(data$covs, diag(3))), ignore_attr = TRUE,
               tolerance = 1e-10)
  expect_identical(data, copy)
})

test_that("in grouped cross-validation each fold's reference is its training mean", {
  skip_if_not_installed("recipes")
  skip_if_not_installed("rsample")
  set.seed(22)
  data <- spd_frame()
  folds <- rsample::group_vfold_cv(data, group = "subject")
  rec <- step_spd_tangent(spd_recipe(data), covs)
  for (split in folds$splits) {
    train <- rsample::analysis(split)
    trained <- recipes::prep(rec, training = train)
    expect_equal(recipes::tidy(trained, 1)$reference[[1]], spd_mean(train$covs),
                 ignore_attr = TRUE, tolerance = 1e-10)
    held <- rsample::assessment(split)
    expect_equal(coordinate_frame(recipes::bake(trained, held)),
                 unname(spd_tangent(held$covs, spd_mean(train$covs))),
                 ignore_attr = TRUE, tolerance = 1e-10)
  }
})

test_that("step_spd_recenter moves each group's mean to the identity", {
  skip_if_not_installed("recipes")
  set.seed(23)
  data <- spd_frame(count = 18)
  train <- data[data$subject != "s3", ]
  rec <- step_spd_recenter(spd_recipe(train), covs,
                           group = "subject")
  trained <- recipes::prep(rec, training = train)
  baked <- recipes::bake(trained, new_data = NULL)
  for (s in c("s1", "s2")) {
    expect_equal(spd_mean(baked$covs[baked$subject == s]), diag(3),
                 ignore_attr = TRUE, tolerance = 1e-8)
  }
  # a subject first seen at bake time is re-centred by its own mean
  new <- recipes::bake(trained, new_data = data[data$subject == "s3", ])
  expect_equal(spd_mean(new$covs), diag(3), ignore_attr = TRUE, tolerance = 1e-8)
  # a known subject at the mean learnt in training
  s1 <- data$covs[data$subject == "s1"]
  again <- recipes::bake(trained, new_data = data[data$subject == "s1", ][1:2, ])
  expect_equal(simplify2array(again$covs),
               spd_recenter(s1[1:2], spd_mean(s1)), ignore_attr = TRUE,
               tolerance = 1e-10)
  expect_setequal(recipes::tidy(trained, 1)$group, c("s1", "s2"))
  # a subject labelled "" (a missing identifier read from a file) is known too
  blank <- train
  blank$subject[blank$subject == "s1"] <- ""
  trained <- recipes::prep(step_spd_recenter(spd_recipe(blank), covs, group = "subject"),
                           training = blank)
  again <- recipes::bake(trained, new_data = blank[blank$subject == "", ][1:2, ])
  expect_equal(simplify2array(again$covs),
               spd_recenter(s1[1:2], spd_mean(s1)), ignore_attr = TRUE,
               tolerance = 1e-10)
})

test_that("step_spd_covariance estimates each row's covariance", {
  skip_if_not_installed("recipes")
  set.seed(24)
  data <- data.frame(class = factor(rep(c("a", "b"), 3)))
  data$signal <- lapply(1:6, function(i) matrix(rnorm(40 * 3), 40, 3))
  rec <- spd_recipe(data)
  rec <- step_spd_covariance(rec, signal, estimator = "oas", lags = c(0, 1))
  rec <- step_spd_tangent(rec, signal)
  trained <- recipes::prep(rec)
  covs <- spd_covariance(data$signal, "oas", lags = c(0, 1))
  expect_equal(coordinate_frame(recipes::bake(trained, NULL)),
               unname(spd_tangent(covs)), ignore_attr = TRUE, tolerance = 1e-10)
  expect_identical(recipes::tidy(trained, 1)$estimator, "oas")
  # new signals must have the training channels, even where the recipe ends
  # at the covariances
  alone <- recipes::prep(step_spd_covariance(spd_recipe(data), signal))
  fewer <- data[1:2, ]
  fewer$signal[[2]] <- fewer$signal[[2]][, 1:2]
  expect_stop(recipes::bake(alone, fewer),
              "`signal[[2]]` must have 3 channels like the training signals, not 2.",
              class = "velmora_argument_error")
  expect_stop(step_spd_covariance(rec, signal, options = list(foo = 1)),
              "`options` has `foo`, which estimator = \"sample\" does not take.",
              class = "velmora_argument_error")
})

test_that("1 x 1 matrices stay matrices through the steps", {
  skip_if_not_installed("recipes")
  set.seed(27)
  data <- data.frame(class = factor(rep(c("a", "b"), 3)))
  data$signal <- lapply(1:6, function(i) matrix(rnorm(50), 50, 1))
  variances <- lapply(data$signal, var)
  covariance <- step_spd_covariance(spd_recipe(data), signal)
  expect_equal(recipes::bake(recipes::prep(covariance), NULL)$signal, variances,
               tolerance = 1e-13)
  # at the geometric mean g, the coordinate of a variance v is log(v / g)
  v <- unlist(variances)
  trained <- recipes::prep(step_spd_tangent(covariance, signal))
  expect_equal(coordinate_frame(recipes::bake(trained, NULL))[, 1],
               log(v / exp(mean(log(v)))), tolerance = 1e-12)
  data$covs <- lapply(1:6, function(i) matrix(i))
  recentred <- recipes::prep(step_spd_recenter(spd_recipe(data), covs))
  expect_equal(recipes::bake(recentred, NULL)$covs,
               lapply(1:6, function(i) matrix(i / exp(mean(log(1:6))))),
               tolerance = 1e-13)
})

test_that("bad list-columns give errors naming the column and the row", {
  skip_if_not_installed("recipes")
  set.seed(25)
  data <- spd_frame(count = 6)
  bad <- data
  bad$covs[[4]] <- diag(c(1, -1, 1))
  rec <- step_spd_tangent(spd_recipe(data), covs)
  expect_error(recipes::prep(rec, training = bad), "`covs\\[\\[4\\]\\]`",
               class = "velmora_numerical_error")
  # no training rows: the column has no mean to map at
  expect_error(recipes::prep(rec, training = data[0, ]),
               "`covs` must hold at least one matrix", class = "velmora_argument_error")
  trained <- recipes::prep(rec, training = data)
  small <- data
  small$covs[[2]] <- diag(2)
  expect_error(recipes::bake(trained, small), "`covs\\[\\[2\\]\\]`",
               class = "velmora_argument_error")
  expect_error(recipes::bake(trained, bad), "`covs\\[\\[4\\]\\]`",
               class = "velmora_numerical_error")
  expect_error(step_spd_tangent(spd_recipe(data), covs,
                                metric = "euclid"),
               "`metric`", class = "velmora_argument_error")
  expect_error(recipes::bake(trained, data[c("class", "subject")]))
})

test_that("step_spd_recenter's failures name the column's row", {
  skip_if_not_installed("recipes")
  set.seed(26)
  data <- data.frame(class = factor(rep(c("a", "b"), length.out = 7)),
                     subject = rep(c("s1", "s2"), c(4, 3)))
  # s2 spreads too far at its scale for the Bures-Wasserstein identity, and
  # the last s1 matrix lies too far below the mean learnt for s1
  data$covs <- c(lapply(1:3, function(i) random_spd(3, cond = 3, scale = 0.5)),
                 list(random_spd(3, cond = 3, scale = 1e-6)),
                 lapply(1:3, function(i) random_spd(3, cond = 3, scale = 1e4)))
  rec <- step_spd_recenter(spd_recipe(data[1:3, ]), covs, group = "subject",
                           metric = "bures_wasserstein")
  trained <- recipes::prep(rec, training = data[1:3, ])
  beyond <- paste(
    "cannot be re-centred under the Bures-Wasserstein metric: carried to the",
    "identity, its tangent vector V has I + V not positive definite, beyond",
    "the exponential's reach (the set spreads too far for the identity at",
    "this scale).")
  for (rows in list(c(1:3, 5:7), 1:4)) {
    cnd <- expect_stop(recipes::bake(trained, data[rows, ]),
                       paste("`covs[[4]]`", beyond),
                       class = "velmora_numerical_error")
    expect_identical(conditionCall(cnd)[[1]], quote(bake.step_spd_recenter))
  }
})

test_that("step_spd_tangent's columns replace the list-column and same-named columns", {
  skip_if_not_installed("recipes")
  set.seed(24)
  data <- spd_frame()
  data$ts_v1_1 <- 0
  trained <- recipes::prep(step_spd_tangent(spd_recipe(data), covs),
                           training = data)
  baked <- recipes::bake(trained, new_data = data)
  expect_s3_class(baked, "tbl_df")
  expect_false(anyDuplicated(names(baked)) > 0)
  expect_identical(names(baked)[1:2], c("class", "subject"))
  expect_equal(coordinate_frame(baked),
               unname(spd_tangent(data$covs, spd_mean(data$covs))),
               ignore_attr = TRUE, tolerance = 1e-10)
})

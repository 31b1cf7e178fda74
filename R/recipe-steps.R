#' Tangent-space coordinates as a recipe step
#'
#' `step_spd_tangent()` adds a recipe step (package
#' recipes) that replaces a list-column of SPD matrices by their isometric
#' tangent coordinates ([spd_tangent()]) at a reference point: numeric
#' columns ready for any model. The reference is learnt by [recipes::prep()]
#' from the training rows only (their Fréchet mean, [spd_mean()]) or given,
#' and [recipes::bake()] maps every row, training or new, at that same
#' reference. Inside a resampling scheme (rsample, tune) the reference is
#' thus the mean of each fold's training rows and never sees the rows the
#' fold assesses, which keeps cross-validated accuracy honest.
#'
#' @param recipe A recipe object; the step is added to its sequence. Start
#'   it from the data frame, `recipes::recipe(data)`, and give roles with
#'   [recipes::update_role()]: the formula interface of older versions of
#'   recipes refuses list-columns.
#' @param ... One or more selector functions choosing the list-columns of SPD
#'   matrices (see [recipes::selections]).
#' @param role The role of the new coordinate columns.
#' @param trained Whether the step has been trained (set by `prep()`).
#' @param metric The metric, one of [spd_dist()]'s.
#' @param reference `"mean"` (the Fréchet mean of the training rows under
#'   `metric`) or an SPD matrix.
#' @param prefix The prefix of the new columns' names: `<prefix><coordinate>`
#'   for one list-column (`"ts_v2_1"`), `<prefix><column>_<coordinate>` for
#'   several.
#' @param references The learnt reference points, one per column (set by
#'   `prep()`).
#' @param skip Whether `bake()` skips the step on new data.
#' @param id A character string unique to this step.
#' @param x A step, to print.
#' @param width The width of the printed list of columns.
#' @return The recipe with the step added. [recipes::tidy()] gives one row
#'   per list-column with its `metric` and `reference` (a list-column of
#'   matrices, `NA` before training).
#' @section Errors: A list-column element that is not an SPD matrix, or of
#'   another order than the others, raises an error of class
#'   `"velmora_error"` that names the column and the row (`covs[[3]]` is row
#'   3 of the column `covs`).
#' @section Tuning: `metric` is tunable (`tune::tune()`), with values the
#'   four metrics.
#' @seealso [spd_tangent_space()], the same without recipes.
#' @examplesIf requireNamespace("recipes", quietly = TRUE)
#' set.seed(1)
#' covs <- lapply(1:20, function(i) crossprod(matrix(rnorm(60), 20, 3)) / 20)
#' data <- data.frame(class = factor(rep(c("a", "b"), 10)))
#' data$covs <- covs
#' rec <- recipes::recipe(data)
#' rec <- recipes::update_role(rec, class, new_role = "outcome")
#' rec <- step_spd_tangent(rec, covs)
#' trained <- recipes::prep(rec, training = data[1:15, ])
#' recipes::bake(trained, new_data = data[16:20, ])
#' recipes::tidy(trained, number = 1)
#' @export
step_spd_tangent <- function(recipe, ..., role = "predictor", trained = FALSE,
                             metric = "affine_invariant", reference = "mean",
                             prefix = "ts_", references = NULL, skip = FALSE,
                             id = NULL) {
  need_recipes()
  call <- sys.call()
  metric <- check_choice(metric, metric_names, "metric", call)
  if (!identical(reference, "mean")) reference <- check_reference(reference, call)
  if (!is_name(prefix)) {
    abort_argument("`prefix` must be a single non-empty string.", call)
  }
  recipes::add_step(recipe, step_spd_tangent_new(
    terms = rlang::enquos(...), role = role, trained = trained, metric = metric,
    reference = reference, prefix = prefix, references = references,
    skip = skip, id = id %||% recipes::rand_id("spd_tangent")
  ))
}

step_spd_tangent_new <- function(terms, role, trained, metric, reference,
                                 prefix, references, skip, id) {
  recipes::step(subclass = "spd_tangent", terms = terms, role = role,
                trained = trained, metric = metric, reference = reference,
                prefix = prefix, references = references, skip = skip, id = id)
}

prep.step_spd_tangent <- function(x, training, info = NULL, ...) { # nolint: object_name_linter.
  call <- sys.call()
  columns <- recipes::recipes_eval_select(x$terms, training, info)
  m <- metric_index(x$metric, call)
  references <- lapply(columns, function(column) {
    set <- check_column(training, column, call)
    if (!identical(x$reference, "mean")) {
      check_order_of_set(set, column, x$reference, call)
      return(x$reference)
    }
    reference_of_set(set, NULL, metric_names[[m + 1L]], check_threads(NULL, call),
                     call, column)
  })
  names(references) <- columns
  step_spd_tangent_new(terms = x$terms, role = x$role, trained = TRUE,
                       metric = x$metric, reference = x$reference,
                       prefix = x$prefix, references = references,
                       skip = x$skip, id = x$id)
}

bake.step_spd_tangent <- function(object, new_data, ...) { # nolint: object_name_linter.
  call <- sys.call()
  columns <- names(object$references)
  recipes::check_new_data(columns, object, new_data)
  m <- metric_index(object$metric, call)
  threads <- check_threads(NULL, call)
  for (column in columns) {
    reference <- object$references[[column]]
    # the core's own failure names a matrix that is not positive definite
    set <- check_column(new_data, column, call, nrow(reference), points = FALSE)
    coords <- tangent_coordinates(m, set, reference, threads, call,
                                  c("reference", column))
    names <- paste0(object$prefix,
                    if (length(columns) > 1L) paste0(column, "_"),
                    colnames(coords))
    new_data <- replace_by_columns(new_data, column, coords, names)
  }
  new_data
}

# The data with a list-column replaced by the columns of a matrix, appended
# under `names` (which replace any columns of those names). Built as a list
# and made a tibble once, as recipes passes data to the steps: assigning
# the columns to the tibble one by one would check and copy it each time.
replace_by_columns <- function(data, column, values, names) {
  rows <- nrow(data)
  out <- unclass(data)
  out[c(column, names)] <- NULL
  values <- lapply(seq_len(ncol(values)), function(j) values[, j])
  names(values) <- names
  tibble::new_tibble(c(out, values), nrow = rows)
}

#' @rdname step_spd_tangent
#' @export
print.step_spd_tangent <- function(x, width = max(20, options()$width - 30),
                                   ...) {
  title <- sprintf("Tangent coordinates (%s metric) of ", x$metric)
  recipes::print_step(names(x$references), x$terms, x$trained, title, width)
  invisible(x)
}

tidy.step_spd_tangent <- function(x, ...) { # nolint: object_name_linter.
  terms <- if (recipes::is_trained(x)) {
    names(x$references)
  } else {
    recipes::sel2char(x$terms)
  }
  references <- if (recipes::is_trained(x)) {
    unname(x$references)
  } else {
    rep(list(if (identical(x$reference, "mean")) NA else x$reference),
        length(terms))
  }
  tibble::tibble(terms = terms, metric = rep(x$metric, length(terms)),
                 reference = references, id = rep(x$id, length(terms)))
}

# The metric is a qualitative tuning parameter: dials builds it from this
# call when tune asks for the step's parameters.
tunable.step_spd_tangent <- function(x, ...) { # nolint: object_name_linter.
  tibble::tibble(
    name = "metric",
    call_info = list(list(pkg = "dials", fun = "new_qual_param",
                          type = "character", values = metric_names,
                          label = c(metric = "Riemannian metric"))),
    source = "recipe", component = "step_spd_tangent", component_id = x$id
  )
}

required_pkgs.step_spd_tangent <- function(x, ...) "velmora" # nolint

#' Re-centring of groups of SPD matrices as a recipe step
#'
#' `step_spd_recenter()` adds a recipe step that
#' re-centres a list-column of SPD matrices at the identity ([spd_recenter()]),
#' group by group. It is for data recorded in sessions or from subjects whose
#' matrices differ by a shift common to the whole group (electrode
#' placement, impedances, anatomy): moving each group's mean to the identity
#' removes that shift, so that a model trained on some subjects applies to
#' others (Zanini et al. 2018). The references are learnt without labels,
#' so re-centring a new group needs only that group's unlabelled matrices.
#'
#' [recipes::prep()] learns the mean of each group of the training rows
#' (of all of them without `group`); [recipes::bake()] re-centres the rows
#' of a group seen in training at the mean learnt for it, and the rows of a
#' group first seen in `new_data` at the mean of those rows (which is what
#' the re-centring of a new subject means: it uses the subject's own
#' unlabelled data). Without `group`, every row is re-centred at the
#' training mean.
#'
#' @inheritParams step_spd_tangent
#' @param group `NULL`, or the name of the column of `new_data` holding the
#'   group (subject, session) of each row.
#' @param references The learnt means, one list per list-column named by
#'   group (set by `prep()`).
#' @return The recipe with the step added; the list-column keeps its name and
#'   holds the re-centred matrices. [recipes::tidy()] gives one row per
#'   list-column and group with the `reference`.
#' @references
#' Zanini P, Congedo M, Jutten C, Said S, Berthoumieu Y (2018). Transfer
#' learning: a Riemannian geometry framework with applications to
#' brain-computer interfaces. *IEEE Transactions on Biomedical
#' Engineering*, 65(5), 1107-1116.
#' @examplesIf requireNamespace("recipes", quietly = TRUE)
#' set.seed(1)
#' covs <- lapply(1:20, function(i) crossprod(matrix(rnorm(60), 20, 3)) / 20)
#' data <- data.frame(subject = rep(c("s1", "s2"), each = 10))
#' data$covs <- covs
#' rec <- recipes::recipe(data)
#' rec <- step_spd_recenter(rec, covs, group = "subject")
#' trained <- recipes::prep(rec, training = data)
#' baked <- recipes::bake(trained, new_data = NULL)
#' spd_mean(baked$covs[1:10])
#' @export
step_spd_recenter <- function(recipe, ..., group = NULL, role = NA,
                              trained = FALSE, metric = "affine_invariant",
                              references = NULL, skip = FALSE, id = NULL) {
  need_recipes()
  call <- sys.call()
  metric <- check_choice(metric, metric_names, "metric", call)
  if (!is.null(group) && !is_name(group)) {
    abort_argument("`group` must be NULL or the name of a column.", call)
  }
  recipes::add_step(recipe, step_spd_recenter_new(
    terms = rlang::enquos(...), role = role, trained = trained, group = group,
    metric = metric, references = references, skip = skip,
    id = id %||% recipes::rand_id("spd_recenter")
  ))
}

step_spd_recenter_new <- function(terms, role, trained, group, metric,
                                  references, skip, id) {
  recipes::step(subclass = "spd_recenter", terms = terms, role = role,
                trained = trained, group = group, metric = metric,
                references = references, skip = skip, id = id)
}

prep.step_spd_recenter <- function(x, training, info = NULL, ...) { # nolint: object_name_linter.
  call <- sys.call()
  columns <- recipes::recipes_eval_select(x$terms, training, info)
  groups <- row_groups(training, x$group, call)
  references <- lapply(columns, function(column) {
    set <- check_column(training, column, call)
    group_means(set, groups, x$metric, column, call)
  })
  names(references) <- columns
  step_spd_recenter_new(terms = x$terms, role = x$role, trained = TRUE,
                        group = x$group, metric = x$metric,
                        references = references, skip = x$skip, id = x$id)
}

bake.step_spd_recenter <- function(object, new_data, ...) { # nolint: object_name_linter.
  call <- sys.call()
  columns <- names(object$references)
  recipes::check_new_data(c(columns, object$group), object, new_data)
  groups <- row_groups(new_data, object$group, call)
  for (column in columns) {
    known <- object$references[[column]]
    set <- check_column(new_data, column, call, nrow(known[[1L]]))
    out <- vector("list", length(groups))
    for (g in unique(groups)) {
      members <- which(groups == g)
      part <- subset_set(set, members)
      # By position: known[[""]] would be NULL, and the group "" a new one.
      learnt <- match(g, names(known))
      reference <- if (is.na(learnt)) {
        group_mean(set, members, object$metric, column, call)
      } else {
        known[[learnt]]
      }
      moved <- relabel_failures(
        spd_recenter(part, reference, object$metric), set, column, members,
        call, sprintf("the reference of `%s` for the group \"%s\"", column, g)
      )
      out[members] <- lapply(seq_along(members), function(i) array_item(moved, i))
    }
    new_data[[column]] <- out
  }
  new_data
}

# The group of each row: a character vector ("all" without a group column).
row_groups <- function(data, group, call) {
  if (is.null(group)) return(rep("all", nrow(data)))
  if (!group %in% names(data)) {
    abort_argument(sprintf("`group` names no column of the data: \"%s\".",
                           group), call)
  }
  labels <- data[[group]]
  if (!is.atomic(labels) || anyNA(labels)) {
    abort_argument(sprintf("The group column `%s` must be atomic, without NA.",
                           group), call)
  }
  as.character(labels)
}

# The mean of each group of a checked set, the column `column`, named by
# group.
group_means <- function(set, groups, metric, column, call) {
  levels <- unique(groups)
  means <- lapply(levels, function(g) {
    group_mean(set, which(groups == g), metric, column, call)
  })
  stats::setNames(means, levels)
}

# The mean of the rows `members` of a checked set, a failure naming the
# column's row.
group_mean <- function(set, members, metric, column, call) {
  relabel_failures(plain_matrix(spd_mean(subset_set(set, members), metric)),
                   set, column, members, call)
}

#' @rdname step_spd_recenter
#' @export
print.step_spd_recenter <- function(x, width = max(20, options()$width - 30),
                                    ...) {
  title <- sprintf("Re-centring at the identity%s (%s metric) of ",
                   if (is.null(x$group)) "" else paste(" by", x$group), x$metric)
  recipes::print_step(names(x$references), x$terms, x$trained, title, width)
  invisible(x)
}

tidy.step_spd_recenter <- function(x, ...) { # nolint: object_name_linter.
  if (!recipes::is_trained(x)) {
    terms <- recipes::sel2char(x$terms)
    return(tibble::tibble(terms = terms, group = NA_character_,
                          reference = rep(list(NA), length(terms)),
                          id = rep(x$id, length(terms))))
  }
  sizes <- lengths(x$references)
  tibble::tibble(terms = rep(names(x$references), sizes),
                 group = unlist(lapply(x$references, names), use.names = FALSE),
                 reference = unname(unlist(x$references, recursive = FALSE)),
                 id = rep(x$id, sum(sizes)))
}

required_pkgs.step_spd_recenter <- function(x, ...) "velmora" # nolint

#' Covariance matrices of signals as a recipe step
#'
#' `step_spd_covariance()` adds a recipe step that
#' turns a list-column of `samples x channels` signals (one trial per row)
#' into a list-column of their covariance matrices ([spd_covariance()]),
#' ready for [step_spd_recenter()] and [step_spd_tangent()]. The estimate of
#' each row depends on that row alone: nothing is learnt from the training
#' rows.
#'
#' @inheritParams step_spd_tangent
#' @param ... One or more selector functions choosing the list-columns of
#'   signals (see [recipes::selections]).
#' @param estimator,lags As in [spd_covariance()].
#' @param columns The names of the selected list-columns (set by `prep()`).
#' @param channels The number of channels of the training signals in each
#'   selected column (set by `prep()`); signals baked later must have as
#'   many.
#' @param options A list of the estimator's options, the `...` of
#'   [spd_covariance()] (`shrinkage`, `tol`, `max_iter` for `"tyler"`).
#' @return The recipe with the step added; the list-column keeps its name and
#'   holds the covariance matrices. [recipes::tidy()] gives the `estimator`
#'   of each list-column.
#' @examplesIf requireNamespace("recipes", quietly = TRUE)
#' set.seed(1)
#' data <- data.frame(class = factor(rep(c("a", "b"), 5)))
#' data$signal <- lapply(1:10, function(i) matrix(rnorm(50 * 3), 50, 3))
#' rec <- recipes::recipe(data)
#' rec <- recipes::update_role(rec, class, new_role = "outcome")
#' rec <- step_spd_covariance(rec, signal, estimator = "oas")
#' rec <- step_spd_tangent(rec, signal)
#' recipes::bake(recipes::prep(rec), new_data = NULL)
#' @export
step_spd_covariance <- function(recipe, ..., role = NA, trained = FALSE,
                                estimator = "sample", lags = NULL,
                                options = list(), columns = NULL,
                                channels = NULL, skip = FALSE, id = NULL) {
  need_recipes()
  call <- sys.call()
  estimator <- check_choice(estimator, covariance_estimators, "estimator", call)
  lags <- check_lags(lags, call)
  if (!is.list(options)) abort_argument("`options` must be a list.", call)
  estimator_options(estimator, options, call, "options")
  recipes::add_step(recipe, step_spd_covariance_new(
    terms = rlang::enquos(...), role = role, trained = trained,
    estimator = estimator, lags = lags, options = options, columns = columns,
    channels = channels, skip = skip,
    id = id %||% recipes::rand_id("spd_covariance")
  ))
}

step_spd_covariance_new <- function(terms, role, trained, estimator, lags,
                                    options, columns, channels, skip, id) {
  recipes::step(subclass = "spd_covariance", terms = terms, role = role,
                trained = trained, estimator = estimator, lags = lags,
                options = options, columns = columns, channels = channels,
                skip = skip, id = id)
}

prep.step_spd_covariance <- function(x, training, info = NULL, ...) { # nolint: object_name_linter.
  call <- sys.call()
  columns <- recipes::recipes_eval_select(x$terms, training, info)
  # the channels of the training signals, which new signals must have: the
  # step's matrices would otherwise take another order, unnoticed where the
  # recipe ends here
  channels <- vapply(columns, function(column) {
    signals <- signal_column(training, column, call)
    if (length(signals) == 0L) NA_integer_ else as.integer(NCOL(signals[[1L]]))
  }, integer(1))
  step_spd_covariance_new(terms = x$terms, role = x$role, trained = TRUE,
                          estimator = x$estimator, lags = x$lags,
                          options = x$options, columns = columns,
                          channels = channels, skip = x$skip, id = x$id)
}

bake.step_spd_covariance <- function(object, new_data, ...) { # nolint: object_name_linter.
  call <- sys.call()
  recipes::check_new_data(object$columns, object, new_data)
  for (column in object$columns) {
    signals <- signal_column(new_data, column, call)
    check_signal_channels(signals, column, object$channels[column], call)
    new_data[[column]] <- signal_covariances(signals, column, object, call)
  }
  new_data
}

signal_column <- function(data, column, call) {
  signals <- data[[column]]
  if (!is.list(signals)) {
    abort_argument(sprintf("The column `%s` must be a list of signals.",
                           column), call)
  }
  signals
}

# Every signal with the channels the step was trained on (steps prepared
# without a record of them are not checked).
check_signal_channels <- function(signals, column, channels, call) {
  if (length(channels) == 0L || is.na(channels)) return(invisible())
  counts <- vapply(signals, function(s) as.integer(NCOL(s)), integer(1))
  wrong <- which(counts != channels)
  if (length(wrong) > 0L) {
    abort_argument(sprintf(
      "`%s[[%d]]` must have %d channels like the training signals, not %d.",
      column, wrong[[1L]], channels, counts[[wrong[[1L]]]]), call)
  }
}

# The covariance matrix of each signal, as a list.
signal_covariances <- function(signals, column, object, call) {
  if (length(signals) == 0L) return(list())
  covs <- covariances(unname(signals), column, object$estimator, object$lags,
                      NULL, NULL, object$options, call)
  lapply(seq_len(dim(covs)[[3L]]), function(i) array_item(covs, i))
}

#' @rdname step_spd_covariance
#' @export
print.step_spd_covariance <- function(x, width = max(20, options()$width - 30),
                                      ...) {
  title <- sprintf("Covariance matrices (%s) of ", x$estimator)
  recipes::print_step(x$columns, x$terms, x$trained, title, width)
  invisible(x)
}

tidy.step_spd_covariance <- function(x, ...) { # nolint: object_name_linter.
  terms <- if (recipes::is_trained(x)) x$columns else recipes::sel2char(x$terms)
  tibble::tibble(terms = terms, estimator = rep(x$estimator, length(terms)),
                 id = rep(x$id, length(terms)))
}

required_pkgs.step_spd_covariance <- function(x, ...) "velmora" # nolint

# A list-column of SPD matrices, checked (for positive definiteness too with
# `points`); errors name the column and the row (`covs[[3]]`).
check_column <- function(data, column, call, order = NULL, points = TRUE) {
  set <- data[[column]]
  if (!is.list(set)) {
    abort_argument(sprintf(
      "The column `%s` must be a list-column of SPD matrices.", column), call)
  }
  set <- check_batch(unname(set), column, call, order,
                     if (is.null(order)) NULL else "reference")
  if (points) check_positive_definite(set, column, call)
  set
}

need_recipes <- function() {
  if (!requireNamespace("recipes", quietly = TRUE)) {
    stop(structure(
      class = c("velmora_argument_error", "velmora_error", "error",
                "condition"),
      list(message = "The recipe steps need the package recipes.",
           call = sys.call(-1L))
    ))
  }
}

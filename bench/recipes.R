# The tangent-space features of the EEG vignette's leave-one-subject-out
# loop through recipes (step_spd_tangent() prepared on the 19 training
# subjects, baked on them and on the held-out subject) against the same loop
# with direct calls (spd_tangent_space() and its predict()), measured in one
# bench::mark run, at the vignette's 16 channels and at 8 and 22. Two more
# loops split the recipe's cost: the same recipe without steps, and with a
# placeholder step of the same shape that computes nothing, are recipes'
# own cost; what is left is the step's.
# A profile of the recipe loop (Rprof) shows where the time goes. The table
# goes to recipes.csv in bench/results.
#   make bench-recipes
suppressPackageStartupMessages({
  library(velmora)
  library(bench)
  library(recipes)
})
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
options(velmora.threads = 1L)

data(eegdata, package = "eegkitdata")
block <- 64 * 256
eegdata$recording <- rep(seq_len(nrow(eegdata) / block), each = block)
montage <- c("FP1", "FP2", "F7", "F3", "F4", "F8", "T7", "C3", "CZ", "C4",
             "T8", "P3", "PZ", "P4", "O1", "O2", "FZ", "CPZ", "FC1", "FC2",
             "CP1", "CP2")
shapes <- list(`8` = montage[c(4, 5, 8:10, 12:14)], `16` = montage[1:16],
               `22` = montage)

covariances_of <- function(channels) {
  eeg <- eegdata[eegdata$channel %in% channels, ]
  eeg$channel <- factor(eeg$channel, levels = channels)
  eeg <- eeg[order(eeg$recording, eeg$channel, eeg$time), ]
  trials <- eeg[!duplicated(eeg$recording), c("subject", "group")]
  signals <- array(eeg$voltage, c(256, length(channels), nrow(trials)))
  list(covs = spd_covariance(signals, "oas"),
       subject = droplevels(trials$subject),
       label = factor(trials$group))
}

# A step of the same shape that computes nothing: it selects its columns
# as every step does, and replaces the list-column by as many columns of
# zeros as the tangent step makes. Its cost is recipes' own, for a step
# like ours.
step_placeholder <- function(recipe, ..., role = "predictor", trained = FALSE,
                             columns = NULL, skip = FALSE,
                             id = rand_id("placeholder")) {
  add_step(recipe, step(subclass = "placeholder", terms = rlang::enquos(...),
                        role = role, trained = trained, columns = columns,
                        skip = skip, id = id))
}
prep.step_placeholder <- function(x, training, info = NULL, ...) { # nolint: object_name_linter.
  x$columns <- recipes_eval_select(x$terms, training, info)
  x$trained <- TRUE
  x
}
bake.step_placeholder <- function(object, new_data, ...) { # nolint: object_name_linter.
  column <- object$columns[[1L]]
  n <- nrow(new_data[[column]][[1L]])
  count <- n * (n + 1L) / 2L
  zeros <- rep(list(numeric(nrow(new_data))), count)
  names(zeros) <- paste0("ts_", seq_len(count))
  out <- unclass(new_data)
  out[[column]] <- NULL
  tibble::new_tibble(c(out, zeros), nrow = nrow(new_data))
}
registerS3method("prep", "step_placeholder", prep.step_placeholder,
                 envir = asNamespace("recipes"))
registerS3method("bake", "step_placeholder", bake.step_placeholder,
                 envir = asNamespace("recipes"))

rows <- list()
profiled <- NULL
for (shape in names(shapes)) {
  set <- covariances_of(shapes[[shape]])
  covs <- set$covs
  subject <- set$subject
  data <- data.frame(subject = subject, label = set$label)
  data$covs <- lapply(seq_len(dim(covs)[3]), function(i) covs[, , i])
  base <- update_role(update_role(recipe(data), label, new_role = "outcome"),
                      subject, new_role = "id")
  tangent <- step_spd_tangent(base, covs)
  placeholder <- step_placeholder(base, covs)
  folds <- lapply(levels(subject), function(s) which(subject == s))

  direct <- function() {
    for (test in folds) {
      map <- spd_tangent_space(covs[, , -test])
      train_x <- predict(map, covs[, , -test])
      test_x <- predict(map, covs[, , test])
    }
  }
  through <- function(rec) {
    function() {
      for (test in folds) {
        trained <- prep(rec, training = data[-test, ])
        train_x <- bake(trained, new_data = NULL)
        test_x <- bake(trained, new_data = data[test, ])
      }
    }
  }
  loops <- list(direct = direct, recipe = through(tangent),
                empty_recipe = through(base),
                placeholder = through(placeholder))
  timings <- bench::mark(
    direct = loops$direct(), recipe = loops$recipe(),
    empty_recipe = loops$empty_recipe(), placeholder = loops$placeholder(),
    check = FALSE, min_iterations = 5, max_iterations = 20,
    filter_gc = FALSE, time_unit = "ms"
  )
  wall <- setNames(as.numeric(timings$median), names(loops))
  # The machine is shared: the ratios are those of process time (the best
  # of 7 runs, taken in turns), which the neighbours do not inflate.
  runs <- replicate(7L, vapply(loops, function(f) {
    bench::bench_time(f())[["process"]]
  }, numeric(1)))
  cpu <- 1e3 * apply(runs, 1L, min)
  rows[[shape]] <- data.frame(
    channels = as.integer(shape), trials = dim(covs)[3], folds = length(folds),
    direct_ms = cpu[["direct"]], recipe_ms = cpu[["recipe"]],
    empty_recipe_ms = cpu[["empty_recipe"]],
    placeholder_ms = cpu[["placeholder"]],
    ratio = cpu[["recipe"]] / cpu[["direct"]],
    # recipes' own cost (the loop with the placeholder step) and what the
    # tangent step costs beyond it, both relative to the direct loop: the
    # step does the direct loop's work, so the second ratio is 1 when it
    # adds nothing to it
    recipes_own = cpu[["placeholder"]] / cpu[["direct"]],
    step_ratio = (cpu[["recipe"]] - cpu[["placeholder"]]) / cpu[["direct"]],
    wall_ratio = wall[["recipe"]] / wall[["direct"]]
  )
  print(rows[[shape]], digits = 3, row.names = FALSE)
  if (shape == "16") {
    file <- tempfile(fileext = ".out")
    Rprof(file, interval = 0.002)
    for (i in 1:10) through(tangent)()
    Rprof(NULL)
    profiled <- summaryRprof(file)
  }
}

results <- do.call(rbind, rows)
results[] <- lapply(results, function(v) if (is.double(v)) signif(v, 3) else v)
write.csv(results, file.path(out_dir, "recipes.csv"), row.names = FALSE)
cat(paste("\nLoops of 20 folds, one thread: process time in ms (best of 7),",
          "ratios to the direct loop; wall_ratio from bench::mark medians:\n"))
print(results, row.names = FALSE)
cat("\nProfile of the recipe loop at 16 channels, by total time:\n")
print(utils::head(profiled$by.total, 30))
ours <- c("prep.step_spd_tangent", "bake.step_spd_tangent", "check_column",
          "check_new_data", "recipes::check_new_data", "spd_mean", "tangent_coordinates",
          "replace_by_columns", "recipes_eval_select")
cat("\nThe tangent step's parts (seconds over 10 loops):\n")
print(profiled$by.total[intersect(paste0("\"", ours, "\""),
                                  rownames(profiled$by.total)), ])

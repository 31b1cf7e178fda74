# The tangent-space features of the EEG vignette's leave-one-subject-out
# loop through recipes (step_spd_tangent() prepared on the 19 training
# subjects, baked on them and on the held-out subject) against the same loop
# with direct calls (spd_tangent_space() and its predict()), measured in one
# bench::mark run, at the vignette's 16 channels and at 8 and 22. Two more
# loops split the recipe's cost: the same recipe without steps, and with a
# step that does nothing, are recipes' own cost; what is left is the step's.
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

# A step that returns its data as it is: what any step costs in recipes.
step_nothing <- function(recipe, ..., role = NA, trained = FALSE, skip = FALSE,
                         id = rand_id("nothing")) {
  add_step(recipe, step(subclass = "nothing", terms = rlang::enquos(...),
                        role = role, trained = trained, skip = skip, id = id))
}
prep.step_nothing <- function(x, training, info = NULL, ...) { # nolint: object_name_linter.
  x$trained <- TRUE
  x
}
bake.step_nothing <- function(object, new_data, ...) new_data # nolint: object_name_linter.
registerS3method("prep", "step_nothing", prep.step_nothing,
                 envir = asNamespace("recipes"))
registerS3method("bake", "step_nothing", bake.step_nothing,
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
  nothing <- step_nothing(base, covs)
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
  timings <- bench::mark(
    direct = direct(), recipe = through(tangent)(),
    empty_recipe = through(base)(), no_op_step = through(nothing)(),
    check = FALSE, min_iterations = 10, max_iterations = 50,
    filter_gc = FALSE, time_unit = "ms"
  )
  median <- setNames(as.numeric(timings$median), as.character(timings$expression))
  rows[[shape]] <- data.frame(
    channels = as.integer(shape), trials = dim(covs)[3], folds = length(folds),
    direct_ms = median[["direct"]], recipe_ms = median[["recipe"]],
    empty_recipe_ms = median[["empty_recipe"]],
    no_op_step_ms = median[["no_op_step"]],
    ratio = median[["recipe"]] / median[["direct"]],
    # recipes' own cost (a loop with a step that does nothing) and what the
    # step costs beyond it, both relative to the direct loop: the step does
    # the direct loop's work, so the second ratio is 1 when it adds nothing
    recipes_own = median[["no_op_step"]] / median[["direct"]],
    step_ratio = (median[["recipe"]] - median[["no_op_step"]]) /
      median[["direct"]]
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
cat("\nRecipe loop / direct loop (median of bench::mark, one thread):\n")
print(results, row.names = FALSE)
cat("\nProfile of the recipe loop at 16 channels, by total time:\n")
print(utils::head(profiled$by.total, 30))

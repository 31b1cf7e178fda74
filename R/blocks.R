# Large jobs: in blocks as futures on whatever future::plan() the user has
# set (multisession on a workstation, cluster or batchtools back ends on a
# scheduler), and with progress reported through progressr. With the
# default sequential plan a job is one call of the core, which reports its
# progress itself; small jobs never pay for any of this.

# Below this many flops (a rough count; the option is for tests) a job is
# never split.
block_threshold <- function() getOption("velmora.block_work", 1e8)

# Whether a job of this size should run in blocks of futures, and in how
# many.
block_count <- function(work, count) {
  if (count < 2L || work < block_threshold() || !parallel_futures()) {
    return(1L)
  }
  as.integer(min(count, 4L * future::nbrOfWorkers()))
}

# For a long job, a function through which the core reports the fraction
# done (on R's thread, a few times a second) to progressr; NULL for short
# jobs or without progressr.
progress_reporter <- function(work, envir = parent.frame()) {
  # Progress can only have been asked for with progressr loaded.
  if (work < block_threshold() || !isNamespaceLoaded("progressr")) {
    return(NULL)
  }
  p <- progressr::progressor(steps = 100L, envir = envir)
  done <- 0L
  function(fraction) {
    now <- as.integer(round(100 * fraction))
    if (now > done) {
      p(amount = now - done)
      done <<- now
    }
  }
}

# The progress reporter for a job of one operation on each matrix of x.
progress_for <- function(x, envir = parent.frame()) {
  if (is.matrix(x)) return(NULL)
  count <- operand_size(x)
  n <- operand_order(x) %||% 0L
  progress_reporter(count * decomposition_work(n), envir)
}

# A plan other than sequential can only have been set with future loaded:
# nothing is loaded for users who never set one.
parallel_futures <- function() {
  isNamespaceLoaded("future") && !inherits(future::plan(), "sequential")
}

# Runs run(block, threads) for each block, in order, and returns the list of
# results. On futures each worker uses its own share of cores
# (future::availableCores() there), never the caller's thread count. A job
# left early (an interrupt, an error) cancels the futures it started, so
# that the next job does not wait for their workers.
run_blocks <- function(blocks, run, threads) {
  progress <- if (isNamespaceLoaded("progressr")) {
    progressr::progressor(steps = length(blocks))
  } else {
    function(...) NULL
  }
  step <- function(block, threads) {
    out <- run(block, threads)
    progress()
    out
  }
  if (!parallel_futures()) return(lapply(blocks, step, threads = threads))
  futures <- lapply(blocks, function(block) {
    future::future(step(block, future::availableCores()), packages = "velmora",
                   globals = list(step = step, block = block))
  })
  finished <- FALSE
  on.exit(if (!finished) cancel_futures(futures), add = TRUE)
  out <- future::value(futures)
  finished <- TRUE
  out
}

# Interrupts the futures still running where the back end allows it (future
# 1.40 and later); older versions can only let them run to their end.
cancel_futures <- function(futures) {
  cancel <- get0("cancel", envir = asNamespace("future"), mode = "function")
  if (!is.null(cancel)) try(cancel(futures, interrupt = TRUE), silent = TRUE)
  invisible()
}

# Splits 1..count into `parts` contiguous ranges of nearly equal size.
split_range <- function(count, parts) {
  if (count == 0L) return(list(integer(0)))
  groups <- cut(seq_len(count), breaks = parts, labels = FALSE)
  unname(split(seq_len(count), groups))
}

# Items of a set, as a set of the same kind.
subset_set <- function(x, index) {
  if (is.list(x)) x[index] else x[, , index, drop = FALSE]
}

# Matrix i of an n x n x N array, with the array's row and column names: a
# matrix even when it is 1 x 1, where x[, , i] would drop it to a number.
array_item <- function(x, i) {
  m <- x[, , i, drop = FALSE]
  dim(m) <- dim(x)[1:2]
  names <- dimnames(x)[1:2]
  if (!all(vapply(names, is.null, NA))) dimnames(m) <- names
  m
}

# Columns 1..count - 1 of a "dist" object grouped so that each group holds
# about the same number of pairs (column j holds count - j of them).
pair_column_blocks <- function(count, parts) {
  columns <- seq_len(count - 1L)
  pairs <- cumsum(count - columns)
  groups <- pmin(parts, 1L + floor(parts * (pairs - 1) / max(pairs)))
  unname(split(columns, groups))
}

# The pairwise distances of x, in R's "dist" order, for the columns of one
# block: the distances between x[a:N] and x[columns] below the diagonal.
pairwise_block <- function(m, x, columns, threads) {
  first <- columns[[1L]]
  count <- operand_size(x)
  d <- .Call(`_velmora_geometry_dist_cpp`, m, subset_set(x, first:count),
             subset_set(x, columns), threads, NULL)
  if (is.character(d)) return(d)
  offset <- first - 1L
  unlist(lapply(seq_along(columns), function(k) {
    j <- columns[[k]]
    d[(j + 1L - offset):(count - offset), k]
  }), use.names = FALSE)
}

# Combines the results of blocks, or passes on the first failure with its
# item renumbered from the block's start.
combine_blocks <- function(parts, starts, combine) {
  for (k in seq_along(parts)) {
    part <- parts[[k]]
    if (is.character(part)) {
      if (as.integer(part[[3L]]) >= 0L) {
        part[[3L]] <- as.character(as.integer(part[[3L]]) + starts[[k]] - 1L)
      }
      return(part)
    }
  }
  do.call(combine, unname(parts))
}

# A rough flop count of one small decomposition of order n, as the core
# estimates it.
decomposition_work <- function(n) 30 * n^3 + 100

# The pairwise distances of x, in blocks of columns when the job is large.
pairwise_distances <- function(m, x, threads) {
  count <- operand_size(x)
  n <- operand_order(x) %||% 0L
  work <- choose(count, 2) * decomposition_work(n)
  parts <- block_count(work, count - 1L)
  if (parts == 1L) {
    return(.Call(`_velmora_geometry_dist_cpp`, m, x, NULL, threads,
                 progress_reporter(work)))
  }
  blocks <- pair_column_blocks(count, parts)
  out <- run_blocks(blocks, function(columns, threads) {
    pairwise_block(m, x, columns, threads)
  }, threads)
  out <- combine_blocks(out, vapply(blocks, `[[`, 1L, 1L), c)
  if (is.character(out)) out[[2L]] <- "0" # both operands of a block are x
  out
}

# One row (or entry) per matrix of x, in blocks of x when the job is large:
# run(part, threads) computes the rows of a part of x.
rows_in_blocks <- function(x, work_per_item, run, threads) {
  count <- operand_size(x)
  parts <- block_count(count * work_per_item, count)
  if (parts == 1L) {
    return(run(x, threads, progress_reporter(count * work_per_item)))
  }
  blocks <- split_range(count, parts)
  out <- run_blocks(blocks, function(index, threads) {
    run(subset_set(x, index), threads, NULL)
  }, threads)
  combine <- function(...) {
    parts <- list(...)
    if (is.matrix(parts[[1L]])) do.call(rbind, parts) else do.call(c, parts)
  }
  combine_blocks(out, vapply(blocks, `[[`, 1L, 1L), combine)
}

# The progress reporter for a job on each row of a coordinate matrix.
progress_for_rows <- function(coords, sigma, envir = parent.frame()) {
  if (!is.matrix(coords)) return(NULL)
  progress_reporter(nrow(coords) * decomposition_work(nrow(sigma)), envir)
}

# Runs the test suite against the installed package and ends with one line
# "N passed, N failed, N skipped". Exits non-zero on any failure or error.
library(testthat)
# Not a CRAN check: the tests that build code against the installed
# headers (skip_on_cran()) run too.
Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(
  test_dir("tests/testthat", package = "velmora", load_package = "installed",
           reporter = ProgressReporter$new(show_praise = FALSE),
           stop_on_failure = FALSE)
)
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
skipped <- sum(results$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0 || passed == 0) quit(status = 1)

# Everyday commands. Each one installs what it needs first, so they work on
# a fresh machine:
#   make demo    short demonstration of what the package computes
#   make test    the test suite (what CI runs)
#   make check   R CMD check of the built package
#   make sanitize  the test suite against an ASan/UBSan build
#   make valgrind  the test suite under valgrind memcheck
#   make bench   benchmark against plain R, expm, the decompositions and
#                the peer packages
#   make lint    lintr on the R code, clang-format on the C++ (needs both)
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
# Where TZ is unset, R asks timedatectl for the time zone (rendering a
# vignette, loading a suggested package), which prints to the log and warns
# on machines without systemd.
export TZ := $(if $(TZ),$(TZ),UTC)
# Compile the sources in parallel, without debug information.
JOBS := $(shell nproc 2>/dev/null || echo 2)
BUILD_ENV := MAKEFLAGS=-j$(JOBS) R_MAKEVARS_USER=$(CURDIR)/tools/Makevars-build
PACKAGE_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) \
  $(wildcard src/*.cpp src/*.h src/Makevars inst/include/velmora/*.h) \
  $(filter-out inst/doc/%,$(wildcard inst/*/*))
VIGNETTES := $(wildcard vignettes/*.Rmd)

.PHONY: deps install demo test generated check clean bench-differentials vignettes \
  sanitize valgrind bench bench-deps bench-sets bench-summaries bench-eeg bench-covariance \
  bench-recipes lint

deps:
	tools/install-deps.sh

install: deps $(LIB)/velmora/DESCRIPTION $(LIB)/velmora/doc/index.html

# Reinstalled only when a source changed; make reuses up-to-date objects.
$(LIB)/velmora/DESCRIPTION: $(PACKAGE_SOURCES)
	@echo "Building velmora into $(LIB): the first build compiles the C++ core, about five minutes on two cores."
	mkdir -p $(LIB)
	$(BUILD_ENV) R CMD INSTALL --no-multiarch --library=$(LIB) . > $(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

# The installed package carries its vignettes: rendered with the package
# just installed into inst/doc (not kept in git), then installed with it;
# later installs carry them along, and they are rendered again when their
# sources change.
$(LIB)/velmora/doc/index.html: $(VIGNETTES) | $(LIB)/velmora/DESCRIPTION
	@echo "Rendering the vignettes into the installed package"
	mkdir -p inst/doc
	$(RSCRIPT) --vanilla -e 'for (f in commandArgs(TRUE)) rmarkdown::render(f, output_dir = "inst/doc", intermediates_dir = tempdir(), quiet = TRUE)' $(VIGNETTES)
	cp $(VIGNETTES) inst/doc/
	$(BUILD_ENV) R CMD INSTALL --no-multiarch --library=$(LIB) . > $(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }
	touch $@

demo: install
	$(RSCRIPT) --vanilla -e 'source(system.file("scripts", "demo.R", package = "velmora"))'

generated: deps
	tools/check-generated.sh

test: install generated
	$(RSCRIPT) --vanilla tools/run-tests.R

check: deps
	rm -rf out && mkdir -p out
	cd out && $(BUILD_ENV) R CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(BUILD_ENV) R CMD check --no-manual velmora_*.tar.gz

# Renders the vignettes into out/vignettes, as R CMD build would.
vignettes: install
	rm -rf out/vignettes && mkdir -p out/vignettes
	$(RSCRIPT) --vanilla -e 'for (f in list.files("vignettes", "[.]Rmd$$", full.names = TRUE)) rmarkdown::render(f, output_dir = "out/vignettes", intermediates_dir = tempdir(), quiet = TRUE)'

sanitize: deps
	tools/sanitize.sh

valgrind: install
	tools/valgrind.sh

clean:
	rm -rf lib out inst/doc src/*.o src/*.so

# The benchmark's own packages (bench, the peers) live in bench/lib.
BENCH_LIB := $(CURDIR)/bench/lib
BENCH_ENV := R_LIBS=$(LIB):$(BENCH_LIB) INSTALL_LIB=$(BENCH_LIB)

bench-deps:
	$(BENCH_ENV) tools/install-deps.sh bench

bench-differentials: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/differentials.R

bench: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/run.R
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/sets.R
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/summaries.R
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/eeg.R
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/covariance.R
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/recipes.R

bench-sets: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/sets.R

bench-summaries: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/summaries.R

bench-eeg: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/eeg.R

bench-covariance: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/covariance.R

bench-recipes: install bench-deps
	$(BENCH_ENV) $(RSCRIPT) --vanilla bench/recipes.R

lint:
	$(RSCRIPT) -e 'l <- c(do.call(c, lapply(c("R", "tests", "inst", "vignettes"), lintr::lint_dir)), do.call(c, lapply(list.files("bench", "[.]R$$", full.names = TRUE), lintr::lint))); print(l); quit(status = length(l) > 0)'
	clang-format --dry-run -Werror $(filter-out src/RcppExports.cpp,$(wildcard src/*.cpp)) src/*.h \
	  inst/include/velmora/*.h inst/examples/*.cpp tests/testthat/downstream/src/*.cpp bench/*.cpp

# Everyday commands. Each one installs what it needs first, so they work on
# a fresh machine:
#   make demo    short demonstration of what the package computes
#   make test    the test suite (what CI runs)
#   make check   R CMD check of the built package
#   make sanitize  the test suite against an ASan/UBSan build
#   make valgrind  the test suite under valgrind memcheck
#   make bench   benchmark against plain R, expm and the decompositions
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: deps install demo test generated check clean bench-differentials \
  sanitize valgrind bench

deps:
	tools/install-deps.sh

install: deps
	mkdir -p $(LIB)
	R CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

demo: install
	$(RSCRIPT) --vanilla -e 'source(system.file("scripts", "demo.R", package = "velmora"))'

generated: deps
	tools/check-generated.sh

test: install generated
	$(RSCRIPT) --vanilla tools/run-tests.R

check: deps
	rm -rf out && mkdir -p out
	cd out && R CMD build --no-manual --no-build-vignettes .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false R_MAKEVARS_USER=$(CURDIR)/tools/Makevars-check R CMD check --no-manual velmora_*.tar.gz

sanitize: deps
	tools/sanitize.sh

valgrind: install
	tools/valgrind.sh

clean:
	rm -rf lib out src/*.o src/*.so

bench-differentials: install
	tools/install-deps.sh bench
	$(RSCRIPT) --vanilla bench/differentials.R

bench: install
	tools/install-deps.sh bench
	$(RSCRIPT) --vanilla bench/run.R

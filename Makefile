# Wrapper for the README's commands. `make run` builds the optimised binary
# and starts it; `make test` builds with ASan+UBSan and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
LINT_DIR ?= build/lint
# Debian names clang-tidy 14 by its version; RHEL ships one plain clang-tidy.
CLANG_TIDY ?= $(shell command -v clang-tidy-14 || command -v clang-tidy)
RUN_CLANG_TIDY ?= $(shell command -v run-clang-tidy-14 || command -v run-clang-tidy)
# Which files of compile_commands.json lint reads (a regular expression).
LINT_FILES ?= ^$(CURDIR)/(src|tests/unit|tests/fuzz)/
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
# The C++ files that .clang-format governs.
FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 2>/dev/null || find src tests bench -name '*.cpp' -o -name '*.h')
PREFIX ?= /usr/local
# WERROR=1 turns compiler warnings into errors (CI does; off for users whose
# newer compiler may warn where ours do not).
WERROR ?= 0
WERROR_FLAG = -DVLKR_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
# The libcurl release sources of the compatibility builds; in CI the shared
# folder lies beside the clone.
COMPAT_SRC ?= $(CURDIR)/../shared/compat
COMPAT_DIR ?= build/compat

# RHEL 8's g++ (8.5) is too old for the code: unless CXX names a compiler, a
# default g++ older than 11 gives way to the newest gcc-toolset, which
# scripts/install-deps installs there. Named on every configure, so that a
# build folder first configured with the old compiler switches over.
ifeq ($(origin CXX),default)
  ifeq ($(shell g++ -dumpversion 2>/dev/null | awk -F. '{ print ($$1 < 11) }'),1)
    TOOLSET_CXX := $(shell ls -d /opt/rh/gcc-toolset-*/root/usr/bin/g++ 2>/dev/null | sort -V | tail -n 1)
  endif
endif
CXX_ARG := $(if $(TOOLSET_CXX),-DCMAKE_CXX_COMPILER=$(TOOLSET_CXX))

.PHONY: all build run test unit fuzz bench lint format format-check check compat hardened install clean

all: build

# The first build takes minutes and the build's own output is silenced: say
# so first. The binary is replaced by rename, never overwritten in place, so a
# copy still running (waiting at its menu, say) cannot make the build fail
# with "Text file busy"; it keeps the old file until it ends.
build:
	@[ -x $(RELEASE_DIR)/velkaris-rhel-airgap ] || \
	  echo "Building velkaris-rhel-airgap (the first build takes a few minutes)..."
	@cmake -S . -B $(RELEASE_DIR) $(CXX_ARG) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(WERROR_FLAG) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) -- --no-print-directory >/dev/null
	@tmp=./.velkaris-rhel-airgap.new.$$$$; \
	  cp $(RELEASE_DIR)/velkaris-rhel-airgap "$$tmp" && mv -f "$$tmp" ./velkaris-rhel-airgap || \
	  { rm -f "$$tmp"; exit 1; }

run: build
	./velkaris-rhel-airgap

# The optimised binary serves the tests that limit the address space: the
# sanitizers reserve more of it than any such limit leaves.
test: build
	@cmake -S . -B $(TEST_DIR) $(CXX_ARG) -DCMAKE_BUILD_TYPE=Debug -DVLKR_SANITIZE=ON -DVLKR_TESTS=ON $(WERROR_FLAG) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS) -- --no-print-directory >/dev/null
	cd $(TEST_DIR) && VLKR_PLAIN_BINARY=$(CURDIR)/velkaris-rhel-airgap ctest --output-on-failure

# The unit tests alone, in the same build as `make test`.
unit:
	@cmake -S . -B $(TEST_DIR) $(CXX_ARG) -DCMAKE_BUILD_TYPE=Debug -DVLKR_SANITIZE=ON -DVLKR_TESTS=ON $(WERROR_FLAG) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS) -- --no-print-directory >/dev/null
	cd $(TEST_DIR) && ctest --output-on-failure -R '^unit\.'

fuzz:
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVLKR_FUZZ=ON $(WERROR_FLAG) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) >/dev/null
	@for t in $$(ls tests/fuzz/corpus); do \
	  echo "fuzzing $$t for $(FUZZ_SECONDS)s"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  bin=$$(find $(FUZZ_DIR)/src -name $$t -type f -perm -u+x | head -n 1); \
	  mkdir -p $(FUZZ_DIR)/artifacts; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_DIR)/artifacts/ $(FUZZ_DIR)/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

bench:
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVLKR_BENCH=ON $(WERROR_FLAG) >/dev/null
	@cmake --build build/bench -j $(JOBS) >/dev/null

# clang-tidy with the checks of .clang-tidy over src/ and the unit and fuzz
# tests; any finding fails. The configure only writes compile_commands.json
# (with the tests in it): nothing is compiled. Prints the findings alone.
lint:
	@[ -n "$(CLANG_TIDY)" ] && [ -n "$(RUN_CLANG_TIDY)" ] || \
	  { echo "lint: no clang-tidy (scripts/install-deps --test installs it)" >&2; exit 1; }
	@cmake -S . -B $(LINT_DIR) $(CXX_ARG) -DCMAKE_BUILD_TYPE=Debug -DVLKR_TESTS=ON >/dev/null
	@rc=0; $(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(LINT_DIR) -j $(JOBS) -quiet \
	  '$(LINT_FILES)' >$(LINT_DIR)/lint.log 2>&1 || rc=$$?; \
	sed -e '\|^$(CLANG_TIDY) |d' -e 's/[0-9]* warnings\? generated\.$$//' -e '/^$$/d' $(LINT_DIR)/lint.log; \
	[ $$rc -eq 0 ] && echo "lint: no findings"; exit $$rc

# Brings every C++ file to .clang-format.
format:
	@[ -n "$(CLANG_FORMAT)" ] || { echo "format: no clang-format (scripts/install-deps --test installs it)" >&2; exit 1; }
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails, naming each place, where a file differs from .clang-format.
format-check:
	@[ -n "$(CLANG_FORMAT)" ] || { echo "format-check: no clang-format (scripts/install-deps --test installs it)" >&2; exit 1; }
	@$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES) && echo "format: no differences"

# The habits CI keeps: the format, the lint, no include running up a floor,
# and a test suite that RHEL 8's Python 3.6 and pytest 3.4 can run.
check: format-check lint
	@scripts/check-floors && echo "floors: no include runs up"
	@scripts/check-suite-python && echo "suite python: nothing newer than Python 3.6 and pytest 3.4"

# The project against the library stacks of RHEL 8 (libcurl 7.61.1 on
# OpenSSL 1.1.1k, with g++ standing for gcc-toolset-12), RHEL 9 (libcurl
# 7.76.1 on the system's OpenSSL 3.0, with g++-11) and RHEL 10 (libcurl 8.12.1
# on OpenSSL 3.2.2 and zlib-ng as zlib, with clang++-16): each library built
# from source (kept in COMPAT_CACHE between runs), then the unit tests and the
# HTTPS end-to-end tests against each.
COMPAT_STACKS ?= 7.61.1+openssl-1.1.1k:g++ 7.76.1:g++-11 8.12.1+openssl-3.2.2+zlib-ng-2.2.2:clang++-16
compat: hardened
	@COMPAT_SRC=$(COMPAT_SRC) COMPAT_DIR=$(COMPAT_DIR) JOBS=$(JOBS) WERROR=$(WERROR) \
	  bash scripts/compat $(COMPAT_STACKS)

# The product, its unit tests and fuzz drivers as a RHEL package builds them
# (%cmake: the project's Release type with -DNDEBUG alone, the distribution's
# optimisation and hardening flags), with warnings as errors, under each
# compiler. The first one also stands for googletest 1.8 (RHEL 8's): built
# with GTEST_SKIP hidden, a test that skips must still end there and pass.
# Built only; the test command runs the tests.
HARDENING_FLAGS ?= -O2 -D_FORTIFY_SOURCE=3 -D_GLIBCXX_ASSERTIONS -fstack-protector-strong \
  -fstack-clash-protection -fcf-protection
HARDENED_COMPILERS ?= g++-12 clang++-19
HARDENED_DIR ?= build/hardened
hardened:
	@first=1; for cxx in $(HARDENED_COMPILERS); do \
	  dir=$(HARDENED_DIR)/$$cxx; flags="$(HARDENING_FLAGS)"; \
	  [ $$first = 1 ] && flags="$$flags -DVLKR_HIDE_GTEST_SKIP"; \
	  command -v $$cxx >/dev/null || { echo "hardened: $$cxx not found (scripts/install-deps --test installs it)" >&2; exit 1; }; \
	  cmake -S . -B $$dir -DCMAKE_CXX_COMPILER=$$cxx -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG "-DCMAKE_CXX_FLAGS=$$flags" -DVLKR_TESTS=ON -DVLKR_WERROR=ON >/dev/null || exit 1; \
	  cmake --build $$dir -j $(JOBS) -- --no-print-directory >$$dir/build.log 2>&1 || \
	    { tail -n 60 $$dir/build.log >&2; echo "hardened: $$cxx failed, full log in $$dir/build.log" >&2; exit 1; }; \
	  echo "hardened: $$cxx, $$($$cxx --version | head -n 1): 0 warnings"; \
	  if [ $$first = 1 ]; then \
	    out=$$($$dir/src/net/net_test --gtest_filter=AuthorizationOnRedirect.Rules) && \
	    echo "$$out" | grep -qx '\[  SKIPPED \] runs inside InPrivateMountNamespace' || \
	      { echo "$$out" >&2; echo "hardened: the GTEST_SKIP fallback did not skip" >&2; exit 1; }; \
	    echo "hardened: $$cxx built with GTEST_SKIP hidden, a skipping test ends there and passes"; \
	  fi; first=0; \
	done

install: build
	cmake --install $(RELEASE_DIR)

clean:
	rm -rf build velkaris-rhel-airgap

# Front door of the project: build, test, demo, bench.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DAGENT_WERROR=ON
endif

# The platform's interpreter (pyenv's 3.9) when this machine has it, else python3.
PLATFORM_PYTHON ?= $(or $(firstword $(wildcard $(or $(PYENV_ROOT),$(HOME)/.pyenv)/versions/3.9*/bin/python3.9)),python3)
# The newest CPython found, from the same list the test command uses.
NEWEST_PYTHON ?= $(lastword $(shell tools/interpreters))
uniq = $(if $1,$(firstword $1) $(call uniq,$(filter-out $(firstword $1),$1)))

# The sanitizer build and the interpreters whose suite runs against it.
ASAN_BUILD ?= build-asan
SANITIZE_PYTHONS ?= $(call uniq,$(PLATFORM_PYTHON) $(NEWEST_PYTHON))
# The suite under valgrind, each test module in its own interpreter. MEMCHECK_FLAGS may name test
# modules (test_config_files) or add --trace-children, to check the fresh interpreters the tests
# start as well (several times slower).
MEMCHECK_PYTHON ?= $(PLATFORM_PYTHON)
MEMCHECK_TIMEOUT ?= 600
MEMCHECK_FLAGS ?=

# The walks in full: every write call of each state-changing command failed in turn (EIO, ENOSPC), and
# each command interrupted at FAULTS_MOMENTS moments by each signal. `make test` runs a seeded part.
FAULTS_MOMENTS ?= 24

.PHONY: build test demo bench asan check-memory faults clean

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo builds by itself, quietly unless the build fails.
demo:
	@BUILD=$(BUILD) tools/demo

bench: build
	$(PLATFORM_PYTHON) bench/run.py --build-python $(BUILD)/python --output bench/results.md

asan:
	cmake -S . -B $(ASAN_BUILD) -DAGENT_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	tools/sanitized $(ASAN_BUILD) $(SANITIZE_PYTHONS)

check-memory: build
	$(PLATFORM_PYTHON) tools/memcheck $(BUILD) $(MEMCHECK_PYTHON) --jobs $(JOBS) \
	  --timeout $(MEMCHECK_TIMEOUT) $(MEMCHECK_FLAGS)

faults: build
	cd $(BUILD) && AGENT_FAULTS=all AGENT_INTERRUPT_MOMENTS=$(FAULTS_MOMENTS) \
	  ctest --output-on-failure --verbose --timeout 7200 -R '^(faults|interruptions)$$' -j 2

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

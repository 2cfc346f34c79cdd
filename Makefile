# Front door of the project: build, test, demo, bench.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DAGENT_WERROR=ON
endif

# The platform's interpreter (pyenv's 3.9) when this machine has it, else python3.
PLATFORM_PYTHON ?= $(shell tools/interpreters --platform)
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

# The module's package: the release build, packaged by rpmbuild into $(RPM_DIR)/RPMS/x86_64/, then
# rpmlint. RPM_RELEASE numbers a rebuild; BRENNIC_PYTHON_DIR, when set, names the folder that holds the
# platform's brennic package (the package's own default otherwise).
RPM_DIR ?= build-rpm
RPM_RELEASE ?= 1
RPM_SPEC = packaging/brennic-qarvel-handlers-agent.spec
RPM_FILE = $(RPM_DIR)/RPMS/x86_64/$(shell rpmspec -q $(RPM_SPEC) --define "agent_release $(RPM_RELEASE)" \
  --qf '%{name}-%{version}-%{release}.%{arch}.rpm')
# Where rpm knows none of the machine's packages (Debian), it cannot check what the build needs.
RPMBUILD_FLAGS ?= $(if $(shell rpm -q rpm >/dev/null 2>&1 && echo known),,--nodeps)

.PHONY: build test demo bench bench-short asan check-memory faults lint clean rpm

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo builds by itself, quietly unless the build fails.
demo:
	@BUILD=$(BUILD) tools/demo

bench: build
	$(PLATFORM_PYTHON) bench/run.py --build-python $(BUILD)/python --output bench/results.md --readme README.md

# The bench's short form, as CI runs it: a few quick samples of every figure, to show that it runs.
# Its figures go to a temporary file, and README.md and bench/results.md stay as they are.
bench-short: build
	@out=$$(mktemp) && $(PLATFORM_PYTHON) bench/run.py --short --build-python $(BUILD)/python --output "$$out" \
	  >/dev/null; status=$$?; rm -f "$$out"; exit $$status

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

# clang-tidy with .clang-tidy over the module's sources. compat.cpp is left out: it defines the
# linker's reserved __wrap_ names and instantiates libstdc++'s internals, by necessity.
LINT_SOURCES = $(filter-out handlers/agent/compat.cpp,$(wildcard handlers/agent/*.cpp))

lint:
	cmake -S . -B $(BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS)
	run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) $(LINT_SOURCES)

rpm:
	rm -rf $(RPM_DIR)/BUILD $(RPM_DIR)/BUILDROOT
	mkdir -p $(RPM_DIR)/tmp
	rpmbuild -bb $(RPM_SPEC) $(RPMBUILD_FLAGS) --define "_topdir $(abspath $(RPM_DIR))" \
	  --define "_tmppath $(abspath $(RPM_DIR))/tmp" --define "agent_source_dir $(CURDIR)" \
	  --define "agent_release $(RPM_RELEASE)" --define "_smp_mflags -j$(JOBS)" \
	  $(if $(BRENNIC_PYTHON_DIR),--define "brennic_python_dir $(BRENNIC_PYTHON_DIR)")
	rpmlint -c packaging/rpmlint.toml $(RPM_SPEC) $(RPM_FILE)
	@echo "package: $(RPM_FILE)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RPM_DIR)

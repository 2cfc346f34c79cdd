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

# The sequence walk for longer: SOAK_SECONDS of random sequences (AGENT_WALK_SEQUENCES=N in the environment
# walks N sequences instead), over SOAK_WORKERS processes (at most 4).
SOAK_SECONDS ?= 1800
SOAK_WORKERS ?= 4

# The module's packages: the source tarball of the tree ($(RPM_DIR)/SOURCES/, `git archive` of the
# tree with its uncommitted changes to tracked files, dated as the last commit, so that the same tree
# gives the same tarball), the recipe written from packaging/*.recipe.in with
# the version and release of VERSION ($(RPM_DIR)/SPECS/), the source package ($(RPM_DIR)/SRPMS/,
# `make srpm`) and, with `make rpm`, the binary packages built from them ($(RPM_DIR)/RPMS/ARCH/),
# then rpmlint on all of them. RPM_RELEASE numbers a rebuild (its own changelog entry); when set,
# BRENNIC_PYTHON_DIR names the folder that holds the platform's brennic package and
# BRENNIC_PYTHON_PACKAGE the platform's package that owns it (the recipe's defaults otherwise).
include VERSION
NAME = brennic-qarvel-handlers-agent
RPM_DIR ?= build-rpm
RPM_RELEASE ?= $(RELEASE)
RPM_ARCH := $(shell rpm --eval '%{_arch}' 2>/dev/null)
RPM_TARBALL = $(RPM_DIR)/SOURCES/$(NAME)-$(VERSION).tar.gz
RPM_SPEC = $(RPM_DIR)/SPECS/$(NAME).spec
RPM_NVR = $(NAME)-$(VERSION)-$(RPM_RELEASE)
RPM_SOURCE_PACKAGE = $(RPM_DIR)/SRPMS/$(RPM_NVR).src.rpm
RPM_PACKAGES = $(RPM_DIR)/RPMS/$(RPM_ARCH)/$(RPM_NVR).$(RPM_ARCH).rpm \
  $(RPM_DIR)/RPMS/$(RPM_ARCH)/$(NAME)-debuginfo-$(VERSION)-$(RPM_RELEASE).$(RPM_ARCH).rpm \
  $(RPM_DIR)/RPMS/$(RPM_ARCH)/brennic-qarvel-agent-tools-$(VERSION)-$(RPM_RELEASE).$(RPM_ARCH).rpm
RPM_DEFINES = $(if $(BRENNIC_PYTHON_DIR),--define brennic_python_dir=$(BRENNIC_PYTHON_DIR)) \
  $(if $(BRENNIC_PYTHON_PACKAGE),--define brennic_python_package=$(BRENNIC_PYTHON_PACKAGE))
RPMBUILD = rpmbuild --define "_topdir $(abspath $(RPM_DIR))" --define "_tmppath $(abspath $(RPM_DIR))/tmp" \
  --define "_smp_mflags -j$(JOBS)"
# Where rpm knows none of the machine's packages (Debian), it cannot check what the build needs.
RPMBUILD_FLAGS ?= $(if $(shell rpm -q rpm >/dev/null 2>&1 && echo known),,--nodeps)

# rpmlint with the filters of packaging/rpmlint.toml: its findings and its count; any finding fails.
rpmlint = out=$$(rpmlint -c packaging/rpmlint.toml $(1)); status=$$?; \
  echo "$$out" | grep -E ': [EW]: | checked; '; [ $$status = 0 ] && echo "$$out" | grep -q ' 0 errors, 0 warnings'

# What a target needs of the machine (tools/needs: the one list, with the Debian packages), checked
# before it builds: each missing tool is named and make stops with status 2. The build checks for
# the target that asked for it.
NEEDS = build
needs = NEEDS_LABEL="make $(or $(MAKECMDGOALS),build)" tools/needs

# Which tests `make test` runs: SUITE, ctest names or a regex of them (SUITE=fleet, SUITE='rpm|srpm');
# PY, one interpreter's suites (PY=3.13); LABEL, a ctest label (quick, suite, heavy). `make test-quick`
# runs the quick ones. docs/testing.md has them, with the times of the long ones.
SUITE ?=
PY ?=
LABEL ?=
CTEST_SELECT = $(if $(SUITE),-R '^($(SUITE))$$') $(if $(PY),-L '^py$(PY)$$') $(if $(LABEL),-L '^($(LABEL))$$')

# The build tools' own trace only when a step fails, or always with V=1.
V ?= 0
export V

.PHONY: build test test-quick demo bench bench-short asan check-memory faults soak lint clean rpm srpm rpm-sources docs

build:
	@$(needs) $(NEEDS)
	@echo "build: $(BUILD)"
	@tools/quietly sh -c 'cmake -S . -B "$$1" $(CMAKE_FLAGS) && cmake --build "$$1" -j $(JOBS)' build $(BUILD)

test: NEEDS = test
test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error --no-label-summary -j $(JOBS) $(CTEST_SELECT)

test-quick: NEEDS = test-quick
test-quick: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error --no-label-summary -j $(JOBS) -L '^quick$$' $(CTEST_SELECT)

# The walks in full need what the test's heavy part does (strace).
faults: NEEDS = test

# The demo builds by itself, quietly unless the build fails.
demo:
	@BUILD=$(BUILD) tools/demo

bench: NEEDS = bench
bench: build
	$(PLATFORM_PYTHON) bench/run.py --build-python $(BUILD)/python --output bench/results.md --readme README.md

# The bench's short form, as CI runs it: a few quick samples of every figure, to show that it runs.
# Its figures go to a temporary file, and README.md and bench/results.md stay as they are.
bench-short: NEEDS = bench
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

# The sequence walk for longer: what the test's heavy part needs.
soak: NEEDS = test
soak: build
	cd $(BUILD) && AGENT_WALK_SOAK=1 AGENT_WALK_SECONDS=$(if $(AGENT_WALK_SEQUENCES),0,$(SOAK_SECONDS)) \
	  AGENT_WALK_WORKERS=$(SOAK_WORKERS) \
	  ctest --output-on-failure --verbose --timeout $$(( $(SOAK_SECONDS) * 3 + 3600 )) -R '^sequences$$'

# `make lint`: clang-tidy with .clang-tidy over the module's sources. compat.cpp is left out: it defines the
# linker's reserved __wrap_ names and instantiates libstdc++'s internals, by necessity.
LINT_SOURCES = $(filter-out handlers/agent/compat.cpp,$(wildcard handlers/agent/*.cpp))

# Only the findings: not the commands run, nor clang-tidy's count of the warnings it was told to leave
# out (those of the system's headers). Colour only to a terminal.
LINT_NOISE = ^(run-clang-tidy |clang-tidy(-[0-9]+)? .* -quiet |(.\[[0-9;]*m)*[0-9]+ warnings generated\.$$)

# Then the layout of the C++ sources against .clang-format, and the Python side (tools/check-python:
# pyflakes3, mypy, stubtest of the module's stub against the built module).
CLANG_FORMAT ?= clang-format-14
FORMAT_SOURCES = $(wildcard handlers/agent/*.cpp handlers/agent/*.hpp tests/cpp/*.cpp)

lint: SHELL := /bin/bash
lint: NEEDS = lint
lint: build
	@tools/quietly cmake -S . -B $(BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS)
	@set -o pipefail; [ -t 1 ] && plain=cat || plain="sed s/\x1b\[[0-9;]*m//g"; \
	  run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) $(LINT_SOURCES) 2>&1 | $$plain | { grep -Ev '$(LINT_NOISE)' || true; }
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_SOURCES)
	@tools/check-python $(BUILD)

rpm-sources:
	@$(needs) packages
	@rm -rf $(RPM_DIR)/SOURCES $(RPM_DIR)/SPECS && mkdir -p $(RPM_DIR)/SOURCES $(RPM_DIR)/SPECS $(RPM_DIR)/tmp
	@date=$$(git log -1 --format=%cI) && tree=$$(GIT_AUTHOR_DATE=$$date GIT_COMMITTER_DATE=$$date git stash create) && \
	  git archive --format=tar.gz --prefix=$(NAME)-$(VERSION)/ -o $(RPM_TARBALL) $${tree:-HEAD}
	@packaging/render-recipe packaging/$(NAME).recipe.in VERSION --release $(RPM_RELEASE) $(RPM_DEFINES) >$(RPM_SPEC)

srpm: rpm-sources
	@rm -f $(RPM_SOURCE_PACKAGE)
	@tools/quietly $(RPMBUILD) -bs $(RPM_SPEC)
	@$(call rpmlint,$(RPM_SPEC) $(RPM_SOURCE_PACKAGE))
	@echo "source package: $(RPM_SOURCE_PACKAGE)"

# rpmbuild's log stays in $(RPM_DIR)/rpmbuild.log; %check's digest of the binary it checked is shown.
rpm: rpm-sources
	@rm -rf $(RPM_DIR)/BUILD $(RPM_DIR)/BUILDROOT $(RPM_PACKAGES) $(RPM_SOURCE_PACKAGE)
	@echo "rpm: building $(RPM_NVR) from $(RPM_TARBALL) (log: $(RPM_DIR)/rpmbuild.log)"
	@tools/quietly --log $(RPM_DIR)/rpmbuild.log $(RPMBUILD) -ba $(RPMBUILD_FLAGS) $(RPM_SPEC)
	@grep -E '^[0-9a-f]{64}  \S+/agent\.abi3\.so$$' $(RPM_DIR)/rpmbuild.log | sed 's/^/checked: /'
	@$(call rpmlint,$(RPM_SPEC) $(RPM_SOURCE_PACKAGE) $(RPM_PACKAGES))
	@for p in $(RPM_SOURCE_PACKAGE) $(RPM_PACKAGES); do echo "package: $$p"; done

# The pictures of the docs, drawn by Graphviz from their sources and committed, so that the pages
# show them wherever they are read. Always drawn anew: CI checks that this leaves the tree as it is.
# Graphviz's version line is left out, so that only a change of the drawing changes the file.
# PICTURES names another folder to draw them into (the test that compares them does).
PICTURES ?= docs/pictures
DOC_PICTURES = $(patsubst docs/pictures/%.dot,$(PICTURES)/%.svg,$(wildcard docs/pictures/*.dot))

docs: $(DOC_PICTURES)

$(PICTURES)/%.svg: docs/pictures/%.dot FORCE
	@$(needs) docs
	@dot -Tsvg $< | sed '/^<!-- Generated by graphviz /{:a;/-->/!{N;ba};d}' >$@.new && mv $@.new $@ && echo "docs: $@"

FORCE:

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RPM_DIR)

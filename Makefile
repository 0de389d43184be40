# Entry points for a fresh machine (each is safe to run again):
#   make demo   build everything and run the demonstration
#   make test   build everything and run all C++ and Python tests
#   make bench  run the benchmarks
#   make tsan   build the C++ tests with ThreadSanitizer and run them; any
#               data race fails the run
#   make asan   C++ tests and the whole pytest suite under AddressSanitizer and
#               UndefinedBehaviorSanitizer
#   make tsan-py  the multi-threaded Python stress test under ThreadSanitizer
#   make fuzz   the long property-based campaign against the Python API
#   make test-torch  the hand-off to PyTorch / PyG and the examples, in a venv
#               of their own (.venv-torch) with vorl installed into it
#   make test-pyg-equivalence  vorl's PyG loaders against PyG's own, in the
#               peers' venv (make peers-env)
#   make bench-loaders  vorl's loaders against PyG's and DGL's, end to end,
#               on 1, 2, 4, 8 and 14 cores with each loader's ceiling, in the
#               peers' venv (QUICK=1: a small graph, 1 and 2 cores; CORES="1 4"
#               picks core counts)
#   make docs   the documentation site (docs/) into build/site, warnings as
#               errors, in a venv of its own (.venv-docs)
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
DEBIAN_PACKAGES := libabsl-dev libgtest-dev cmake ninja-build g++
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test bench build deps venv cpp-test py-test tsan asan tsan-py fuzz clean test-torch \
  test-phase-timers docs

demo: build
	$(PY) -m vorl demo

test: build cpp-test py-test

cpp-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

py-test: build
	$(PY) -m pytest -q tests

bench: build
	$(PY) -m bench.bench_adjacency_index
	$(PY) -m bench.bench_sampling
	$(PY) -m bench.bench_sampler_file
	$(PY) -m bench.bench_memory
	$(PY) -m bench.bench_subgraph
	$(PY) -m bench.bench_input_checks

build: deps venv
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(BUILD)

# ThreadSanitizer build of the core and its C++ tests (no extension: the
# interpreter is not instrumented). halt_on_error makes the first race fail.
# setarch -R turns off address randomisation, whose layouts on recent kernels
# the sanitizer runtime of GCC 12 cannot map.
TSAN_BUILD := build-tsan
tsan: deps venv
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVORL_SANITIZE=thread -DVORL_BUILD_EXTENSION=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(TSAN_BUILD)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$$(uname -m)" -R \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j2

# The build with phase timers (-DVORL_PHASE_TIMERS=ON) and the whole test
# suite against it. Its module goes into a copy of the Python sources, so
# that the module of `make build` stays in place; run the benchmark from
# that copy (cd $(PT_TREE) && python -m vorl bench) for the sequential
# fraction of each mode.
PT_BUILD := build-phase-timers
PT_TREE := $(PT_BUILD)/tree
test-phase-timers: deps venv
	cmake -S . -B $(PT_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DVORL_PHASE_TIMERS=ON -DVORL_EXTENSION_DIR=$(abspath $(PT_TREE))/vorl/src/sampling >/dev/null
	rm -rf $(PT_TREE) && mkdir -p $(PT_TREE)
	tar -c --exclude='*.so' --exclude='*.pyi' --exclude=__pycache__ \
	  vorl tests bench examples pyproject.toml | tar -x -C $(PT_TREE)
	ln -s $(abspath $(VENV)) $(PT_TREE)/$(VENV)
	cmake --build $(PT_BUILD)
	ctest --test-dir $(PT_BUILD) --output-on-failure -j2
	cd $(PT_TREE) && $(VENV)/bin/python -m pytest -q tests

# Debian packages: installed only when one is missing.
deps:
	@dpkg -s $(DEBIAN_PACKAGES) >/dev/null 2>&1 || { \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(DEBIAN_PACKAGES); }

# $(call RETRY,command): an install that downloads, run up to three times.
# The package cache a build machine reaches sometimes drops a connection in
# the middle of a large wheel, and pip's own resume gives up after a few tries
# at the same offset; a fresh attempt a little later gets the whole file.
RETRY = for attempt in 1 2 3; do $(1) && break; test $$attempt -lt 3 || exit 1; \
  echo "install failed (attempt $$attempt of 3), retrying in 30 s"; sleep 30; done

venv: $(VENV)/.installed

$(VENV)/.installed: requirements-dev.txt
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(call RETRY,$(PY) -m pip install -q --upgrade pip)
	$(call RETRY,$(PY) -m pip install -q -r requirements-dev.txt)
	touch $@

# Sanitized runs of the Python tests. The extension is installed, not built
# in place, into a throwaway venv of its own, and Python runs from /tmp with
# PYTHONSAFEPATH so that `import vorl` finds that copy and never the source
# tree; SAN_CHECK_EXT fails the run unless the imported module is that copy
# and links the sanitizer runtime. The interpreter is not instrumented, so
# the runtime is preloaded (with libstdc++, so that the runtime's
# interceptors of operator new and of exceptions see the C++ library the
# extension uses). pytest runs without the project's configuration (-c
# /dev/null), whose `pythonpath` would put the source tree first again.
# --capture=sys leaves file descriptor 2 alone, so that a sanitizer report
# reaches the terminal even when it ends the process.
# setarch -R: see `tsan`.
SAN_PIP_FLAGS := --no-build-isolation --no-deps --force-reinstall -q \
  -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false
SAN_PYTEST := -q -p no:cacheprovider --capture=sys -c /dev/null --rootdir=$(CURDIR)/tests
# $(call SAN_PYTHON,venv,sanitizer runtime[,environment]): the venv's
# interpreter under the runtime.
SAN_PYTHON = cd /tmp && $(3) PYTHONSAFEPATH=1 setarch "$$(uname -m)" -R env \
  LD_PRELOAD="$$(g++ -print-file-name=lib$(2).so) $$(g++ -print-file-name=libstdc++.so)" \
  $(CURDIR)/$(1)/bin/python
define SAN_CHECK_EXT
	$(call SAN_PYTHON,$(1),$(2),$(3)) -c \
	  'import vorl.src.sampling._in_memory_sampler_ext as m; print(m.__file__)' \
	  | grep '^$(CURDIR)/$(1)/.*/site-packages/'
	readelf -d $(CURDIR)/$(1)/lib/python*/site-packages/vorl/src/sampling/_in_memory_sampler_ext*.so \
	  | grep -q 'NEEDED.*lib$(2)'
endef
# $(call VENV_RECIPE,venv[,requirements file]): a venv of its own with
# the packages of the file (requirements-dev.txt unless given).
define VENV_RECIPE
	test -x $(1)/bin/python || $(PYTHON) -m venv $(1)
	$(call RETRY,$(1)/bin/python -m pip install -q --upgrade pip)
	$(call RETRY,$(1)/bin/python -m pip install -q -r $(or $(2),requirements-dev.txt))
	touch $@
endef

# AddressSanitizer + UndefinedBehaviorSanitizer: first the C++ tests, then the
# whole pytest suite against an instrumented extension. detect_leaks=0: the
# interpreter keeps its own objects alive at exit, which LeakSanitizer would
# report (our own leaks are caught by tests/test_leaks.py). PYTHONMALLOC=malloc
# routes every Python allocation through ASan, so an overrun into a NumPy
# buffer or a Python object is caught too. Recovery is compiled out, so the
# first undefined behaviour aborts the run.
ASAN_BUILD := build-asan
ASAN_VENV := .venv-asan
ASAN_SANITIZE := -DVORL_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
ASAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc
asan: deps $(ASAN_VENV)/.installed
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(ASAN_SANITIZE) -DVORL_BUILD_EXTENSION=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(ASAN_BUILD)
	$(ASAN_ENV) setarch "$$(uname -m)" -R ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2
	$(ASAN_VENV)/bin/python -m pip install $(SAN_PIP_FLAGS) -Cbuild-dir=build-asan-wheel \
	  $(patsubst -D%,-Ccmake.define.%,$(ASAN_SANITIZE)) .
	$(call SAN_CHECK_EXT,$(ASAN_VENV),asan,$(ASAN_ENV))
	$(call SAN_PYTHON,$(ASAN_VENV),asan,$(ASAN_ENV)) -m pytest $(SAN_PYTEST) $(CURDIR)/tests

$(ASAN_VENV)/.installed: requirements-dev.txt
	$(call VENV_RECIPE,$(ASAN_VENV))

# ThreadSanitizer on the Python API: several Python threads share samplers
# (tests/test_stress_threads.py, run long). The interpreter is not
# instrumented; tests/tsan-python.supp lists, with reasons, the reports that
# come from inside it.
TSAN_VENV := .venv-tsan
TSAN_PY_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
  suppressions=$(CURDIR)/tests/tsan-python.supp" VORL_STRESS=long
tsan-py: deps $(TSAN_VENV)/.installed
	$(TSAN_VENV)/bin/python -m pip install $(SAN_PIP_FLAGS) -Cbuild-dir=build-tsan-py-wheel \
	  -Ccmake.define.VORL_SANITIZE=thread .
	$(call SAN_CHECK_EXT,$(TSAN_VENV),tsan,$(TSAN_PY_ENV))
	$(call SAN_PYTHON,$(TSAN_VENV),tsan,$(TSAN_PY_ENV)) -m pytest $(SAN_PYTEST) \
	  $(CURDIR)/tests/test_stress_threads.py

$(TSAN_VENV)/.installed: requirements-dev.txt
	$(call VENV_RECIPE,$(TSAN_VENV))

# The documentation site (mkdocs.yml, docs/) into build/site; warnings are
# errors. MkDocs and mkdocstrings run in a venv of their own
# (requirements-docs.txt). mkdocstrings reads vorl's sources in this tree
# without importing them (no NumPy, torch or built module needed there), and
# the native module's API from the stub that the build writes beside the
# module: hence the build first, which on a built tree is a no-op.
DOCS_VENV := .venv-docs
docs: build $(DOCS_VENV)/.installed
	$(DOCS_VENV)/bin/python -m mkdocs build --strict --site-dir $(abspath $(BUILD))/site

$(DOCS_VENV)/.installed: requirements-docs.txt
	$(call VENV_RECIPE,$(DOCS_VENV),requirements-docs.txt)

# Long property-based campaign (the normal suite runs the same properties
# with few examples).
fuzz: build
	VORL_HYPOTHESIS_PROFILE=long $(PY) -m pytest -q tests/test_fuzz_api.py

# Tests that need torch and torch_geometric (skipped in .venv, which has
# neither). vorl is built and installed into the venv, and the tests run
# from /tmp against that copy, as the sanitizer runs do (see SAN_PYTEST).
TORCH_VENV := .venv-torch
TORCH_TESTS := tests/test_interop.py tests/test_distributed.py tests/test_edge_idxs.py \
  tests/test_pyg_loader.py tests/test_pyg_link_loader.py tests/test_fork.py
test-torch: deps $(TORCH_VENV)/.installed
	$(TORCH_VENV)/bin/python -m pip install --no-build-isolation --no-deps --force-reinstall -q \
	  -Cbuild-dir=build-torch-wheel .
	cd /tmp && PYTHONSAFEPATH=1 $(CURDIR)/$(TORCH_VENV)/bin/python -m pytest $(SAN_PYTEST) \
	  $(addprefix $(CURDIR)/,$(TORCH_TESTS))

$(TORCH_VENV)/.installed: requirements-dev.txt requirements-torch.txt
	test -x $(TORCH_VENV)/bin/python || $(PYTHON) -m venv $(TORCH_VENV)
	$(call RETRY,$(TORCH_VENV)/bin/python -m pip install -q --upgrade pip)
	$(call RETRY,$(TORCH_VENV)/bin/python -m pip install -q -r requirements-dev.txt -r requirements-torch.txt)
	touch $@

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) build-asan-wheel build-tsan-py-wheel build-torch-wheel \
	  vorl/src/sampling/*.so

# Peer samplers for `make bench-peers`, in a venv of their own because DGL
# needs an older torch than the rest of the world. torch-sparse (the CPU
# sampler of PyG) and torch-scatter, which it imports, come from the prebuilt
# wheels in $(PEER_WHEELS) when that folder has them (built for this torch and
# CPython 3.11); otherwise they are compiled from source, which takes the
# better part of an hour on two cores. If neither works, the benchmark
# reports PyG as not available and the build log stays in
# bench/results/torch-sparse-build.log. DGL imports torchdata.datapipes; the
# last torchdata that has them for this torch pins torch 2.1 in its metadata,
# so it goes in without dependencies.
PEERS_VENV := .venv-peers
PEERS_PY := $(PEERS_VENV)/bin/python
PEER_WHEELS ?= ../shared/wheels
.PHONY: peers-env bench-peers

peers-env: $(PEERS_VENV)/.installed

$(PEERS_VENV)/.installed: bench/peers/requirements.txt bench/peers/constraints.txt
	test -x $(PEERS_PY) || $(PYTHON) -m venv $(PEERS_VENV)
	$(call RETRY,$(PEERS_PY) -m pip install -q --upgrade pip setuptools wheel)
	$(call RETRY,$(PEERS_PY) -m pip install -q -r bench/peers/requirements.txt -c bench/peers/constraints.txt)
	$(call RETRY,$(PEERS_PY) -m pip install -q --no-deps torchdata==0.7.1)
	mkdir -p bench/results
	$(PEERS_PY) -c 'import torch_sparse' 2>/dev/null || \
	  { ls $(PEER_WHEELS)/torch_s*-*.whl >/dev/null 2>&1 && \
	    $(PEERS_PY) -m pip install -q --no-deps $(PEER_WHEELS)/*.whl && \
	    $(PEERS_PY) -c 'import torch_sparse'; } || \
	  MAX_JOBS=2 $(PEERS_PY) -m pip install --no-build-isolation -c bench/peers/constraints.txt \
	    torch-scatter==2.1.2 torch-sparse==0.6.18 > bench/results/torch-sparse-build.log 2>&1 || \
	  echo "torch-sparse did not build (bench/results/torch-sparse-build.log): PyG is skipped"
	touch $@

# vorl's PyG loaders against PyG's own (which samples through torch-sparse
# there) in the peers' venv, vorl imported from this tree as built in place.
.PHONY: test-pyg-equivalence
test-pyg-equivalence: build peers-env
	$(PEERS_PY) -c 'import pytest' 2>/dev/null || { $(call RETRY,$(PEERS_PY) -m pip install -q pytest); }
	$(PEERS_PY) -m pytest -q tests/test_pyg_equivalence.py

# End to end: vorl's loaders against PyG's and DGL's on both generated graphs,
# features and labels gathered, each configuration pinned to its cores, with
# each loader's N-process ceiling and vorl's one-core floor
# (bench/bench_pyg_loaders.py); QUICK=1 is a smoke run of about a minute,
# CORES="1 2 4" measures those core counts only (default: 1 2 4 8 14, as
# far as the machine has cores).
.PHONY: bench-loaders
bench-loaders: build peers-env
	$(PEERS_PY) -W ignore -m bench.bench_pyg_loaders $(if $(QUICK),--quick) \
	  $(if $(CORES),--cores $(CORES))

# BASELINE_TREE=PATH also measures Sample of the vorl checkout at PATH (built
# in place, e.g. `make build` there) in the same run; CORES="1 2 4" measures
# those thread counts only (default: 1 2 4 8 14, as far as the machine has
# cores), each pinned to as many cores, with N-process ceilings.
bench-peers: build peers-env
	$(call RETRY,$(PY) -m pip install -q -r requirements-bench.txt)
	$(PY) -m vorl bench $(if $(BASELINE_TREE),--baseline-tree $(BASELINE_TREE)) \
	  $(if $(CORES),--threads $(CORES))

# Entry points for a fresh machine (each is safe to run again):
#   make demo   build everything and run the demonstration
#   make test   build everything and run all C++ and Python tests
#   make bench  run the benchmarks
#   make tsan   build the C++ tests with ThreadSanitizer and run them; any
#               data race fails the run
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
DEBIAN_PACKAGES := libabsl-dev libgtest-dev cmake ninja-build g++
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test bench build deps venv cpp-test py-test tsan clean

demo: build
	$(PY) -m vorl demo

test: build cpp-test py-test

cpp-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

py-test: build
	$(PY) -m pytest -q tests

bench: build
	$(PY) -m bench.bench_adjacency_index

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

# Debian packages: installed only when one is missing.
deps:
	@dpkg -s $(DEBIAN_PACKAGES) >/dev/null 2>&1 || { \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(DEBIAN_PACKAGES); }

venv: $(VENV)/.installed

$(VENV)/.installed: requirements-dev.txt
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) vorl/src/sampling/*.so

# Peer samplers for `make bench-peers`, in a venv of their own because DGL
# needs an older torch than the rest of the world. torch-sparse (the CPU
# sampler of PyG) is compiled from source, which takes long on two cores; if
# it fails, the benchmark reports PyG as not available and the build log
# stays in bench/results/torch-sparse-build.log. DGL imports
# torchdata.datapipes; the last torchdata that has them for this torch pins
# torch 2.1 in its metadata, so it goes in without dependencies.
PEERS_VENV := .venv-peers
PEERS_PY := $(PEERS_VENV)/bin/python
.PHONY: peers-env bench-peers

peers-env: $(PEERS_VENV)/.installed

$(PEERS_VENV)/.installed: bench/peers/requirements.txt bench/peers/constraints.txt
	test -x $(PEERS_PY) || $(PYTHON) -m venv $(PEERS_VENV)
	$(PEERS_PY) -m pip install -q --upgrade pip setuptools wheel
	$(PEERS_PY) -m pip install -q -r bench/peers/requirements.txt -c bench/peers/constraints.txt
	$(PEERS_PY) -m pip install -q --no-deps torchdata==0.7.1
	mkdir -p bench/results
	$(PEERS_PY) -c 'import torch_sparse' 2>/dev/null || \
	  MAX_JOBS=2 $(PEERS_PY) -m pip install --no-build-isolation -c bench/peers/constraints.txt \
	    torch-sparse==0.6.18 > bench/results/torch-sparse-build.log 2>&1 || \
	  echo "torch-sparse did not build (bench/results/torch-sparse-build.log): PyG is skipped"
	touch $@

bench-peers: build peers-env
	$(PY) -m pip install -q -r requirements-bench.txt
	$(PY) -m vorl bench

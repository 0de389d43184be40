# Entry points for a fresh machine (each is safe to run again):
#   make demo   build everything and run the demonstration
#   make test   build everything and run all C++ and Python tests
#   make bench  run the benchmarks
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
DEBIAN_PACKAGES := libabsl-dev libgtest-dev cmake ninja-build g++
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test bench build deps venv cpp-test py-test clean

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
	rm -rf $(BUILD) vorl/src/sampling/*.so

# Nelvar: `make run` and `make test` set up a fresh machine, build and run.
PYTHON ?= python3
BUILD ?= build
JOBS ?= 2
APT_PACKAGES := g++ cmake make pkg-config libgtest-dev libpcre2-dev graphviz
PY_ENV := PYTHONPATH=$(CURDIR)/$(BUILD)/python

.PHONY: all deps build test test-cpp test-python typecheck run install clean bench

all: build

# Installs the system packages and Python requirements that are missing.
deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing system packages:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$missing; \
	fi
	@$(PYTHON) -m pip install -q --disable-pip-version-check -r requirements-dev.txt

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# pytest exits with 5 when it collects nothing; that is not a failure.
test-python: build
	@$(PY_ENV) $(PYTHON) -m pytest tests/python -q; rc=$$?; \
	if [ $$rc -eq 5 ]; then echo "no Python tests collected"; rc=0; fi; exit $$rc

# The examples against the module's type stubs (mypy --strict), and the stubs
# against the built module (names, parameters, defaults).
typecheck: build
	MYPYPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m mypy --strict examples
	$(PY_ENV) MYPYPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m mypy.stubtest nelvar

test: test-cpp test-python typecheck

run: build
	$(PY_ENV) $(PYTHON) examples/weather_advice.py

install: deps
	$(PYTHON) -m pip install --no-build-isolation .

# Benchmarks: a separate Release build with the C++ benchmarks, the peers
# compared against (ProbLog with its SDD back end), then every benchmark;
# writes bench/RESULTS.md.
BENCH_BUILD ?= build-bench
bench: deps
	@dpkg -s libbenchmark-dev >/dev/null 2>&1 || { \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq libbenchmark-dev; }
	@$(PYTHON) -m pip install -q --disable-pip-version-check problog pysdd
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DNELVAR_BUILD_BENCH=ON -DNELVAR_BUILD_TESTS=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(PYTHON) bench/run_all.py --build $(BENCH_BUILD) --out bench/RESULTS.md

clean:
	rm -rf $(BUILD)

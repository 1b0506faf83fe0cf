# Nelvar: `make run` and `make test` set up a fresh machine, build and run.
PYTHON ?= python3
BUILD ?= build
JOBS ?= 2
APT_PACKAGES := g++ cmake make pkg-config libgtest-dev libpcre2-dev graphviz clang libclang-rt-14-dev mosquitto mosquitto-clients
PY_ENV := PYTHONPATH=$(CURDIR)/$(BUILD)/python

.PHONY: all deps build test test-cpp test-python typecheck run install clean bench
.PHONY: test-sanitize test-asan test-tsan test-fuzz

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

test: test-cpp test-python typecheck test-sanitize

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

# Sanitizer builds: the C++ tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer (every test), under ThreadSanitizer (the tests with threads of
# their own: queues, pool, readers, writers, timed writers, evaluation,
# restructuring under concurrent writers, compilation), and a bounded libFuzzer
# run over model texts.  Each has its own build folder below $(BUILD).
SAN_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DNELVAR_BUILD_MODULE=OFF \
	-DPython_EXECUTABLE=$$(command -v $(PYTHON))
TSAN_TESTS := platform;reactive;adapt;manager;readers;writers;timed_writer;compile;language_parse
FUZZ_SECONDS ?= 60
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test-sanitize: test-asan test-tsan test-fuzz

test-asan: deps
	cmake -S . -B $(BUILD)/asan $(SAN_CMAKE) -DNELVAR_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD)/tsan $(SAN_CMAKE) -DNELVAR_SANITIZE=thread "-DNELVAR_TEST_ONLY=$(TSAN_TESTS)" >/dev/null
	cmake --build $(BUILD)/tsan -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS)

# A fixed seed and time; new inputs go to $(BUILD)/fuzz/corpus, a failing
# input to $(BUILD)/fuzz/crash-*.  The fuzzer's own log stays in fuzz.log.
test-fuzz: deps
	cmake -S . -B $(BUILD)/fuzz $(SAN_CMAKE) -DCMAKE_CXX_COMPILER=clang++ -DNELVAR_SANITIZE=address,undefined \
		-DNELVAR_BUILD_FUZZ=ON -DNELVAR_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzz_model
	@mkdir -p $(BUILD)/fuzz/corpus
	@echo "fuzzing model texts for $(FUZZ_SECONDS) s"
	@$(ASAN_ENV) $(BUILD)/fuzz/fuzz_model -seed=1 -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=30 \
		-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(BUILD)/fuzz/ \
		$(BUILD)/fuzz/corpus tests/fuzz_corpus >$(BUILD)/fuzz/fuzz.log 2>&1; rc=$$?; \
	grep -a -E '^(Done|stat::)' $(BUILD)/fuzz/fuzz.log; \
	if [ $$rc -ne 0 ]; then grep -a -A40 -E 'ERROR|caused|SUMMARY' $(BUILD)/fuzz/fuzz.log | head -80; fi; exit $$rc

// One model text through the whole compiler (parse, wiring, translation per
// target, stable models with a small limit) and a full evaluation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "channels/ipc_reader.h"
#include "circuit/semiring.h"
#include "model/nelvar.h"

namespace nelvar::fuzz {

// Small enough that a model with many choices stops at the limit quickly
// instead of enumerating an exponential number of stable models.
inline constexpr std::uint64_t kMaxModels = 8;

// Arbitrary model text either compiles or is refused with a model error
// (`ModelError`, or `Error` for a duplicate target channel and the
// stable-model limit), whatever its bytes, including text that is not UTF-8.
// An internal error means a fault of ours, and so does every other exception;
// either aborts so the fuzzer records the input.
[[noreturn]] inline void fault(const char* what, const char* message) {
    std::fprintf(stderr, "model text caused %s: %s\n", what, message);
    std::abort();
}

template <class F>
void expect_clean(F&& step) {
    try {
        step();
    } catch (const Error&) {
    } catch (const InternalError& error) {
        fault("an internal error", error.what());
    } catch (const std::exception& error) {
        fault("an unexpected exception", error.what());
    }
}

template <class S>
void compile_and_evaluate(const std::string& text, std::size_t value_size) {
    expect_clean([&] {
        Nelvar<S> compiled = Nelvar<S>::compile(text, value_size, false, kMaxModels, 1e-3);
        auto circuit = compiled.manager.circuit->lock();
        circuit->full_update();
    });
}

inline std::size_t reader_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == kReaderThreadName) ++n;
    }
    return n;
}

// Reader threads end on their own once their model and every sending end are
// gone.  Waiting for them keeps the fuzzer's leak check, which runs right
// after each input, from seeing a reader's circuit while that thread is still
// ending; a reader that never ends is a fault of its own.
inline void wait_for_readers() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reader_threads() > 0) {
        if (std::chrono::steady_clock::now() > give_up) fault("a reader thread", "it did not end with its model");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// The semiring is picked from the text's length so that every semiring sees
// inputs while one input always takes the same path.
inline void run_model_text(const std::string& text) {
    switch (text.size() % 6) {
        case 0: compile_and_evaluate<LogProb>(text, 2); break;
        case 1: compile_and_evaluate<MaxProduct>(text, 1); break;
        case 2: compile_and_evaluate<Fuzzy>(text, 1); break;
        case 3: compile_and_evaluate<Boolean>(text, 1); break;
        case 4: compile_and_evaluate<ProbGradient>(text, 1); break;
        default: compile_and_evaluate<CriticalExplanation>(text, 4); break;
    }
    wait_for_readers();
}

}  // namespace nelvar::fuzz

// Helpers for tests of the threads the system starts: a bounded wait for a
// condition, and the number of live threads that carry a given name.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "channels/ipc_reader.h"

namespace nelvar::test_support {

// Polls `done` until it holds or 20 s have passed; the result says which.
inline bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads of this process whose name is `name`.
inline std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Reader threads of this process, recognised by their thread name.
inline std::size_t reader_count() { return threads_named(kReaderThreadName); }

// The reader count once the readers of earlier tests, whose models and
// writers are gone, have ended.
inline std::size_t settled_reader_count() {
    eventually([] { return reader_count() == 0; });
    return reader_count();
}

}  // namespace nelvar::test_support

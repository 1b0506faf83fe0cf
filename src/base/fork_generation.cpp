// Nelvar fork generation: a counter that the child side of every fork()
// increments (pthread_atfork), registered before the first object exists.
#include "base/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace nelvar {

namespace {

std::atomic<std::uint64_t> generation{0};

void count_fork_in_child() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
    // Every object that needs the generation asks for it when it is made, so
    // the handler is in place before any fork that could matter.
    static const bool registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
    (void)registered;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace nelvar

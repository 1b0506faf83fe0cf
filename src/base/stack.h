// Nelvar stack room: threads with a stack of a chosen size, and a check that
// deep recursion makes before it runs out of stack, so that input nested too
// deep (a model's formulas) is an error instead of a crash.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace nelvar {

// Room a recursion must leave on its thread's stack; a recursive call that
// finds less throws (see check_stack_room).
inline constexpr std::size_t kStackReserve = 256 * 1024;

// Throws Error(`message`) when the calling thread's stack has less than
// kStackReserve bytes left below the caller's frame.  The thread's stack
// bounds are looked up once per thread.  Cheap enough for every level of a
// recursion.
void check_stack_room(const char* message);

// A joinable thread with a stack of `stack_bytes` (std::thread takes the
// system default, 8 MiB on Linux), for work that recurses as deep as its
// input nests.  The stack is reserved address space: pages are committed
// only as the recursion reaches them.
class StackThread {
public:
    StackThread() = default;
    // A `stack_bytes` of 0 takes the system default.  Throws
    // std::system_error, as std::thread does, when no thread starts.
    StackThread(std::size_t stack_bytes, std::function<void()> body);
    StackThread(StackThread&& other) noexcept : thread_(other.thread_), joinable_(other.joinable_) {
        other.joinable_ = false;
    }
    StackThread& operator=(StackThread&&) = delete;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;
    // A thread that is neither joined nor abandoned is joined here.
    ~StackThread();

    void join();
    // Forgets the thread without joining it: in a child process made by
    // fork() it does not exist, and nothing may wait for it.
    void abandon() noexcept { joinable_ = false; }

private:
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace nelvar

// Nelvar stack room: the thread's stack bounds, read from the thread library,
// and threads started with a stack of a chosen size.
#include "base/stack.h"

#include <cstdint>
#include <memory>
#include <system_error>

#include "base/error.h"

namespace nelvar {
namespace {

// The lowest address a frame of this thread may reach, with the reserve kept
// (stacks grow down on every platform this builds for); 0 when the bounds
// cannot be read, which turns the check off.
std::uintptr_t stack_floor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known || size <= kStackReserve) return 0;
    return reinterpret_cast<std::uintptr_t>(low) + kStackReserve;
}

void* run_body(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}

}  // namespace

void check_stack_room(const char* message) {
    thread_local const std::uintptr_t floor = stack_floor();
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor) throw Error(message);
}

StackThread::StackThread(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    if (stack_bytes != 0) error = pthread_attr_setstacksize(&attributes, stack_bytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    if (error == 0) error = pthread_create(&thread_, &attributes, &run_body, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "failed to spawn thread");
    owned.release();  // the thread owns it now
    joinable_ = true;
}

StackThread::~StackThread() {
    if (joinable_) join();
}

void StackThread::join() {
    if (!joinable_) return;
    joinable_ = false;
    pthread_join(thread_, nullptr);
}

}  // namespace nelvar

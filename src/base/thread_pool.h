// Nelvar evaluation thread pool: one process-wide set of workers shared by
// every circuit, with an order-preserving parallel map.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace nelvar {

// Invariants:
// - One pool per process, created on the first call to `instance()`, never
//   destroyed (workers may still be waiting when the process exits; joining
//   them from a static destructor could block a late caller).
// - `parallel_for(n, f)` returns only after every index in [0, n) has been
//   claimed exactly once and every claimed call has finished.
// - The calling thread claims indices itself until none is left and then only
//   waits for indices other threads are already running.  It never waits for
//   unclaimed work, so a call made from inside a worker (or from several
//   threads at once) cannot deadlock: at worst the caller does it all.
// - A batch of one item, or of less estimated work than `kInlineWork`, runs
//   on the calling thread with no hand-off at all.
// - The first exception thrown by `f` is rethrown to the caller after all
//   running calls have finished; indices not yet started are skipped.
class ThreadPool {
public:
    // Below this many estimated element operations a batch is not worth
    // waking a worker for.
    static constexpr std::size_t kInlineWork = 1u << 14;
    static constexpr std::size_t kUnknownWork = std::numeric_limits<std::size_t>::max();

    static ThreadPool& instance();

    std::size_t worker_count() const noexcept { return workers_; }

    template <class F>
    void parallel_for(std::size_t n, F&& f, std::size_t work = kUnknownWork) {
        if (n == 0) return;
        if (n == 1 || work < kInlineWork || workers_ == 0) {
            for (std::size_t i = 0; i < n; ++i) f(i);
            return;
        }
        using Fn = std::remove_reference_t<F>;
        run(n, [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); }, const_cast<void*>(static_cast<const void*>(&f)));
    }

    // results[i] = f(items[i]), in the order of `items` whatever the order in
    // which the calls finish.
    template <class T, class F>
    auto parallel_map(const std::vector<T>& items, F&& f, std::size_t work = kUnknownWork)
        -> std::vector<std::invoke_result_t<F&, const T&>> {
        using R = std::invoke_result_t<F&, const T&>;
        std::vector<R> results(items.size());
        parallel_for(items.size(), [&](std::size_t i) { results[i] = f(items[i]); }, work);
        return results;
    }

    struct Impl;

private:
    ThreadPool();
    void run(std::size_t n, void (*call)(void*, std::size_t), void* ctx);

    std::size_t workers_ = 0;
    Impl* impl_;
};

}  // namespace nelvar

// Nelvar evaluation thread pool: workers take batches from a shared queue and
// claim indices one by one, as does the thread that posted the batch.
#include "base/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fork_generation.h"

namespace nelvar {

namespace {

// One parallel_for call.  Held by shared_ptr so a worker that picked it from
// the queue may still look at it after the caller has returned.
struct Batch {
    std::size_t n = 0;
    void (*call)(void*, std::size_t) = nullptr;
    void* ctx = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // guarded by `mutex`
    std::exception_ptr error;  // guarded by `mutex`

    // Claims and runs indices until none is left; returns how many it ran.
    void work() {
        std::size_t ran = 0;
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n; ++ran) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                call(ctx, i);
            } catch (...) {
                std::lock_guard<std::mutex> l(mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (ran == 0) return;
        std::lock_guard<std::mutex> l(mutex);
        done += ran;
        if (done == n) finished.notify_all();
    }
    bool exhausted() const { return next.load(std::memory_order_relaxed) >= n; }
};

}  // namespace

struct ThreadPool::Impl {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::shared_ptr<Batch>> queue;

    void remove(const std::shared_ptr<Batch>& b) {
        auto it = std::find(queue.begin(), queue.end(), b);
        if (it != queue.end()) queue.erase(it);
    }

    [[noreturn]] void worker_loop() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock<std::mutex> l(mutex);
                available.wait(l, [&] { return !queue.empty(); });
                batch = queue.front();
                // An exhausted batch leaves the queue so the next one is seen.
                if (batch->exhausted()) {
                    queue.pop_front();
                    continue;
                }
            }
            batch->work();
        }
    }
};

ThreadPool& ThreadPool::instance() {
    // Deliberately leaked, see the invariants in the header.  A forked child
    // has none of the workers (and maybe a queue locked for ever), so it
    // gets a pool of its own; the inherited one is left untouched.
    struct Current {
        ThreadPool* pool;
        std::uint64_t generation;
    };
    static std::mutex mutex;
    static Current current{nullptr, 0};
    const std::uint64_t generation = fork_generation();
    std::lock_guard<std::mutex> l(mutex);
    if (current.pool == nullptr || current.generation != generation) current = {new ThreadPool(), generation};
    return *current.pool;
}

ThreadPool::ThreadPool() : impl_(new Impl) {
    const unsigned hw = std::thread::hardware_concurrency();
    // The calling thread takes part in every batch, so a pool keeps working
    // with the workers it could start: where the process can start no more
    // threads, evaluation runs on the calling thread instead of failing.
    const std::size_t wanted = hw > 1 ? hw - 1 : 0;
    for (workers_ = 0; workers_ < wanted; ++workers_) {
        try {
            std::thread([impl = impl_] { impl->worker_loop(); }).detach();
        } catch (const std::system_error&) {
            break;
        }
    }
}

void ThreadPool::run(std::size_t n, void (*call)(void*, std::size_t), void* ctx) {
    auto batch = std::make_shared<Batch>();
    batch->n = n;
    batch->call = call;
    batch->ctx = ctx;
    {
        std::lock_guard<std::mutex> l(impl_->mutex);
        impl_->queue.push_back(batch);
    }
    if (n - 1 >= workers_)
        impl_->available.notify_all();
    else
        for (std::size_t i = 0; i + 1 < n; ++i) impl_->available.notify_one();

    batch->work();
    {
        std::lock_guard<std::mutex> l(impl_->mutex);
        impl_->remove(batch);
    }
    std::unique_lock<std::mutex> l(batch->mutex);
    batch->finished.wait(l, [&] { return batch->done == n; });
    if (batch->error) std::rethrow_exception(batch->error);
}

}  // namespace nelvar

// Nelvar channel queue: multi-producer, single-consumer FIFO, unbounded or
// holding at most a given number of items (a full queue drops its oldest).
// Sending never blocks; the receiver learns when every sending end is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nelvar {

template <class T>
class Receiver;

namespace detail {
template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    // items.size(), written under the mutex, read without it by a spinning
    // receiver.
    alignas(64) std::atomic<std::size_t> queued{0};
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The most items held at once; a send to a full queue drops the oldest.
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
};

// One short pause of a spin-wait loop.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long a blocking receive polls before it sleeps.  Waking a sleeping
// thread costs from a few to tens of microseconds (the most on virtual
// machines), while a stream's next message often follows within a few; the
// spin is short enough that an idle channel costs nothing measurable.
inline constexpr std::chrono::microseconds kReceiveSpin{10};
}  // namespace detail

// Invariants: every live Sender counts once in `senders`; a copy is a new
// sending end.  Once `senders` reaches 0 it never grows again (no Sender is
// left to copy), so a receiver that saw "disconnected" sees it for ever.
// Messages sent after the Receiver is gone are dropped.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the item; returns false (and drops it) when no receiver exists.
    // A full queue first drops its oldest item, so the newest always stays.
    bool send(T item) const {
        if (!state_) return false;
        [[maybe_unused]] std::optional<T> dropped;
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            if (!state_->receiver_alive) return false;
            if (state_->items.size() >= state_->capacity) {
                // Freed after the lock is released.
                dropped.emplace(std::move(state_->items.front()));
                state_->items.pop_front();
            }
            state_->items.push_back(std::move(item));
            state_->queued.store(state_->items.size(), std::memory_order_release);
        }
        state_->ready.notify_one();
        return true;
    }

    bool valid() const noexcept { return static_cast<bool>(state_); }
    // The number of items waiting for the receiver (a snapshot).
    std::size_t pending() const noexcept {
        return state_ ? state_->queued.load(std::memory_order_acquire) : 0;
    }
    void reset() {
        detach();
        state_.reset();
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard<std::mutex> l(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

enum class RecvStatus { Item, Empty, Timeout, Disconnected };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks until an item arrives; nothing once every sender is gone and the
    // queue is drained.  Polls for a moment before sleeping.
    std::optional<T> recv() {
        const auto empty = [&] { return state_->queued.load(std::memory_order_acquire) == 0; };
        const auto until = std::chrono::steady_clock::now() + detail::kReceiveSpin;
        while (empty() && std::chrono::steady_clock::now() < until)
            for (int i = 0; i < 16 && empty(); ++i) detail::spin_pause();
        std::unique_lock<std::mutex> l(state_->mutex);
        state_->ready.wait(l, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Blocks until an item is queued, without taking it: true then, false
    // once every sender is gone and the queue is empty.  Polls for a moment
    // before sleeping, as `recv` does.
    bool wait() {
        const auto empty = [&] { return state_->queued.load(std::memory_order_acquire) == 0; };
        const auto until = std::chrono::steady_clock::now() + detail::kReceiveSpin;
        while (empty() && std::chrono::steady_clock::now() < until)
            for (int i = 0; i < 16 && empty(); ++i) detail::spin_pause();
        if (!empty()) return true;
        std::unique_lock<std::mutex> l(state_->mutex);
        state_->ready.wait(l, [&] { return !state_->items.empty() || state_->senders == 0; });
        return !state_->items.empty();
    }

    // Takes an item if one is queued, without blocking.
    RecvStatus try_recv(T& out) {
        std::lock_guard<std::mutex> l(state_->mutex);
        if (!state_->items.empty()) {
            out = pop_front_locked();
            return RecvStatus::Item;
        }
        return state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    }

    // Waits for an item until the deadline on the monotonic clock.
    RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
        std::unique_lock<std::mutex> l(state_->mutex);
        bool woke = state_->ready.wait_until(
            l, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (!woke) return RecvStatus::Timeout;
        if (!state_->items.empty()) {
            out = pop_front_locked();
            return RecvStatus::Item;
        }
        return RecvStatus::Disconnected;
    }

    // Drops the receiving end: queued and later items are discarded.
    void close() {
        if (!state_) return;
        std::lock_guard<std::mutex> l(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
        state_->queued.store(0, std::memory_order_release);
    }

private:
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        return pop_front_locked();
    }
    T pop_front_locked() {
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        state_->queued.store(state_->items.size(), std::memory_order_release);
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A fresh queue with one sending and one receiving end, holding at most
// `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
    auto state = std::make_shared<detail::QueueState<T>>();
    state->capacity = capacity > 0 ? capacity : 1;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nelvar

// Nelvar cancellation: the token's flag and hooks, and the per-thread current
// token that cancellation points consult.
#include "base/cancel.h"

#include <utility>

namespace nelvar {

namespace {
// Each thread has its own current token; nullptr means nothing on this thread can be cancelled.
thread_local CancelToken* current_token = nullptr;
}  // namespace

void CancelToken::cancel() {
    std::lock_guard<std::mutex> l(mutex_);
    // Returning early keeps a second cancel() from running the hooks again.
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& hook : hooks_) hook();
}

bool CancelToken::cancelled() const noexcept {
    std::lock_guard<std::mutex> l(mutex_);
    return cancelled_;
}

CancelToken::Hook::Hook(CancelToken* token, std::function<void()> action) : token_(token) {
    if (token_ == nullptr) return;
    std::lock_guard<std::mutex> l(token_->mutex_);
    // The check and the insertion happen under one lock, so a concurrent cancel() either finds the
    // action in hooks_ or the action runs right here.
    if (token_->cancelled_) {
        action();
        return;
    }
    entry_ = token_->hooks_.insert(token_->hooks_.end(), std::move(action));
    registered_ = true;
}

CancelToken::Hook::~Hook() {
    // A null token, or one already cancelled at construction, left nothing in hooks_ to erase.
    if (!registered_) return;
    std::lock_guard<std::mutex> l(token_->mutex_);
    token_->hooks_.erase(entry_);
}

CancelToken* current_cancel_token() noexcept { return current_token; }

// Saving the previous token lets nested scopes restore it when they end.
CancelScope::CancelScope(CancelToken& token) noexcept : previous_(std::exchange(current_token, &token)) {}

CancelScope::~CancelScope() { current_token = previous_; }

void check_cancelled() {
    // With no current token this never throws.
    if (current_token != nullptr && current_token->cancelled()) throw Cancelled();
}

}  // namespace nelvar

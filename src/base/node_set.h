// Nelvar node set: a set of 32-bit node indices kept as a bitmap, for the
// invalid nodes of a circuit, which are inserted and taken on every update.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace nelvar {

// Invariants:
// - `size()` is the number of set bits; iteration visits members in
//   ascending order.
// - Insertion and lookup cost O(1); iteration costs O(largest index / 64 +
//   members).  The bitmap only grows (until `clear` or a swap), so taking a
//   set out with `swap` and refilling the empty one reuses its memory.
// - `closed` marks are a cache for the owner's ancestor walk: a closed member
//   promises that every ancestor of it is a member too.  The owner passes a
//   version of its graph with each mark; a different version, any erase and
//   `clear` drop every mark, so a mark never outlives what made it true.
class NodeSet {
public:
    NodeSet() = default;
    NodeSet(std::initializer_list<std::uint32_t> members) {
        for (std::uint32_t m : members) insert(m);
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    // True when `x` was not a member before.
    bool insert(std::uint32_t x) {
        const std::size_t word = x >> 6;
        if (word >= bits_.size()) bits_.resize(word + 1, 0);
        const std::uint64_t bit = std::uint64_t{1} << (x & 63);
        if (bits_[word] & bit) return false;
        bits_[word] |= bit;
        ++size_;
        return true;
    }
    // Number of members removed (0 or 1), like std::set::erase.
    std::size_t erase(std::uint32_t x) {
        if (!contains(x)) return 0;
        bits_[x >> 6] &= ~(std::uint64_t{1} << (x & 63));
        --size_;
        drop_marks();
        return 1;
    }
    bool contains(std::uint32_t x) const noexcept {
        const std::size_t word = x >> 6;
        return word < bits_.size() && (bits_[word] >> (x & 63)) & 1;
    }
    std::size_t count(std::uint32_t x) const noexcept { return contains(x) ? 1 : 0; }
    void clear() noexcept {
        std::fill(bits_.begin(), bits_.end(), 0);
        size_ = 0;
        drop_marks();
    }
    void swap(NodeSet& other) noexcept {
        bits_.swap(other.bits_);
        closed_.swap(other.closed_);
        std::swap(size_, other.size_);
        std::swap(closed_version_, other.closed_version_);
    }

    // ---- the owner's ancestor-walk cache ----
    bool closed(std::uint32_t x, std::uint64_t version) const noexcept {
        if (version != closed_version_) return false;
        const std::size_t word = x >> 6;
        return word < closed_.size() && (closed_[word] >> (x & 63)) & 1;
    }
    void forget_closed() noexcept { drop_marks(); }
    // Marks a member closed; `x` must be a member.
    void close(std::uint32_t x, std::uint64_t version) {
        if (version != closed_version_) {
            drop_marks();
            closed_version_ = version;
        }
        const std::size_t word = x >> 6;
        if (word >= closed_.size()) closed_.resize(word + 1, 0);
        closed_[word] |= std::uint64_t{1} << (x & 63);
    }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::uint32_t*;
        using reference = std::uint32_t;

        const_iterator() = default;
        const_iterator(const std::vector<std::uint64_t>* bits, std::size_t word) : bits_(bits), word_(word) {
            if (word_ < bits_->size()) {
                rest_ = (*bits_)[word_];
                settle();
            }
        }
        std::uint32_t operator*() const noexcept {
            return static_cast<std::uint32_t>(word_ * 64 + static_cast<std::size_t>(std::countr_zero(rest_)));
        }
        const_iterator& operator++() noexcept {
            rest_ &= rest_ - 1;
            settle();
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.word_ == b.word_ && a.rest_ == b.rest_;
        }

    private:
        // Moves to the next set bit, or to the end (word == size, rest 0).
        void settle() noexcept {
            while (rest_ == 0 && ++word_ < bits_->size()) rest_ = (*bits_)[word_];
            if (word_ >= bits_->size()) {
                word_ = bits_->size();
                rest_ = 0;
            }
        }
        const std::vector<std::uint64_t>* bits_ = nullptr;
        std::size_t word_ = 0;
        std::uint64_t rest_ = 0;
    };
    using iterator = const_iterator;

    const_iterator begin() const { return const_iterator(&bits_, 0); }
    const_iterator end() const { return const_iterator(&bits_, bits_.size()); }

    friend bool operator==(const NodeSet& a, const NodeSet& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const NodeSet& a, const std::set<std::uint32_t>& b) {
        return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend std::ostream& operator<<(std::ostream& out, const NodeSet& s) {
        out << '{';
        const char* separator = "";
        for (std::uint32_t x : s) {
            out << separator << x;
            separator = ", ";
        }
        return out << '}';
    }

private:
    void drop_marks() noexcept { std::fill(closed_.begin(), closed_.end(), 0); }

    std::vector<std::uint64_t> bits_;
    std::vector<std::uint64_t> closed_;
    std::size_t size_ = 0;
    std::uint64_t closed_version_ = 0;
};

}  // namespace nelvar

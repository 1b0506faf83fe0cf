// Nelvar sorted node set: a small set of 32-bit node indices kept as a sorted
// vector, for the readers of one leaf, which are walked on every change of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace nelvar {

// Invariants:
// - members are distinct and in ascending order, so iterating is reading one
//   contiguous array (a std::set would chase one pointer per member);
// - insertion costs O(log n) plus the shift of the members above it, which is
//   nothing when indices arrive in ascending order, as they do when a set is
//   built from a walk over the nodes.
class SortedNodeSet {
public:
    using const_iterator = std::vector<std::uint32_t>::const_iterator;
    using value_type = std::uint32_t;

    SortedNodeSet() = default;
    SortedNodeSet(std::initializer_list<std::uint32_t> members) {
        for (std::uint32_t m : members) insert(m);
    }

    // True when `x` was not a member before.
    bool insert(std::uint32_t x) {
        if (members_.empty() || members_.back() < x) {
            members_.push_back(x);
            return true;
        }
        const auto at = std::lower_bound(members_.begin(), members_.end(), x);
        if (at != members_.end() && *at == x) return false;
        members_.insert(at, x);
        return true;
    }
    // Number of members removed (0 or 1), like std::set::erase.
    std::size_t erase(std::uint32_t x) {
        const auto at = std::lower_bound(members_.begin(), members_.end(), x);
        if (at == members_.end() || *at != x) return 0;
        members_.erase(at);
        return 1;
    }
    bool contains(std::uint32_t x) const noexcept { return std::binary_search(members_.begin(), members_.end(), x); }
    std::size_t count(std::uint32_t x) const noexcept { return contains(x) ? 1 : 0; }
    bool empty() const noexcept { return members_.empty(); }
    std::size_t size() const noexcept { return members_.size(); }
    void clear() noexcept { members_.clear(); }
    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }

    friend bool operator==(const SortedNodeSet& a, const SortedNodeSet& b) { return a.members_ == b.members_; }

private:
    std::vector<std::uint32_t> members_;
};

}  // namespace nelvar

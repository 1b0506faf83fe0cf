// Nelvar adaptation by change frequency: moves each leaf of a reactive circuit
// to the level its change frequency calls for (fast leaves near the roots).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "tracking/clustering.h"

namespace nelvar {

namespace {

// The bounds bin_size * 1, ..., bin_size * number_bins.  Bounds after the
// first one that reaches the largest finite frequency (or after the first one
// at all when the bounds do not ascend) cannot change the order of any value's
// bin, so the list stops there and a huge number_bins costs nothing instead
// of exhausting memory; the levels come out the same.
std::vector<double> bin_bounds(double bin_size, std::uint64_t number_bins, const std::vector<double>& frequencies) {
    double largest = -std::numeric_limits<double>::infinity();
    for (double f : frequencies)
        if (std::isfinite(f)) largest = std::max(largest, f);
    std::vector<double> bounds;
    for (std::uint64_t k = 1; k <= number_bins; ++k) {
        const double bound = static_cast<double>(k) * bin_size;
        bounds.push_back(bound);
        if (!(bin_size > 0.0) || bound >= largest) break;
    }
    return bounds;
}

}  // namespace

template <class S>
void ReactiveCircuit<S>::adapt(double bin_size, std::uint64_t number_bins, bool dag) {
    // Without leaves there is no level to give; the circuit stays as it is.
    if (leafs.empty()) return;

    std::vector<double> frequencies;
    frequencies.reserve(leafs.size());
    for (const Leaf<S>& leaf : leafs) frequencies.push_back(leaf.frequency);
    const std::vector<std::uint32_t> assigned =
        partitioning(frequencies, bin_bounds(bin_size, number_bins, frequencies));

    const auto move = [&](std::uint32_t leaf, std::int64_t d) {
        for (; d > 0; --d) drop_leaf(leaf, dag);
        for (; d < 0; ++d) lift_leaf(leaf, dag);
    };
    if (partition.empty()) {
        // First adaptation: leaves on the median level stay where they are.
        std::vector<std::uint32_t> sorted = assigned;
        const std::size_t middle = sorted.size() / 2;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle), sorted.end());
        const std::int64_t median = sorted[middle];
        for (std::uint32_t j = 0; j < assigned.size(); ++j) move(j, std::int64_t{assigned[j]} - median);
    } else {
        // Leaves added since the last adaptation are not moved this time.
        const std::size_t known = std::min(partition.size(), assigned.size());
        for (std::uint32_t j = 0; j < known; ++j) move(j, std::int64_t{assigned[j]} - std::int64_t{partition[j]});
    }
    partition = assigned;
}

#define NELVAR_INSTANTIATE_ADAPT(S) template void ReactiveCircuit<S>::adapt(double, std::uint64_t, bool);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_ADAPT)
#undef NELVAR_INSTANTIATE_ADAPT

}  // namespace nelvar

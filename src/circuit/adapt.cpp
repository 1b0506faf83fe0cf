// Nelvar adaptation by change frequency: moves each leaf of a reactive circuit
// to the level its change frequency calls for (fast leaves near the roots).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/cancel.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "tracking/clustering.h"

namespace nelvar {

namespace {

// The bounds bin_size * 1, ..., bin_size * number_bins that decide a level.
// A leaf's level depends only on the order of the first bounds its frequency
// does not exceed, so only those bounds are listed, one per frequency: a
// tiny bin_size or a huge number_bins costs nothing instead of millions of
// bounds, and the levels come out the same.  A bin_size that is not positive
// gives the one bound the full list would start with.
std::vector<double> bin_bounds(double bin_size, std::uint64_t number_bins, const std::vector<double>& frequencies) {
    if (number_bins == 0) return {};
    if (!(bin_size > 0.0)) return {bin_size};
    // Above 2^53 a double no longer holds every count k.
    constexpr double kExactCounts = 9007199254740992.0;
    const double last = static_cast<double>(number_bins);
    std::vector<double> bounds;
    for (double f : frequencies) {
        if (f != f || f == std::numeric_limits<double>::infinity()) continue;  // past every bound
        // The least k in 1 .. number_bins with k * bin_size >= f; f /
        // bin_size may round either way (even past the last count for f at
        // the last bound), so the count is checked on the products themselves.
        double k = std::min(last, std::max(1.0, std::ceil(f / bin_size)));
        if (k < kExactCounts) {
            while (k > 1.0 && (k - 1.0) * bin_size >= f) k -= 1.0;
            while (k * bin_size < f && k < last) k += 1.0;
        }
        if (k * bin_size < f) continue;  // above the last bound
        bounds.push_back(k * bin_size);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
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

    // `levels` is where each leaf stands: its last assigned level, or for a
    // first adaptation the median, on which leaves stay where they are.
    // Leaves added since the last adaptation are not moved this time.
    std::vector<std::uint32_t> levels = assigned;
    if (partition.empty()) {
        std::vector<std::uint32_t> sorted = assigned;
        const std::size_t middle = sorted.size() / 2;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle), sorted.end());
        std::fill(levels.begin(), levels.end(), sorted[middle]);
    } else {
        std::copy_n(partition.begin(), std::min(partition.size(), levels.size()), levels.begin());
    }
    // Every single lift or drop keeps the values, so a cancellation between
    // two of them (or inside one, between two nodes' rewrites) leaves a
    // correct circuit; `partition` then records where each leaf got to (a
    // leaf moved in part counts as not moved), and the next adaptation moves
    // it on from there.
    try {
        for (std::uint32_t j = 0; j < assigned.size(); ++j) {
            while (levels[j] != assigned[j]) {
                check_cancelled();
                if (levels[j] < assigned[j]) {
                    drop_leaf(j, dag);
                    ++levels[j];
                } else {
                    lift_leaf(j, dag);
                    --levels[j];
                }
            }
        }
    } catch (const Cancelled&) {
        partition = std::move(levels);
        throw;
    }
    partition = assigned;
}

#define NELVAR_INSTANTIATE_ADAPT(S) template void ReactiveCircuit<S>::adapt(double, std::uint64_t, bool);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_ADAPT)
#undef NELVAR_INSTANTIATE_ADAPT

}  // namespace nelvar

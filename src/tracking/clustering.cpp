// Nelvar frequency clustering: bins of change frequencies and the levels the
// adaptation of a reactive circuit assigns to them.
#include "tracking/clustering.h"

#include <algorithm>
#include <limits>

namespace nelvar {

std::vector<std::size_t> binning(const std::vector<double>& values, const std::vector<double>& boundaries) {
    std::vector<double> bounds = boundaries;
    bounds.push_back(std::numeric_limits<double>::max());
    const std::size_t last = bounds.size() - 1;
    // Ascending bounds (the usual k * bin_size) allow a binary search; any
    // other list (a negative or NaN bin size) is scanned in list order.
    bool ascending = true;
    for (std::size_t i = 1; i < bounds.size() && ascending; ++i) ascending = bounds[i - 1] <= bounds[i];

    std::vector<std::size_t> bins;
    bins.reserve(values.size());
    for (double v : values) {
        std::size_t bin = last;
        if (ascending) {
            const auto it = std::lower_bound(bounds.begin(), bounds.end(), v);
            if (it != bounds.end()) bin = static_cast<std::size_t>(it - bounds.begin());
        } else {
            for (std::size_t i = 0; i < bounds.size(); ++i)
                if (bounds[i] >= v) {
                    bin = i;
                    break;
                }
        }
        // lower_bound over NaN stops anywhere; NaN belongs to the last bin.
        if (v != v) bin = last;
        bins.push_back(bin);
    }
    return bins;
}

std::vector<std::uint32_t> partitioning(const std::vector<double>& values, const std::vector<double>& boundaries) {
    const std::vector<std::size_t> bins = binning(values, boundaries);
    std::vector<std::size_t> occupied = bins;
    std::sort(occupied.begin(), occupied.end());
    occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
    if (occupied.empty()) return {};
    const auto top = static_cast<std::uint32_t>(occupied.size() - 1);

    std::vector<std::uint32_t> levels;
    levels.reserve(bins.size());
    for (std::size_t bin : bins) {
        const auto rank = static_cast<std::uint32_t>(std::lower_bound(occupied.begin(), occupied.end(), bin) - occupied.begin());
        levels.push_back(top - rank);
    }
    return levels;
}

}  // namespace nelvar

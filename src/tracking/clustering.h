// Nelvar frequency clustering: sorts leaf change frequencies into bins and
// turns the occupied bins into circuit levels (fastest-changing leaves at 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nelvar {

// The bin of each value: the index of the first boundary, in list order, that
// is greater than or equal to the value, where the largest finite double is
// appended as a last boundary.  NaN and +infinity reach no boundary; they are
// put into that last bin, beside the fastest finite values, so that every
// value has a bin.
std::vector<std::size_t> binning(const std::vector<double>& values, const std::vector<double>& boundaries);

// The level of each value: R - rank of its bin among the occupied bins, R the
// largest rank.  The highest occupied bin gets level 0, the lowest level R.
std::vector<std::uint32_t> partitioning(const std::vector<double>& values, const std::vector<double>& boundaries);

}  // namespace nelvar

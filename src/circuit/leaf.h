// Nelvar circuit leaves: the inputs of a reactive circuit, each with its
// encoded value, dependent nodes and change-frequency estimate.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/sorted_node_set.h"
#include "base/vector.h"
#include "tracking/estimator.h"

namespace nelvar {

template <class S>
struct Leaf {
    FoCEstimator estimator;
    std::string name;
    Vector value;  // encoded in S
    double frequency;
    std::uint32_t index;
    SortedNodeSet dependencies;  // nodes reading the leaf: invalidated with their ancestors on a change

    // `raw_value` holds probabilities or truth values; it is stored encoded.
    Leaf(const Vector& raw_value, std::string name, std::uint32_t index, double initial_frequency)
        : estimator(initial_frequency),
          name(std::move(name)),
          value(S::encode_leaf_vec(raw_value, index)),
          frequency(initial_frequency),
          index(index) {}

    // Leaf with an already encoded value (complement leaves of a Category).
    static Leaf from_encoded(Vector encoded, std::string name, std::uint32_t index, double initial_frequency) {
        Leaf leaf(Vector{}, std::move(name), index, initial_frequency, 0);
        leaf.value = std::move(encoded);
        return leaf;
    }

    // The decoded value.
    Vector get_value() const { return S::decode_vec(value); }

private:
    Leaf(const Vector&, std::string name, std::uint32_t index, double initial_frequency, int)
        : estimator(initial_frequency), name(std::move(name)), frequency(initial_frequency), index(index) {}
};

}  // namespace nelvar

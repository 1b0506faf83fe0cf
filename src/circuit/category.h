// Nelvar categories: the leaf of a two-valued atom and its complement leaf,
// built once and read back to create the circuit's own leaves.
#pragma once

#include <array>
#include <string>

#include "circuit/leaf.h"

namespace nelvar {

template <class S>
struct Category {
    std::string name;
    std::array<Leaf<S>, 2> leafs;  // the atom (index 0), then "-atom" (index 1)

    static Category create(const std::string& name, const Vector& probabilities) {
        return Category{name,
                        {Leaf<S>(probabilities, name, 0, 0.0),
                         Leaf<S>::from_encoded(S::encode_complement_vec(probabilities), "-" + name, 1, 0.0)}};
    }
};

}  // namespace nelvar

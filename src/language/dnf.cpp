// Formula of a target in disjunctive normal form: removal of the target's own
// literal from the stable models.
#include "language/dnf.h"

#include <algorithm>
#include <string_view>

namespace nelvar {

void Dnf::remove(std::vector<std::vector<std::string>>& models, const std::string& atom) {
    for (auto& model : models) {
        std::erase_if(model, [&](const std::string& literal) {
            std::string_view text = literal;
            if (!text.empty() && text.front() == '-') text.remove_prefix(1);
            return text == atom;
        });
    }
}

}  // namespace nelvar

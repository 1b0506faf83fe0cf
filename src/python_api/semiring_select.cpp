// Nelvar semiring selection: the table of accepted semiring names.
// Only exact spellings after ASCII case folding; no trimming.
#include "python_api/semiring_select.h"

#include <utility>

namespace nelvar::py {

SemiringKind semiring_from_name(const std::optional<std::string>& name) {
    if (!name) return SemiringKind::LogProb;
    std::string folded = *name;
    // Only ASCII letters fold: other bytes, including UTF-8 sequences, stay.
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const std::pair<const char*, SemiringKind> kNames[] = {
        {"logprob", SemiringKind::LogProb},
        {"log_prob", SemiringKind::LogProb},
        {"maxproduct", SemiringKind::MaxProduct},
        {"max_product", SemiringKind::MaxProduct},
        {"fuzzy", SemiringKind::Fuzzy},
        {"boolean", SemiringKind::Boolean},
        {"probgradient", SemiringKind::ProbGradient},
        {"prob_gradient", SemiringKind::ProbGradient},
        {"criticalexplanation", SemiringKind::CriticalExplanation},
        {"critical_explanation", SemiringKind::CriticalExplanation},
    };
    for (const auto& [spelling, kind] : kNames)
        if (folded == spelling) return kind;
    const std::string pattern = msg::kUnknownSemiring;
    const std::size_t at = pattern.find("{}");
    throw Error(pattern.substr(0, at).append(folded).append(pattern.substr(at + 2)));
}

Error requires_prob_gradient(const char* method) { return Error(std::string(method) + msg::kRequiresProbGradient); }

}  // namespace nelvar::py

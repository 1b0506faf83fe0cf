// Nelvar semiring selection: the semiring chosen by name, and the one place
// where a run-time semiring tag turns into the semiring type.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "circuit/semiring.h"
#include "python_api/messages.h"

namespace nelvar::py {

// One alternative per semiring, in the fixed order LogProb, MaxProduct,
// Fuzzy, Boolean, ProbGradient, CriticalExplanation; the alternative's index
// is the semiring tag (RCVariant, NelvarVariant).
template <template <class> class Of>
using PerSemiring = std::variant<Of<LogProb>, Of<MaxProduct>, Of<Fuzzy>, Of<Boolean>, Of<ProbGradient>,
                                 Of<CriticalExplanation>>;

// The semiring named `name` (None: LogProb), after folding ASCII capitals;
// any other spelling throws Error with msg::kUnknownSemiring.
SemiringKind semiring_from_name(const std::optional<std::string>& name);

// Calls `fn(std::type_identity<S>{})` for the semiring S of `kind`: how code
// that builds something new per semiring (a compiled model) gets the type.
template <class F>
decltype(auto) with_semiring(SemiringKind kind, F&& fn) {
    switch (kind) {
        case SemiringKind::LogProb: return fn(std::type_identity<LogProb>{});
        case SemiringKind::MaxProduct: return fn(std::type_identity<MaxProduct>{});
        case SemiringKind::Fuzzy: return fn(std::type_identity<Fuzzy>{});
        case SemiringKind::Boolean: return fn(std::type_identity<Boolean>{});
        case SemiringKind::ProbGradient: return fn(std::type_identity<ProbGradient>{});
        case SemiringKind::CriticalExplanation: break;
    }
    return fn(std::type_identity<CriticalExplanation>{});
}

// "<method> requires the ProbGradient semiring".
Error requires_prob_gradient(const char* method);

}  // namespace nelvar::py

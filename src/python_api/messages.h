// Nelvar Python messages: every fixed text the binding layer and the Python
// classes raise, in one place for the code and for readers of the tests.
#pragma once

namespace nelvar::py::msg {

// Argument binding, in CPython's wording (printf formats; the first argument
// is the qualified name such as "ReactiveCircuit.add_leaf()").
inline constexpr const char* kTakesExactly = "%s takes %zu positional argument%s but %zd %s given";
inline constexpr const char* kTakesFromTo = "%s takes from %zu to %zu positional arguments but %zd %s given";
inline constexpr const char* kMissing = "%s missing %zu required positional argument%s: %s";
inline constexpr const char* kUnexpectedKeyword = "%s got an unexpected keyword argument '%U'";
inline constexpr const char* kMultipleValues = "%s got multiple values for argument '%s'";
inline constexpr const char* kArgumentPrefix = "argument '%s': %U";

// Argument conversion.
inline constexpr const char* kExpected = "expected %s, got %s";
inline constexpr const char* kIndexRange = "out of range integral type conversion attempted";
inline constexpr const char* kNotVector = "expected a one-dimensional float64 array-like, got %d-dimensional %s";
inline constexpr const char* kNotNumberItem =
    "expected a one-dimensional float64 array-like, got a sequence whose %s, not a number";
inline constexpr const char* kItemTooLarge =
    "expected a one-dimensional float64 array-like, got a sequence whose item %zu (%s) is too large for a float";

// Semirings.
inline constexpr const char* kUnknownSemiring =
    "Unknown semiring '{}'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation";
inline constexpr const char* kRequiresProbGradient = " requires the ProbGradient semiring";

// ReactiveCircuit.from_sum_product.
inline constexpr const char* kEmptySumProduct = "sum_product cannot be empty!";
inline constexpr const char* kEmptyTargetToken = "target_token cannot be empty!";

// Module initialisation.
inline constexpr const char* kSecondInterpreter =
    "nelvar can only be imported once per process, into the interpreter that first imported it";

}  // namespace nelvar::py::msg

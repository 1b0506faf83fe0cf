// Nelvar object descriptions: the short texts of the classes' `__repr__`
// and the formatting helpers of messages built in the binding layer.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "circuit/reactive.h"

namespace nelvar::py {

// Fills the "{}" placeholders of `pattern` in order.
template <class... Texts>
std::string format_text(const char* pattern, const Texts&... texts) {
    std::string out = pattern;
    std::size_t at = 0;
    auto fill = [&](const std::string& value) {
        at = out.find("{}", at);
        if (at == std::string::npos) return;
        out.replace(at, 2, value);
        at += value.size();
    };
    (fill(std::string(texts)), ...);
    return out;
}

// The shortest text that reads back as `value` ("0.5", "1e-09", "nan").
inline std::string python_float_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// 'text' with backslashes and single quotes escaped, as Python shows a str.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// "['a', 'b']"; past `shown` items, the rest is summarised as "... (n in all)".
inline std::string quoted_list(const std::vector<std::string>& items, std::size_t shown = 4) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + quoted(items[i]);
    if (items.size() > shown) out += ", ... (" + std::to_string(items.size()) + " in all)";
    return out + "]";
}

// "[5, 10]" for a list of numbers.
inline std::string number_list(const std::vector<double>& values, std::size_t shown = 6) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size() && i < shown; ++i)
        out += (i ? ", " : "") + python_float_text(values[i]);
    if (values.size() > shown) out += ", ... (" + std::to_string(values.size()) + " in all)";
    return out + "]";
}

// "<nelvar.{cls} {semiring} value_size=2 leaves=3 targets=['t', 'u']>".
template <class S>
std::string describe_circuit(const char* cls, const ReactiveCircuit<S>& rc) {
    std::vector<std::string> targets;
    for (const auto& [token, node] : rc.targets()) targets.push_back(token);
    return std::string("<nelvar.") + cls + " " + S::name + " value_size=" + std::to_string(rc.value_size) +
           " leaves=" + std::to_string(rc.leafs.size()) + " targets=" + quoted_list(targets) + ">";
}

// Describes the object behind `guarded` with `describe`; a poisoned one is
// still described, so that showing it (a logger, a debugger, a traceback)
// never raises.
template <class G, class F>
std::string describe_guarded(const char* cls, G& guarded, F&& describe) {
    try {
        return guarded.with_lock(std::forward<F>(describe));
    } catch (const InternalError&) {
        if (!guarded.poisoned()) throw;
    }
    return std::string("<nelvar.") + cls + " poisoned by an internal error: rebuild this object>";
}

}  // namespace nelvar::py

// Nelvar number texts: how messages show a number, the shortest text that
// reads back as the same double ("0.1", "1e+308", "nan", "-inf"), and
// fixed-point texts.  Neither follows the process's locale (a program that
// sets a comma-decimal locale still gets "0.75").
#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace nelvar {

inline std::string shortest_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// `decimals` digits after the point, rounded as printf's "%.*f" rounds in
// the C locale (the exact binary value, ties to even).  Finite values only.
inline std::string fixed_text(double value, int decimals) {
    char buffer[400];  // the largest double has 309 digits before the point
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace nelvar

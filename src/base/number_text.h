// Nelvar number texts: how messages show a number, the shortest text that
// reads back as the same double ("0.1", "1e+308", "nan", "-inf").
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

}  // namespace nelvar

#pragma once

// The fake module's call log read as lines, for the tests that check which calls a driver got.

#include "fake/fake_pkcs11.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

inline std::vector<std::string> call_log() {
    std::vector<std::string> lines;
    std::istringstream in(fake_call_log());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// How many logged calls start with `prefix`.
inline long count_calls(std::string_view prefix) {
    const auto lines = call_log();
    return std::count_if(lines.begin(), lines.end(),
                         [prefix](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace quorvel::test

#pragma once

// Running the Windows build of the tests under Wine: where Wine is known to behave unlike Windows,
// a test says so and skips that case there, and only there.

#include <optional>
#include <string>

namespace quorvel::test {

// Wine's version ("8.0", ...) when this process runs under Wine, found through ntdll's
// wine_get_version export; nothing on Windows itself and on every other system.
std::optional<std::string> wine_version();

}  // namespace quorvel::test

// Skips the current test under Wine with the reason given (a stream expression), naming Wine's
// version in the report; does nothing elsewhere.
#define QUORVEL_SKIP_UNDER_WINE(reason)                                   \
    do {                                                                  \
        if (const auto quorvel_wine_ = ::quorvel::test::wine_version()) { \
            GTEST_SKIP() << "Wine " << *quorvel_wine_ << ": " << reason;  \
        }                                                                 \
    } while (false)

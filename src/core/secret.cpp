#include "core/secret.hpp"

#include <string.h>

namespace quorvel {

void wipe(std::string& secret) noexcept {
    // explicit_bzero is not removed by the optimiser even though the bytes are never read again.
    if (!secret.empty()) {
        explicit_bzero(secret.data(), secret.size());
    }
    secret.clear();
}

}  // namespace quorvel

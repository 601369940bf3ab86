#pragma once

// Watching the tokens a driver module sees without a PIN: which tokens are present, in which
// slots, and the certificate objects on each (public objects, readable before any login).

#include "core/bytes.hpp"

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

namespace quorvel {

// A certificate object as a token shows it before a login.
struct ScannedCertificate {
    Bytes der;
    Bytes cka_id;  // empty when the token gives none
};

// One token present in a slot, with its certificate objects.
struct ScannedToken {
    CK_SLOT_ID slot = 0;
    std::string label;
    std::string serial;
    bool pin_pad = false;  // the PIN is typed on the reader's keypad
    std::vector<ScannedCertificate> certificates;
};

// Lists the tokens of one driver module, again at every scan. A token still in the slot where the
// last scan saw it (same label and serial) is not read again: reading objects from a smart card
// is slow, and the listing runs every second.
class TokenScanner {
public:
    explicit TokenScanner(std::string driver_path);

    // Loads the driver, reads what is present and releases the driver before returning, so that a
    // driver that sees new tokens only when it starts (SoftHSM) sees them at the next scan. Throws
    // the driver's failures (a module that cannot be loaded, a slot list refused); a token that
    // cannot be read is left out.
    std::vector<ScannedToken> scan();

    const std::string& driver_path() const noexcept { return driver_path_; }

private:
    std::string driver_path_;
    std::map<CK_SLOT_ID, ScannedToken> last_;
};

}  // namespace quorvel

#pragma once

// Token discovery: the tokens a driver module sees, in every slot that holds one, and the
// certificates on them that can sign.

#include "pkcs11/token_login.hpp"

#include <p11-kit/pkcs11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// A certificate found on a token, as offered to the user for choosing.
struct TokenCertificate {
    TokenCertificate() = default;
    // Where it was found may be left out, as a listing of one token once did.
    TokenCertificate(std::string id_hex, std::string cn, std::string until, bool expired,
                     CK_SLOT_ID in_slot = 0, std::string label = {})
        : cert_id_hex(std::move(id_hex)),
          subject_cn(std::move(cn)),
          valid_to(std::move(until)),
          is_expired(expired),
          slot(in_slot),
          token_label(std::move(label)) {}

    std::string cert_id_hex;  // CKA_ID in lower-case hex; empty when the token gives none
    std::string subject_cn;
    std::string valid_to;  // YYYY-MM-DD (UTC)
    bool is_expired = false;
    // Where it was found. Slot numbers last only while the token stays in: a signer finds the
    // certificate again by its CKA_ID.
    CK_SLOT_ID slot = 0;
    std::string token_label;

    // The same certificate as offered for choosing; where it was found is not compared, so that
    // a listing compares equal to the one made after the token moved to another reader.
    bool operator==(const TokenCertificate& other) const {
        return cert_id_hex == other.cert_id_hex && subject_cn == other.subject_cn &&
               valid_to == other.valid_to && is_expired == other.is_expired;
    }
};

// The certificates that can sign on the tokens present, in slot order, then token order
// (expired ones included). One token: logs in once with `pin` and keeps those that have a private
// key of the same CKA_ID. Several: logs in to none, so that no token spends a try on a PIN typed
// for another; lists each token's certificates that are not an authority's, passes over blank
// tokens and leaves out a token that cannot be read (pulled out meanwhile, PIN locked), throwing
// its failure only when no token could be read. TokenNotFoundError when no slot holds a token.
// Releases everything before returning, on every path.
std::vector<TokenCertificate> discover_certificates(const std::string& driver_path,
                                                    std::string_view pin,
                                                    const TokenPrompts& prompts = {});

// Whether a token present is in a reader with its own keypad, where the PIN is typed instead of
// in the window. False when that cannot be told (no token, driver failure).
bool token_has_pin_pad(const std::string& driver_path);

// The labels of the tokens present, in slot order; "slot {id}" for a token whose information
// cannot be read. Needs no PIN.
std::vector<std::string> list_tokens(const std::string& driver_path);

}  // namespace quorvel

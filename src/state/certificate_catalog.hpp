#pragma once

// The certificates the user holds, as the service and the window see them: public data for
// listing and choosing, and the way to open one for a signature with its password or PIN.

#include "core/config.hpp"
#include "core/secret.hpp"
#include "crypto/certificate.hpp"
#include "crypto/icp_brasil.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class Signer;

// What a certificate needs before it can sign.
enum class CertificateAccess {
    open,            // it can sign now (its secret is held, or it needs none)
    needs_password,  // a PKCS#12 file whose password is not held
    needs_pin,       // a token not logged in
    pin_pad,         // a token whose PIN is typed on the reader's keypad
    changed,         // a PKCS#12 file changed on disk since its certificate was read ("alterado")
};

// One certificate of the set: public data only, read once.
struct CertificateEntry {
    std::string id;  // SHA-256 of the certificate's DER, lower-case hex
    CertificateKind source = CertificateKind::pkcs12_file;
    bool is_default = false;  // the configured certificate ([cert])
    CertificateInfo info;
    IcpBrasilIdentity identity;
    std::shared_ptr<const Bytes> der;  // the certificate itself
    // Where it is: the file's path, or the token's label.
    std::string location;
    CertificateAccess access = CertificateAccess::needs_password;
};

// The outcome of giving a certificate its password or PIN.
struct UnlockResult {
    bool ok = false;
    // Why it failed, in words for the user (with the tries left, for a token); empty on success.
    std::string message;
};

// The user's set of certificates. Every member may be called from any thread.
class CertificateCatalog {
public:
    virtual ~CertificateCatalog() = default;

    // Every certificate now in the set: the default first, then the files in the order they
    // were added, then the tokens' in slot order. Expired and changed ones included.
    virtual std::vector<CertificateEntry> entries() const = 0;
    // The certificate of this id, if it is in the set now.
    virtual std::optional<CertificateEntry> find(std::string_view id) const = 0;

    // Opens the certificate `id` with `secret` (for a PIN-pad reader the secret is ignored and the
    // PIN is typed there) and keeps it open for its next signature, or, with `remember`, for the
    // rest of the run. A wrong secret gives ok = false with the reason; nothing is kept then.
    virtual UnlockResult unlock(std::string_view id, const SharedSecret& secret, bool remember) = 0;

    // The open signer of `id`. Throws a SignerError: SignatureDeclinedError with
    // messages::certificate_changed when the id is no longer in the set, CertificateExpiredError
    // for an expired one, CertificateNotConfiguredError when it was not unlocked.
    virtual std::shared_ptr<Signer> signer_for(std::string_view id) = 0;

    // After a signature with `id` was made or failed: a secret not remembered is wiped, and the
    // signer it opened is closed (for a token, logged out).
    virtual void release_after_signature(std::string_view id) = 0;

    // ---- What the window changes ----

    // Adds the PKCS#12 file at `path` to the set, reading its certificate with `password` (not
    // kept), caches its public part and saves the list. Throws the SignerError family (a wrong
    // password, a file that cannot be read). A file whose certificate is already in the set is
    // not added twice: the entry already there is returned.
    virtual CertificateEntry add_file(const std::string& path, const SharedSecret& password) = 0;
    // Takes the file of entry `id` out of the set and the saved list (tokens' certificates and
    // the default cannot be removed: false).
    virtual bool remove_file(std::string_view id) = 0;
    // Makes entry `id` the configured certificate ([cert]) and saves the settings; false when
    // it is not in the set.
    virtual bool make_default(std::string_view id) = 0;
    // Grows by one at every change of the set (a token put in or pulled out, a file added,
    // removed or changed on disk, another default, a certificate opened or closed), so that a
    // view can tell cheaply when to read the entries again.
    virtual std::uint64_t generation() const = 0;
};

}  // namespace quorvel

#pragma once

#include "core/bytes.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// Owning handles for OpenSSL objects, each freed with its own function.
template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// A new reference to the same certificate.
X509Ptr share(X509* cert);

// Drains OpenSSL's thread error queue into one text ("context: reason; reason").
std::string openssl_error_text(const std::string& context);

// One entry of OpenSSL's thread error queue.
struct OpenSslError {
    unsigned long code = 0;
    // The error string followed by the details OpenSSL attached to it, when there are any
    // (the algorithm a fetch could not find, the file a module failed to load from).
    std::string text;
};

// Drains OpenSSL's thread error queue, oldest entry first.
std::vector<OpenSslError> take_openssl_errors();

// The entries' texts joined by "; ".
std::string join_openssl_errors(const std::vector<OpenSslError>& errors);

// What load_openssl_providers found.
struct OpenSslProviders {
    bool legacy = false;
    std::string legacy_failure;  // why the legacy provider is missing, when it is
};

// Loads OpenSSL's "default" and "legacy" providers into the default library context, once per
// process (later calls, from any thread, return the first call's result). OpenSSL 3.0's
// PKCS12_parse takes no library context, so whatever a PKCS#12 file needs must be there: the
// legacy provider decrypts the RC2-encrypted certificates that older tools still write. Its
// absence is logged as a WARNING; such files are then refused.
const OpenSslProviders& load_openssl_providers();

// SHA-256 of the bytes (32 bytes).
Bytes sha256(ByteView data);

// SHA-256 of bytes that come in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    void update(ByteView data);
    // The digest of everything given since construction (32 bytes); ends the stream.
    Bytes finish();

private:
    std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>> ctx_;
};

// Parses one DER certificate; throws std::runtime_error when it is not one.
X509Ptr parse_der_certificate(ByteView der);

}  // namespace quorvel

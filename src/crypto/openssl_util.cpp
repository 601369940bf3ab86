#include "crypto/openssl_util.hpp"

#include "core/logging.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <stdexcept>

namespace quorvel {

X509Ptr share(X509* cert) {
    if (cert != nullptr) {
        X509_up_ref(cert);
    }
    return X509Ptr(cert);
}

std::string openssl_error_text(const std::string& context) {
    std::string text = context;
    bool first = true;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += first ? ": " : "; ";
        text += buffer;
        first = false;
    }
    return text;
}

std::vector<OpenSslError> take_openssl_errors() {
    std::vector<OpenSslError> errors;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        OpenSslError error{code, buffer};
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            error.text += " (";
            error.text += data;
            error.text += ")";
        }
        errors.push_back(std::move(error));
    }
    return errors;
}

std::string join_openssl_errors(const std::vector<OpenSslError>& errors) {
    std::string text;
    for (const OpenSslError& error : errors) {
        if (!text.empty()) {
            text += "; ";
        }
        text += error.text;
    }
    return text;
}

namespace {

// The providers this process loaded, held until its static objects are destroyed at exit. That
// comes before OpenSSL's own clean-up (registered earlier, so run later), which frees only the
// providers nobody holds any more.
class LoadedProviders {
public:
    LoadedProviders() {
        const auto log = logging::get("quorvel.crypto.openssl");
        ERR_clear_error();
        // Loading any provider by name stops OpenSSL from loading the default one by itself, so
        // it is named too.
        default_ = OSSL_PROVIDER_load(nullptr, "default");
        if (default_ == nullptr) {
            log->error("openssl.default_provider_unavailable reason={}",
                       join_openssl_errors(take_openssl_errors()));
        }
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        if (legacy_ != nullptr) {
            found_.legacy = true;
        } else {
            found_.legacy_failure = join_openssl_errors(take_openssl_errors());
            log->warn(
                "openssl.legacy_provider_unavailable reason={} (PKCS#12 files with "
                "RC2-encrypted contents, as older tools write them, will be refused)",
                found_.legacy_failure);
        }
    }
    ~LoadedProviders() {
        for (OSSL_PROVIDER* provider : {legacy_, default_}) {
            if (provider != nullptr) {
                OSSL_PROVIDER_unload(provider);
            }
        }
    }
    LoadedProviders(const LoadedProviders&) = delete;
    LoadedProviders& operator=(const LoadedProviders&) = delete;

    const OpenSslProviders& found() const { return found_; }

private:
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OpenSslProviders found_;
};

}  // namespace

const OpenSslProviders& load_openssl_providers() {
    static const LoadedProviders providers;
    return providers.found();
}

Bytes sha256(ByteView data) {
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error(openssl_error_text("SHA-256 failed"));
    }
    return digest;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error(openssl_error_text("SHA-256 failed"));
    }
}

void Sha256Stream::update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        throw std::runtime_error(openssl_error_text("SHA-256 failed"));
    }
}

Bytes Sha256Stream::finish() {
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) {
        throw std::runtime_error(openssl_error_text("SHA-256 failed"));
    }
    return digest;
}

X509Ptr parse_der_certificate(ByteView der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        throw std::runtime_error(openssl_error_text("not a DER certificate"));
    }
    if (p != der.data() + der.size()) {
        throw std::runtime_error("not a DER certificate: trailing bytes after the certificate");
    }
    return cert;
}

}  // namespace quorvel

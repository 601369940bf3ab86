#include "crypto_test_helpers.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "support/platform.hpp"
#include "support/shell.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace quorvel::test {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;

#if !defined(_WIN32)
std::string quoted(const std::filesystem::path& path) {
    return shell_quote(path.string());
}
#endif

}  // namespace

Verification verify_with_openssl(ByteView envelope, const X509* root,
                                 const VerifyOptions& options) {
    Verification result;
    ERR_clear_error();
    BioPtr in(BIO_new_mem_buf(envelope.data(), static_cast<int>(envelope.size())));
    std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>> cms(
        d2i_CMS_bio(in.get(), nullptr));
    if (!cms) {
        result.detail = openssl_error_text("d2i_CMS_bio");
        return result;
    }
    // CMS_verify builds the chain only from the envelope and the store, so extra certificates
    // go into the store.
    StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), const_cast<X509*>(root));
    for (const X509* cert : options.extra_certs) {
        X509_STORE_add_cert(store.get(), const_cast<X509*>(cert));
    }
    BioPtr content;
    if (options.detached_content) {
        content.reset(BIO_new_mem_buf(options.detached_content->data(),
                                      static_cast<int>(options.detached_content->size())));
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    result.ok =
        CMS_verify(cms.get(), nullptr, store.get(), content.get(), out.get(), CMS_BINARY) == 1;
    result.detail = openssl_error_text("CMS_verify");
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    result.content.assign(data, data + len);
    return result;
}

#if defined(_WIN32)
// certtool does not run on Windows. The envelope, its trust anchors and any detached content go
// into a folder of their own under QUORVEL_ENVELOPE_EXPORT_DIR, named with the test and with what
// OpenSSL in this process concluded ("valid" or "invalid"); tests/windows/verify-envelopes.sh
// then runs certtool --p7-verify and openssl cms -verify on the build machine and fails when
// either disagrees. The answer given here is OpenSSL's, so that the test's own expectation is
// checked at once too.
Verification verify_with_gnutls(ByteView envelope, const X509* root, const VerifyOptions& options) {
    Verification result = verify_with_openssl(envelope, root, options);
    const std::optional<std::string> export_dir = environment("QUORVEL_ENVELOPE_EXPORT_DIR");
    if (!export_dir || export_dir->empty()) {
        result.detail =
            "certtool not run (QUORVEL_ENVELOPE_EXPORT_DIR unset); OpenSSL: " + result.detail;
        return result;
    }
    static std::atomic<int> counter{0};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                       : std::string("outside-a-test");
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            c = '_';
        }
    }
    const std::filesystem::path dir =
        files::path_from_utf8(*export_dir) /
        (name + "." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(counter.fetch_add(1)) + (result.ok ? ".valid" : ".invalid"));
    std::filesystem::create_directories(dir);
    write_file(dir / "envelope.p7s", envelope);
    std::vector<const X509*> trusted{root};
    trusted.insert(trusted.end(), options.extra_certs.begin(), options.extra_certs.end());
    write_certs_pem(dir / "trusted.pem", trusted);
    if (options.detached_content) {
        write_file(dir / "content.bin", *options.detached_content);
    }
    result.detail = "handed to certtool on the build machine in " + files::utf8(dir) +
                    "; OpenSSL: " + result.detail;
    return result;
}
#else
Verification verify_with_gnutls(ByteView envelope, const X509* root, const VerifyOptions& options) {
    TempDir dir;
    write_file(dir / "envelope.p7s", envelope);
    std::vector<const X509*> trusted{root};
    trusted.insert(trusted.end(), options.extra_certs.begin(), options.extra_certs.end());
    write_certs_pem(dir / "trusted.pem", trusted);
    std::string command = "certtool --p7-verify --inder --infile " + quoted(dir / "envelope.p7s") +
                          " --load-ca-certificate " + quoted(dir / "trusted.pem");
    if (options.detached_content) {
        write_file(dir / "content.bin", *options.detached_content);
        command += " --load-data " + quoted(dir / "content.bin");
    }
    const CommandOutput run = run_shell(command);
    Verification result;
    result.detail = "exit " + std::to_string(run.status) + ": " + run.output;
    result.ok = run.status == 0 && run.output.find("Signature status: ok") != std::string::npos &&
                run.output.find("verification failed") == std::string::npos;
    return result;
}
#endif

EnvelopeView parse_envelope(ByteView envelope) {
    EnvelopeView view;
    BioPtr in(BIO_new_mem_buf(envelope.data(), static_cast<int>(envelope.size())));
    view.cms.reset(d2i_CMS_bio(in.get(), nullptr));
    if (!view.cms) {
        throw std::runtime_error(openssl_error_text("envelope is not CMS"));
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(view.cms.get());
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) {
        throw std::runtime_error("envelope does not have exactly one SignerInfo");
    }
    view.signer_info = sk_CMS_SignerInfo_value(infos, 0);
    return view;
}

Bytes signed_attribute_value(const EnvelopeView& view, const std::string& oid) {
    std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT_free>> object(
        OBJ_txt2obj(oid.c_str(), 1));
    const int index = CMS_signed_get_attr_by_OBJ(view.signer_info, object.get(), -1);
    if (index < 0) {
        ADD_FAILURE() << "no signed attribute " << oid;
        return {};
    }
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(view.signer_info, index);
    EXPECT_EQ(X509_ATTRIBUTE_count(attribute), 1) << oid;
    EXPECT_EQ(CMS_signed_get_attr_by_OBJ(view.signer_info, object.get(), index), -1)
        << "attribute " << oid << " appears twice";
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_TYPE(value, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Bytes reencoded_signed_attributes(const EnvelopeView& view) {
    std::vector<Bytes> members;
    for (int i = 0; i < CMS_signed_get_attr_count(view.signer_info); ++i) {
        unsigned char* der = nullptr;
        const int len = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(view.signer_info, i), &der);
        members.emplace_back(der, der + len);
        OPENSSL_free(der);
    }
    std::sort(members.begin(), members.end());
    Bytes content;
    for (const Bytes& member : members) {
        content.insert(content.end(), member.begin(), member.end());
    }
    Bytes out{0x31};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bool contains(ByteView haystack, ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

Bytes hex_bytes(std::string_view hex) {
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        }
    }
    return from_hex(digits).value();
}

}  // namespace quorvel::test

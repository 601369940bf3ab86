// The HTTP side of the error family: the status each code is answered with, and the JSON
// envelope.

#include "server/error_answer.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <functional>
#include <memory>

using namespace quorvel;
using namespace std::chrono;

namespace {

// Pins how signer errors turn into HTTP answers. A table pairs a factory for each listed error
// with its expected status, and one test walks it, building each error afresh and passing it to
// http_status through a base reference. Two further tests cover a thrown error caught as the base,
// and the exact JSON that error_to_dict builds.
struct StatusCase {
    const char* label;
    // Returning a base pointer keeps the derived object whole; a SignerError held by value would
    // slice it and lose its type.
    std::function<std::unique_ptr<SignerError>()> make;
    int status;
};

const StatusCase kStatuses[] = {
    {"base", [] { return std::make_unique<SignerError>(); }, 500},
    {"not_configured", [] { return std::make_unique<CertificateNotConfiguredError>(); }, 503},
    {"driver_not_found", [] { return std::make_unique<Pkcs11DriverNotFoundError>(); }, 422},
    {"token_not_found", [] { return std::make_unique<TokenNotFoundError>(); }, 422},
    {"pin_incorrect", [] { return std::make_unique<TokenPinIncorrectError>(); }, 422},
    {"locked", [] { return std::make_unique<TokenLockedError>(); }, 422},
    {"cert_invalid", [] { return std::make_unique<CertificateInvalidError>(); }, 422},
    {"sign_failed", [] { return std::make_unique<SignFailedError>(); }, 500},
    {"invalid_document", [] { return std::make_unique<InvalidDocumentError>(); }, 422},
    {"invalid_request", [] { return std::make_unique<InvalidRequestError>(); }, 422},
    {"declined", [] { return std::make_unique<SignatureDeclinedError>(); }, 403},
    {"declined with a reason",
     [] {
         // A caller-supplied message must leave the status at 403, same as the default one above.
         return std::make_unique<SignatureDeclinedError>(
             "O certificado mudou; repita a assinatura.");
     },
     403},
    {"pending", [] { return std::make_unique<SignaturePendingError>(); }, 429},
    {"expired",
     [] {
         // Adds up to 2024-03-05 23:59:59 at seconds precision.
         return std::make_unique<CertificateExpiredError>(sys_days{year{2024} / March / 5} +
                                                          hours{23} + minutes{59} + seconds{59});
     },
     422},
    {"not_found", [] { return std::make_unique<CertificateNotFoundError>(); }, 422},
};

TEST(ErrorAnswer, EachClassIsAnsweredWithItsStatus) {
    for (const auto& c : kStatuses) {
        // Names the failing row, since every row shares the one assertion below.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(http_status(*c.make()), c.status);
    }
}

TEST(ErrorAnswer, FamilyCaughtAsTheBaseKeepsItsStatus) {
    try {
        throw TokenLockedError();
    } catch (const SignerError& e) {
        EXPECT_EQ(http_status(e), 422);
    }
}

TEST(ErrorAnswer, ErrorToDictHasThreeMembersInOrder) {
    const auto body = error_to_dict(SignatureDeclinedError(), "abc-123");
    // Comparing serialized text checks member order too, which a comparison of objects would not.
    EXPECT_EQ(
        boost::json::serialize(body),
        R"({"error":"SIGNATURE_DECLINED","message":"Assinatura recusada ou não confirmada pelo utilizador.","request_id":"abc-123"})");
    // An empty request id still yields the member, as an empty string, so the size stays 3.
    const auto empty = error_to_dict(InvalidDocumentError(), "");
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty.at("request_id").as_string(), "");
}

}  // namespace

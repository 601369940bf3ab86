/*
 * Turns a failure of the error family into its HTTP status, by a linear search of a constant
 * table, and into the JSON body a page receives. SIGNATURE_PENDING gives 429, for example, and a
 * code without a row falls back to 500.
 */
#include "server/error_answer.hpp"

#include <string_view>

namespace quorvel {
namespace {

struct StatusOfCode {
    std::string_view code;
    int status;
};

// The status of each code of the error family (the API description's lint reads this table).
constexpr StatusOfCode STATUS_OF_CODE[] = {
    {"INTERNAL_ERROR", 500},      {"CERTIFICATE_NOT_CONFIGURED", 503},
    {"INVALID_DOCUMENT", 422},    {"SIGNATURE_DECLINED", 403},
    {"SIGNATURE_PENDING", 429},   {"PKCS11_DRIVER_NOT_FOUND", 422},
    {"TOKEN_NOT_FOUND", 422},     {"TOKEN_PIN_INCORRECT", 422},
    {"TOKEN_LOCKED", 422},        {"CERTIFICATE_INVALID", 422},
    {"SIGN_FAILED", 500},         {"INVALID_REQUEST", 422},
    {"CERTIFICATE_EXPIRED", 422}, {"CERTIFICATE_NOT_FOUND", 422},
    {"DOCUMENT_LOCKED", 422},
};

}  // namespace

int http_status(const SignerError& error) {
    for (const StatusOfCode& row : STATUS_OF_CODE) {
        if (row.code == error.error_code()) {
            return row.status;
        }
    }
    return 500;
}

// A boost::json::object keeps insertion order, so the order of these assignments is the order in
// the answer.
boost::json::object error_to_dict(const SignerError& exc, const std::string& request_id) {
    boost::json::object body;
    body["error"] = exc.error_code();
    body["message"] = exc.user_message();
    body["request_id"] = request_id;
    return body;
}

}  // namespace quorvel

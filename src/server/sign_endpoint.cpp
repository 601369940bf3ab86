// POST /sign: the body rules, the user's confirmation, the signature and the statistics.

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "server/base64.hpp"
#include "server/handler.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace quorvel {
namespace {

namespace bj = boost::json;

const std::shared_ptr<spdlog::logger>& handler_log() {
    static const auto logger = logging::get("quorvel.server.handler");
    return logger;
}

const char* kind_name(bj::kind kind) {
    switch (kind) {
        case bj::kind::null:
            return "null";
        case bj::kind::bool_:
            return "boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_:
            return "number";
        case bj::kind::string:
            return "string";
        case bj::kind::array:
            return "array";
        case bj::kind::object:
            return "object";
    }
    return "value";
}

// A failure outside the error family: the answer is the plain 500.
struct MalformedBody : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string b64(ByteView bytes) {
    return base64::encode(bytes);
}

bj::object internal_error(const std::string& request_id) {
    bj::object body;
    body["error"] = "INTERNAL_ERROR";
    body["message"] = "Erro interno.";
    body["request_id"] = request_id;
    return body;
}

}  // namespace

SignRequestBody SignerHandler::_read_json_body() {
    const auto length = http::parse_whole_number(header("Content-Length").value_or("0"));
    if (!length) {
        throw InvalidRequestError("Content-Length inválido.");
    }
    if (*length <= 0) {
        throw InvalidDocumentError();
    }
    if (*length > MAX_BODY_BYTES) {
        throw InvalidRequestError("Corpo da requisição excede o limite de 50 MB.");
    }
    // The body is checked and read piece by piece as it arrives, so the work overlaps the
    // transfer and the text itself is never held whole. Every byte announced is still read (and
    // checked as UTF-8, whose fault wins over a JSON one) even after the JSON has broken.
    const auto size = static_cast<std::size_t>(*length);
    constexpr std::size_t PIECE = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(std::min(size, PIECE));
    Utf8Stream utf8;
    SignBodyReader reader(size);
    for (std::size_t received = 0; received < size;) {
        const std::size_t n = rfile().read_some(buffer.get(), std::min(size - received, PIECE));
        if (n == 0) {
            break;  // cut short: what came is read as the whole body
        }
        received += n;
        const std::string_view piece(buffer.get(), n);
        if (utf8.feed(piece)) {
            reader.feed(piece);
        }
    }
    if (!utf8.finish()) {
        throw MalformedBody("the request body is not valid UTF-8");
    }
    std::optional<SignRequestBody> body = reader.finish();
    if (!body) {
        throw InvalidRequestError("Body não é JSON válido.");
    }
    return std::move(*body);
}

Bytes SignerHandler::_validate_sign_request(SignRequestBody& body) {
    if (body.kind != bj::kind::object) {
        throw MalformedBody(
            fmt::format("the request body is a JSON {}, not an object", kind_name(body.kind)));
    }
    if (!body.document_valid) {
        throw InvalidDocumentError();
    }
    return std::move(body.document);
}

void SignerHandler::_handle_sign() {
    const std::string request_id = boost::uuids::to_string(boost::uuids::random_generator()());
    // The body's "document_name" for a failure record; stays empty until the body has been parsed.
    std::optional<std::string> body_name;

    int status = 200;
    bj::object answer;
    Bytes envelope;
    try {
        SignRequestBody body = _read_json_body();
        if (body.kind == bj::kind::object && body.document_name) {
            body_name = _sanitize_for_log(document_name_text(*body.document_name));
        }
        Bytes document = _validate_sign_request(body);
        const std::string display_name = body_name.value_or("documento");

        handler_log()->info("sign.request request_id={} document={} doc_bytes={}", request_id,
                            display_name, document.size());

        const std::shared_ptr<Signer> loader = config().get_loader();
        if (!loader) {
            throw CertificateNotConfiguredError();
        }
        if (!config().confirm_signature(display_name)) {
            handler_log()->info("sign.declined request_id={}", request_id);
            throw SignatureDeclinedError();
        }

        auto [signed_bytes, signing_instant] =
            sign_bytes_cades_attached(document, loader, std::move(body.document_sha256));
        Bytes().swap(document);  // the envelope holds its own copy; free this one before answering
        envelope = std::move(signed_bytes);

        const X509* cert = loader->certificate();
        if (!cert) {
            throw CertificateNotConfiguredError();
        }
        const std::string cert_b64 = b64(cert_to_der(cert));
        bj::array chain;
        for (const X509Ptr& extra : loader->chain()) {
            chain.emplace_back(b64(cert_to_der(extra.get())));
        }

        config().stats.record_sign(display_name, stats_utc_text(signing_instant), true);

        const CertificateInfo info = describe_certificate(cert);
        const std::string algorithm = api_signature_algorithm_name(X509_get0_pubkey(cert));
        handler_log()->info("sign.success document={} signer={} request_id={}", display_name,
                            info.subject_cn, request_id);

        answer["signed_bytes"] = "";  // placeholder: the text is encoded into the response itself
        answer["signer_certificate"] = cert_b64;
        answer["signing_time"] = iso_utc_text(signing_instant);
        answer["certificate_chain"] = std::move(chain);
        answer["digest_algorithm"] = "SHA-256";
        answer["signature_algorithm"] = algorithm;
        answer["signer_name"] = info.subject_cn;
    } catch (const SignerError& e) {
        handler_log()->warn("sign.error code={} request_id={}", e.error_code(), request_id);
        config().stats.record_sign(body_name.value_or("\u2014"),
                                   stats_local_text(std::chrono::system_clock::now()), false);
        status = e.http_status();
        answer = error_to_dict(e, request_id);
        Bytes().swap(envelope);
    } catch (...) {
        handler_log()->error(
            logging::with_trace(fmt::format("sign.unexpected_error request_id={}", request_id),
                                std::current_exception()));
        status = 500;
        answer = internal_error(request_id);
        Bytes().swap(envelope);
    }

    if (status == 200) {
        const Base64Member large{"signed_bytes", envelope};
        _send_json(status, answer, &large);
    } else {
        _send_json(status, answer);
    }
}

}  // namespace quorvel

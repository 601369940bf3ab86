/*
 * Takes one signature request from its HTTP head to its JSON answer, as a sequence of steps that
 * leave their results in the members of one SignExchange. start() creates the reader that feed()
 * fills, finish_body() turns the body into a question, answered() settles which certificate may
 * sign, and sign() produces the bytes that answer() hands out. A step that returns false or
 * nullptr has already left the refusal in status_ and answer_, so sign() must not follow it.
 * Exceptions caught in these steps go to fail(), which builds that refusal.
 */
#include "server/sign_exchange.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"
#include "server/base64.hpp"
#include "server/certificate_entries.hpp"
#include "server/error_answer.hpp"
#include "server/logs.hpp"
#include "signing/history_record.hpp"
#include "signing/pdf_signing.hpp"
#include "state/agent_state.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <stdexcept>

namespace quorvel {
namespace {

namespace bj = boost::json;

// The three numeric kinds share one name because JSON itself has a single number type. The switch
// has no default, so the final return serves only a value outside the enumeration.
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

constexpr const char* CERTIFICATE_ID_INVALID =
    "O campo certificate_id deve ser o identificador de um certificado: um texto de 64 dígitos "
    "hexadecimais minúsculos (o SHA-256 do certificado).";

// Most characters a reason, a location or a field name may have once cleaned.
constexpr std::size_t PDF_TEXT_CHARS = 200;

// A text member's cleaned text ("" when absent), or the refusal of its shape or length.
std::string pdf_text(const TextMember& member) {
    // Each state but valid leaves the function here, so the text below is read only from a member
    // that really held a string.
    switch (member.state) {
        case MemberState::absent:
            return {};
        case MemberState::invalid:
            throw InvalidRequestError(std::string(messages::pdf_text_not_string));
        case MemberState::too_long:
            throw InvalidRequestError(std::string(messages::pdf_text_too_long));
        case MemberState::valid:
            break;
    }
    std::string cleaned = clean_text(member.text);
    // The limit is applied after cleaning, so what cleaning removes does not count, and in
    // characters, not bytes: 200 letters "ã" take 400 bytes in UTF-8 and still pass.
    if (utf8_length(cleaned) > PDF_TEXT_CHARS) {
        throw InvalidRequestError(std::string(messages::pdf_text_too_long));
    }
    return cleaned;
}

// The body of a 500. It tells the client nothing of the cause; the request_id is what ties it to
// the log entry written by fail().
bj::object internal_error(const std::string& request_id) {
    bj::object body;
    body["error"] = "INTERNAL_ERROR";
    body["message"] = "Erro interno.";
    body["request_id"] = request_id;
    return body;
}

}  // namespace

// One generator per thread, seeded once.
std::string new_request_id() {
    // A generator object must not be used by two threads at once; one per thread needs no lock,
    // and static duration avoids seeding again for each request.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// Only stores its arguments. config and head are kept as references, so both must stay alive as
// long as the exchange, and the request identifier stays empty until start().
SignExchange::SignExchange(AgentState& config, const http::RequestHead& head,
                           std::chrono::steady_clock::time_point answer_deadline)
    : config_(config), head_(head), answer_deadline_(answer_deadline) {}

SignExchange::~SignExchange() = default;

bool SignExchange::start() {
    // The identifier comes before any check, because every refusal below carries it in its log
    // line and its answer.
    request_id_ = new_request_id();
    try {
        // A missing Content-Length is read as "0" and so ends as a missing document below, while a
        // value that does not parse as a whole number is refused as an invalid request.
        const auto length = http::parse_whole_number(head_.header("Content-Length").value_or("0"));
        if (!length) {
            throw InvalidRequestError("Content-Length inválido.");
        }
        if (*length <= 0) {
            throw InvalidDocumentError();
        }
        // Exactly 52428800 bytes (50 * 1024 * 1024) still pass; one byte more is refused before
        // any of the body is read. The cast below relies on both bounds: the value is positive and
        // small enough for size_t.
        if (*length > MAX_BODY_BYTES) {
            throw InvalidRequestError("Corpo da requisição excede o limite de 50 MB.");
        }
        body_length_ = static_cast<std::size_t>(*length);
        // A place in line is taken before the body is read, so that a full line costs the client
        // nothing more than its head. The document is at most three quarters of the body.
        const std::string origin(head_.header("Origin").value_or(""));
        // The document's size is not known yet, so an estimate is announced: a body of 1000 bytes
        // counts as 1000 / 4 * 3 = 750. finish_body() reports the real size through hold_bytes()
        // once the document is decoded.
        place_ = config_.confirmations.admit(origin, body_length_ / 4 * 3);
        if (!place_) {
            const SignaturePendingError error;
            handler_log()->warn("sign.error code={} request_id={}", error.error_code(),
                                request_id_);
            // Not a signature attempt: the statistics are left alone.
            decided_ = true;
            status_ = http_status(error);
            answer_ = error_to_dict(error, request_id_);
            return false;
        }
        // feed() and finish_body() use this reader without a null check, so they may be called
        // only after start() has returned true.
        reader_ = std::make_unique<SignBodyReader>(body_length_);
        return true;
    } catch (...) {
        fail(std::current_exception());
        return false;
    }
}

// The UTF-8 check runs first and the JSON reader gets a piece only if that check accepts it. Must
// not be called after finish_body(), which gives the reader up.
void SignExchange::feed(std::string_view piece) {
    // Every byte announced is read and checked as UTF-8 (whose fault wins over a JSON one) even
    // after the JSON has broken.
    if (utf8_.feed(piece)) {
        reader_->feed(piece);
    }
}

std::shared_ptr<PendingConfirmation> SignExchange::finish_body() {
    try {
        // A character cut off at the very end of the body shows only here, since each piece may
        // legitimately stop in the middle of one. This comes before the JSON result is looked at,
        // so the encoding fault decides the answer.
        if (!utf8_.finish()) {
            throw MalformedBody("the request body is not valid UTF-8");
        }
        std::optional<SignRequestBody> body = reader_->finish();
        reader_.reset();
        if (!body) {
            throw InvalidRequestError("Body não é JSON válido.");
        }
        // Kept before the checks that follow, so that a refusal by any of them is counted in the
        // statistics under the document's name. An earlier failure finds no name and uses
        // NONE_TEXT.
        if (body->kind == bj::kind::object && body->document_name) {
            body_name_ = sanitize_for_log(*body->document_name);
        }
        // A body such as [1, 2] is well-formed JSON and gets past the check above, but ends here
        // with "a JSON array, not an object". As a MalformedBody it is answered with the plain
        // 500, unlike broken JSON, which is an invalid request.
        if (body->kind != bj::kind::object) {
            throw MalformedBody(
                fmt::format("the request body is a JSON {}, not an object", kind_name(body->kind)));
        }
        if (!body->document_valid) {
            throw InvalidDocumentError();
        }
        if (body->certificate_id_member == CertificateIdMember::invalid) {
            throw InvalidRequestError(CERTIFICATE_ID_INVALID);
        }
        read_format_members(*body);
        // From here the document is immutable and shared: the question and, later, the answer's
        // pieces hold this same buffer, so no step needs a copy of it.
        document_ = std::make_shared<const Bytes>(std::move(body->document));
        document_sha256_ = std::move(body->document_sha256);
        place_->hold_bytes(document_->size());
        display_name_ = body_name_.value_or("documento");
        asked_id_ = std::move(body->certificate_id);

        // The format appears in the log only when the request named one; a request without it
        // leaves the line as it would be with no format member at all.
        const std::string format_text =
            format_sent_ ? fmt::format(" format={}", format_name(format_)) : std::string();
        if (asked_id_.empty()) {
            handler_log()->info("sign.request request_id={} document={} doc_bytes={}{}",
                                request_id_, display_name_, document_->size(), format_text);
        } else {
            handler_log()->info(
                "sign.request request_id={} document={} doc_bytes={} certificate_id={}{}",
                request_id_, display_name_, document_->size(), asked_id_, format_text);
        }
        // The inspection and the options are kept as members because sign_pdf() works from the
        // same ones after the approval; the document cannot change between the two.
        if (format_ == SignatureFormat::pades) {
            // A document the signature cannot go into is refused before anyone is asked.
            inspection_ = inspect_pdf(*document_);
            check_pdf_signature_options(*document_, inspection_, pdf_options_);
        }

        // Older presenters show the active signer, which stays in the request.
        signer_ = config_.active_signer();
        // Either source of certificates is enough. With a catalog, signer_ is only what the
        // question carries, and sign() replaces it with the chosen certificate's signer; without
        // one, signer_ itself signs.
        catalog_ = config_.certificate_catalog();
        if (!catalog_ && !signer_) {
            throw CertificateNotConfiguredError();
        }
        ConfirmationRequest request;
        request.request_id = request_id_;
        request.origin = std::string(head_.header("Origin").value_or(""));
        request.display_name = display_name_;
        request.document = document_;
        // Copied, not moved: the history entry below and the CAdES signature still need the hash.
        // It is empty when the reader supplied none.
        request.digest = document_sha256_.value_or(Bytes{});
        request.signer = signer_;
        request.format = format_;
        if (format_ == SignatureFormat::pades) {
            request.page_count = inspection_.page_count;
            request.reason = pdf_options_.reason;
            request.location = pdf_options_.location;
            request.visible_mark = pdf_options_.appearance.has_value();
        }
        // Runs before the history entry is begun, so a request refused for its certificate leaves
        // no entry behind.
        if (catalog_) {
            offer_certificates(request);
        }
        if (std::shared_ptr<SignatureHistory> history = config_.history()) {
            // The hash the reader supplied is reused when there is one; otherwise the document is
            // hashed here. That temporary lives until the end of this statement, which covers the
            // call that views it.
            HistoryEntry entry = history_entry_of(
                display_name_, document_->size(),
                document_sha256_ ? ByteView(*document_sha256_) : ByteView(sha256(*document_)),
                format_);
            entry.request_id = request_id_;
            entry.origin = request.origin;
            record_.begin(std::move(history), std::move(entry));
        }
        // The request is moved away here, so whatever is needed from it must be taken earlier, as
        // entry.origin is. pending_ keeps the question alive for answered(), which reads the
        // chosen certificate from it.
        pending_ = std::make_shared<PendingConfirmation>(std::move(request), answer_deadline_);
        return pending_;
    } catch (...) {
        fail(std::current_exception());
        return nullptr;
    }
}

bool SignExchange::answered(ConfirmationOutcome outcome) {
    // The outcome is noted before anything can fail, so the record knows how the question ended
    // before fail() adds an error code.
    record_.settled(outcome);
    try {
        switch (outcome) {
            case ConfirmationOutcome::approved:
                break;
            // Abandonment takes the same path as a refusal, so that fail() frees the document and
            // records the end, but silent_ makes answer() return nothing.
            case ConfirmationOutcome::abandoned:
                handler_log()->info("sign.abandoned request_id={}", request_id_);
                silent_ = true;
                throw SignatureDeclinedError();
            case ConfirmationOutcome::declined:
            case ConfirmationOutcome::timed_out:
                handler_log()->info("sign.declined request_id={}", request_id_);
                throw SignatureDeclinedError();
        }
        if (catalog_) {
            // A presenter that knows no choice approves the certificate it was shown first.
            chosen_id_ = pending_->chosen_certificate();
            if (chosen_id_.empty()) {
                chosen_id_ = preselected_id_;
            }
            // The choice comes from the presenter, so it is accepted only if it is one of the
            // identifiers offered. If A and B were offered, C is refused and an empty choice
            // becomes the preselected one.
            if (std::find(offered_ids_.begin(), offered_ids_.end(), chosen_id_) ==
                offered_ids_.end()) {
                handler_log()->info("sign.certificate_changed request_id={} certificate_id={}",
                                    request_id_, sanitize_for_log(chosen_id_, 80));
                // Whatever was opened for it is closed again.
                try {
                    // A failure to release is only logged. Letting it out would replace the
                    // certificate_changed refusal below with an internal error.
                    catalog_->release_after_signature(chosen_id_);
                } catch (...) {
                    handler_log()->error(logging::with_trace(
                        fmt::format("sign.release_failed request_id={}", request_id_),
                        std::current_exception()));
                }
                throw SignatureDeclinedError(std::string(messages::certificate_changed));
            }
        } else if (config_.active_signer() != signer_) {
            // The user saw the certificate of the signer taken when the request arrived; another
            // one must not sign in its name.
            handler_log()->info("sign.certificate_changed request_id={}", request_id_);
            throw SignatureDeclinedError(std::string(messages::certificate_changed));
        }
        // Nobody else waits for this place once the user has answered.
        place_.reset();
        return true;
    } catch (...) {
        fail(std::current_exception());
        return false;
    }
}

// Fills format_, format_sent_ and pdf_options_, or throws at the first member that does not fit.
// The order of the checks decides which message the client gets when several members are wrong.
void SignExchange::read_format_members(SignRequestBody& body) {
    if (body.format.state == MemberState::invalid) {
        throw InvalidRequestError(std::string(messages::unknown_format));
    }
    format_sent_ = body.format.state == MemberState::valid;
    format_ = body.format.format;
    // Words signed in the person's name are never dropped: with another format they are refused.
    const bool pdf_members =
        body.reason.state != MemberState::absent || body.location.state != MemberState::absent ||
        body.field_name.state != MemberState::absent || body.certify.state != MemberState::absent ||
        body.appearance.state != MemberState::absent;
    // Any member that is present counts, even one of the wrong type or "certify": false. A numeric
    // reason sent with another format is therefore refused for the format, not for its type.
    if (pdf_members && format_ != SignatureFormat::pades) {
        throw InvalidRequestError(std::string(messages::pdf_members_need_pades));
    }
    pdf_options_.reason = pdf_text(body.reason);
    pdf_options_.location = pdf_text(body.location);
    pdf_options_.field_name = pdf_text(body.field_name);
    // Tested after cleaning, so a name made only of characters that cleaning removes is refused
    // too. An absent member also leaves field_name empty, which is why the state must be looked at
    // as well.
    if (body.field_name.state == MemberState::valid && pdf_options_.field_name.empty()) {
        // No field has an empty name; an empty text must not turn into a new field.
        throw InvalidRequestError(std::string(messages::pdf_field_not_found));
    }
    if (body.certify.state == MemberState::invalid) {
        throw InvalidRequestError(std::string(messages::pdf_certify_not_boolean));
    }
    if (body.certify.state == MemberState::valid) {
        pdf_options_.certify = body.certify.value;
    }
    if (body.appearance.state == MemberState::invalid) {
        throw InvalidRequestError(std::string(messages::pdf_appearance_invalid));
    }
    if (body.appearance.state == MemberState::valid) {
        if (body.field_name.state != MemberState::absent) {
            // An existing field keeps its own widget: a visible mark comes only with a new field.
            throw InvalidRequestError(std::string(messages::pdf_appearance_with_field));
        }
        pdf_options_.appearance = body.appearance.value;
    }
}

// Puts the choices into the question and keeps copies in the exchange. Those copies are needed
// because the request is moved into the PendingConfirmation, while answered() and the history
// still have to know what was offered.
void SignExchange::offer_certificates(ConfirmationRequest& request) {
    const auto now = std::chrono::system_clock::now();
    if (!asked_id_.empty()) {
        std::optional<CertificateEntry> entry = catalog_->find(asked_id_);
        if (!entry) {
            throw CertificateNotFoundError();
        }
        // An entry can count as expired without having a readable end date. There is then no date
        // to report, so the certificate is called invalid instead.
        if (entry_expired(*entry, now)) {
            const auto end = certificate_end(*entry);
            if (!end) {
                throw CertificateInvalidError();
            }
            throw CertificateExpiredError(*end);
        }
        request.choices.push_back(std::move(*entry));
        // A certificate named by the client leaves no choice: it is the only entry, the
        // preselected one, and marked as fixed.
        request.certificate_fixed = true;
        request.preselected_id = asked_id_;
    } else {
        request.choices = signing_choices(catalog_->entries(), now);
        // A catalog with entries but none fit to sign is answered like having no certificate,
        // since an empty question could not be approved.
        if (request.choices.empty()) {
            throw CertificateNotConfiguredError();
        }
        const auto default_entry =
            std::find_if(request.choices.begin(), request.choices.end(),
                         [](const CertificateEntry& entry) { return entry.is_default; });
        // With choices A, B and C and B marked as default, B is preselected; with none marked, it
        // is A. front() is valid because the empty list was refused above.
        request.preselected_id =
            default_entry != request.choices.end() ? default_entry->id : request.choices.front().id;
    }
    request.catalog = catalog_;
    preselected_id_ = request.preselected_id;
    for (const CertificateEntry& entry : request.choices) {
        offered_ids_.push_back(entry.id);
    }
    offered_ = request.choices;
}

// Obtains the signer for chosen_id_, which answered() has already matched against the offered
// certificates. Throws if there is no signer, if it has no certificate, or if its certificate is
// not the one approved.
std::shared_ptr<Signer> SignExchange::chosen_signer() {
    std::shared_ptr<Signer> signer;
    try {
        signer = catalog_->signer_for(chosen_id_);
    } catch (const SignatureDeclinedError&) {
        handler_log()->info("sign.certificate_changed request_id={} certificate_id={}", request_id_,
                            chosen_id_);
        throw;
    }
    const X509* cert = signer ? signer->certificate() : nullptr;
    if (!cert) {
        throw CertificateNotConfiguredError();
    }
    // The user approved this certificate: no other may sign in its name, whatever the set hands
    // over.
    if (to_hex(sha256(cert_to_der(cert))) != chosen_id_) {
        handler_log()->info("sign.certificate_changed request_id={} certificate_id={}", request_id_,
                            chosen_id_);
        throw SignatureDeclinedError(std::string(messages::certificate_changed));
    }
    return signer;
}

// Call only after answered() has returned true. It is noexcept because it ends every failure in
// fail(): the caller learns the result from answer(), not from an exception.
void SignExchange::sign() noexcept {
    // With the set, the chosen certificate is closed again after its signature, made or failed
    // (a secret the user did not ask to keep is wiped then).
    struct Release {
        SignExchange& exchange;
        ~Release() {
            if (!exchange.catalog_) {
                return;
            }
            // An exception leaving a destructor would end the process, so a failed release is
            // logged, and a failure of that logging is swallowed.
            try {
                exchange.catalog_->release_after_signature(exchange.chosen_id_);
            } catch (...) {
                try {
                    handler_log()->error(logging::with_trace(
                        fmt::format("sign.release_failed request_id={}", exchange.request_id_),
                        std::current_exception()));
                } catch (...) {
                }
            }
        }
    };
    try {
        // Declared before the signer is opened, so that a failure in chosen_signer() releases the
        // certificate too. On an exception it is destroyed before the catch block runs, so the
        // release comes before fail().
        const Release release{*this};
        if (catalog_) {
            signer_ = chosen_signer();
        }
        // This uses up document_ and sets envelope_. The instant it returns serves both the
        // statistics and the answer's signing_time, so the two agree.
        const SigningInstant signing_instant = sign_document();

        const X509* cert = signer_->certificate();
        if (!cert) {
            throw CertificateNotConfiguredError();
        }
        const std::string cert_b64 = base64::encode(cert_to_der(cert));
        bj::array chain;
        for (const X509Ptr& extra : signer_->chain()) {
            chain.emplace_back(base64::encode(cert_to_der(extra.get())));
        }

        // Counted only once the signature exists; a failure before this point is counted by fail()
        // instead.
        config_.stats.record_sign(display_name_, stats_local_text(signing_instant), true);

        const CertificateInfo info = describe_certificate(cert);
        const std::string algorithm = api_signature_algorithm_name(X509_get0_pubkey(cert));
        const std::string format_text =
            format_sent_ ? fmt::format(" format={}", format_name(format_)) : std::string();
        if (catalog_) {
            handler_log()->info(
                "sign.success document={} signer={} request_id={} certificate_id={}{}",
                display_name_, info.subject_cn, request_id_, chosen_id_, format_text);
        } else {
            handler_log()->info("sign.success document={} signer={} request_id={}{}", display_name_,
                                info.subject_cn, request_id_, format_text);
        }

        answer_["signed_bytes"] = "";  // placeholder: the text is encoded while it is sent
        answer_["signer_certificate"] = cert_b64;
        answer_["signing_time"] = iso_utc_text(signing_instant);
        answer_["certificate_chain"] = std::move(chain);
        answer_["digest_algorithm"] = "SHA-256";
        answer_["signature_algorithm"] = algorithm;
        answer_["signer_name"] = info.subject_cn;
        if (catalog_) {
            answer_["certificate_id"] = chosen_id_;
        }
        // The answer names the format only if the request did, so a client that never sent the
        // member sees no new one.
        if (format_sent_) {
            answer_["format"] = format_name(format_);
        }
        // Without this, answer() would take the request for unfinished and turn it into a 500.
        // status_ keeps its initial 200.
        decided_ = true;
        record_.signed_ok();
    } catch (...) {
        fail(std::current_exception());
    }
}

// Signs in format_ and leaves the result in envelope_ as a ByteChain. Call it once: each branch
// gives up document_, and the CAdES ones also move the hash out. The signer call must come before
// that move, since it reads the document.
SigningInstant SignExchange::sign_document() {
    // Each answer is sent as pieces that keep their own buffers alive: the document is never
    // copied into the envelope or the signed PDF.
    switch (format_) {
        case SignatureFormat::pades: {
            SignedPdf signed_pdf = sign_pdf(*document_, inspection_, pdf_options_, signer_);
            record_.signed_pdf(std::move(signed_pdf.signed_sha256));
            struct Held {
                Bytes update;
                std::shared_ptr<const Bytes> document;
            };
            auto held =
                std::make_shared<Held>(Held{std::move(signed_pdf.update), std::move(document_)});
            auto chain = std::make_shared<ByteChain>();
            // The signed PDF is the original bytes followed by the update: 1000 bytes with an
            // update of 300 are sent as 1300. The views point into held, which owns both buffers,
            // so owner must keep it for as long as the chain is used.
            chain->pieces = {ByteView(*held->document), ByteView(held->update)};
            chain->owner = held;
            envelope_ = std::move(chain);
            return signed_pdf.signing_instant;
        }
        case SignatureFormat::cades_detached: {
            auto [envelope, signing_instant] =
                sign_bytes_cades_detached(*document_, signer_, std::move(document_sha256_));
            envelope_ = ByteChain::of(std::make_shared<const Bytes>(std::move(envelope)));
            // A detached signature does not contain the document, so its buffer is not needed for
            // the answer and this reference is dropped.
            document_.reset();
            return signing_instant;
        }
        case SignatureFormat::cades:
            break;
    }
    auto [parts, signing_instant] =
        sign_cades_attached_around_document(*document_, signer_, std::move(document_sha256_));
    // The envelope is its header, the document from its own buffer, and the rest.
    struct Held {
        EnvelopeAroundDocument parts;
        std::shared_ptr<const Bytes> document;
    };
    auto held = std::make_shared<Held>(Held{std::move(parts), std::move(document_)});
    auto envelope = std::make_shared<ByteChain>();
    // The order is the envelope's byte order: the part before, the document, the part after. The
    // views are taken from held after the moves, because document_ is null by then.
    envelope->pieces = {ByteView(held->parts.before), ByteView(*held->document),
                        ByteView(held->parts.after)};
    envelope->owner = held;
    envelope_ = std::move(envelope);
    return signing_instant;
}

// The single place where an exception becomes an answer. Dropping the envelope keeps a
// half-finished signature out of the answer, and assigning answer_ as a whole discards members
// that sign() had already filled in.
void SignExchange::fail(const std::exception_ptr& failure) noexcept {
    decided_ = true;
    envelope_.reset();
    document_.reset();
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const SignerError& e) {
            record_.failed(e.error_code());
            handler_log()->warn("sign.error code={} request_id={}", e.error_code(), request_id_);
            config_.stats.record_sign(body_name_.value_or(std::string(NONE_TEXT)),
                                      stats_local_text(std::chrono::system_clock::now()), false);
            status_ = http_status(e);
            answer_ = error_to_dict(e, request_id_);
        } catch (...) {
            record_.failed(std::string(HISTORY_INTERNAL_ERROR));
            handler_log()->error(
                logging::with_trace(fmt::format("sign.unexpected_error request_id={}", request_id_),
                                    std::current_exception()));
            status_ = 500;
            answer_ = internal_error(request_id_);
        }
    } catch (...) {
        status_ = 500;
        answer_ = internal_error(request_id_);
    }
}

std::optional<HistoryCertificate> SignExchange::recorded_certificate() const {
    if (!catalog_) {
        // The qualifier is needed: inside the class the plain name finds this member function,
        // which hides the free functions of the same name.
        return quorvel::recorded_certificate(signer_.get());
    }
    // chosen_id_ is set only by an approval.
    return quorvel::recorded_certificate(offered_, *catalog_,
                                         chosen_id_.empty() ? preselected_id_ : chosen_id_);
}

void SignExchange::record() noexcept {
    if (!record_.ready()) {
        return;
    }
    std::optional<HistoryCertificate> certificate;
    try {
        certificate = recorded_certificate();
    } catch (...) {
        // The certificate could not be described: the entry is still worth more than none.
        try {
            handler_log()->error(logging::with_trace(
                fmt::format("history.entry_incomplete request_id={}", request_id_),
                std::current_exception()));
        } catch (...) {
        }
    }
    // Written even when the certificate is empty because describing it failed above; the entry
    // then simply lacks it.
    record_.write(std::move(certificate));
}

// Call once, at the end: the body and the envelope are moved out, so a second call would not
// return the same answer. It also frees the place in line for requests that never got past the
// question.
std::optional<JsonAnswer> SignExchange::answer() {
    place_.reset();
    if (silent_) {
        return std::nullopt;
    }
    // Covers a driver that stops between steps: the request still gets a well-formed 500 instead
    // of an empty 200.
    if (!decided_) {
        fail(std::make_exception_ptr(std::logic_error("the sign request ended without an answer")));
    }
    JsonAnswer decided{status_, std::move(answer_), std::nullopt};
    if (status_ == 200 && envelope_) {
        // The name must match the empty member that sign() puts into answer_, since that is the
        // one this large value stands in for.
        decided.large = Base64Member{"signed_bytes", std::move(envelope_)};
    }
    envelope_.reset();
    return decided;
}

}  // namespace quorvel

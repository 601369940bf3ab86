#pragma once

// POST /sign on its way through the service: the head's checks and a place in line, the body read
// in pieces as it arrives, the question to the user, the signature and the answer. The request
// driver calls each step in turn; nothing here touches a socket or waits.

#include "core/bytes.hpp"
#include "core/signature_format.hpp"
#include "crypto/cades_sign.hpp"
#include "pdf/pdf_inspection.hpp"
#include "pdf/pdf_signature.hpp"
#include "server/http_parser.hpp"
#include "server/response.hpp"
#include "server/sign_body.hpp"
#include "server/sign_record.hpp"
#include "state/confirmation.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class AgentState;
class Signer;

// Largest request body the service reads: the sign endpoint's limit and the bound on draining.
inline constexpr long long MAX_BODY_BYTES = 52428800;

// A fresh request identifier: a random version 4 UUID.
std::string new_request_id();

// One signature request, from its head to its answer.
class SignExchange {
public:
    // `head` outlives the exchange; the user may be asked until `answer_deadline`.
    SignExchange(AgentState& config, const http::RequestHead& head,
                 std::chrono::steady_clock::time_point answer_deadline);
    ~SignExchange();
    SignExchange(const SignExchange&) = delete;
    SignExchange& operator=(const SignExchange&) = delete;

    // The head's part: the request identifier, the Content-Length checks and a place in the line
    // of requests waiting for the user. False when the answer is decided already (answer()).
    bool start();
    // How many body bytes the client announced (after start() returned true).
    std::size_t body_length() const { return body_length_; }
    // The next piece of the body, as it arrives.
    void feed(std::string_view piece);
    // Reading the body failed (the client reset the connection or sent too slowly): the answer
    // is the failure's.
    void abort(const std::exception_ptr& failure) noexcept { fail(failure); }
    // The body has been read, as far as the client sent it. Returns the question to put to the
    // user, or nullptr when the answer is decided already.
    std::shared_ptr<PendingConfirmation> finish_body();
    // The question has been settled. True when the signature goes ahead (sign(), then
    // answer()); otherwise the answer is decided (none at all for a client that went away).
    bool answered(ConfirmationOutcome outcome);
    // The signature and everything the answer needs from the signer. It may take seconds on a
    // token: the service runs it off its own thread.
    void sign() noexcept;
    // Writes the request's entry into the person's history once its end is known (after
    // answered(), and sign() when the signature went ahead) and before answer(): nothing for a
    // request that never reached a question, or without a history. It waits for the disk: the
    // service runs it off its own thread. A failed write is the history's to log; the answer goes
    // out all the same.
    void record() noexcept;
    // The decided answer; none for a client that went away.
    std::optional<JsonAnswer> answer();

    const std::string& request_id() const { return request_id_; }

private:
    void fail(const std::exception_ptr& failure) noexcept;
    // With the user's set: the certificates the question offers (the one asked for, or every
    // valid one) and the one preselected.
    void offer_certificates(ConfirmationRequest& request);
    // After the approval, with the set: the chosen certificate's open signer.
    std::shared_ptr<Signer> chosen_signer();
    // The members beside the document: the format and, for a PDF signature, its options.
    void read_format_members(SignRequestBody& body);
    // For a PDF signature, before anyone is asked: the document read and the options checked.
    void inspect_pdf_document(ConfirmationRequest& request);
    // The signature in the format asked for: the bytes answered and the signing instant.
    SigningInstant sign_document();
    // The certificate the history names: the one approved, else the one shown.
    std::optional<HistoryCertificate> recorded_certificate() const;

    AgentState& config_;
    const http::RequestHead& head_;
    const std::chrono::steady_clock::time_point answer_deadline_;
    std::string request_id_;
    std::size_t body_length_ = 0;
    std::optional<ConfirmationQueue::Admission> place_;
    Utf8Stream utf8_;
    std::unique_ptr<SignBodyReader> reader_;
    // The body's "document_name" for a failure record; empty until the body has been parsed.
    std::optional<std::string> body_name_;
    std::string display_name_;
    std::shared_ptr<const Bytes> document_;
    std::optional<Bytes> document_sha256_;
    std::shared_ptr<Signer> signer_;
    std::shared_ptr<PendingConfirmation> pending_;

    // What the signature produces; whether the request named it (the answer then does too); for
    // a PDF, what was read of it and the options its signature carries.
    SignatureFormat format_ = SignatureFormat::cades;
    bool format_sent_ = false;
    PdfInspection inspection_;
    PdfSignatureOptions pdf_options_;

    // The user's set of certificates, when the agent has one; then the certificate the page asked
    // for (empty for none), the ones offered, the one preselected and the one the user chose.
    std::shared_ptr<CertificateCatalog> catalog_;
    std::string asked_id_;
    std::vector<std::string> offered_ids_;
    std::string preselected_id_;
    std::string chosen_id_;

    // The history's entry, and the certificates offered as the question showed them.
    SignRecord record_;
    std::vector<CertificateEntry> offered_;

    bool decided_ = false;  // the answer below is final
    bool silent_ = false;   // nobody is left to answer
    int status_ = 200;
    boost::json::object answer_;
    std::shared_ptr<const ByteChain> envelope_;
};

}  // namespace quorvel

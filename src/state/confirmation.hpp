#pragma once

// Signature requests waiting for the user's answer: the record of what is asked, the shared
// state of one request between the service (which waits) and the desktop (which asks), and the
// line in which requests reach the user one at a time.

#include "core/bytes.hpp"
#include "core/signature_format.hpp"
#include "state/certificate_catalog.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class Signer;

// Longest wait for the user's answer, counted from the request's arrival.
inline constexpr int CONFIRM_TIMEOUT_SECONDS = 180;

// What the user is asked: to sign a document, or to let a page see every certificate they hold.
enum class ConfirmationKind { signature, certificate_listing };

// What the user is asked to authorise: who asks, which document, and the certificate that signs.
// A certificate listing request carries only its origin.
struct ConfirmationRequest {
    ConfirmationKind kind = ConfirmationKind::signature;
    std::string request_id;
    std::string origin;        // exactly as the request's Origin header named it
    std::string display_name;  // the document's name, cleaned for people
    // The exact bytes that will be signed, read-only; shared so that they outlive the request.
    std::shared_ptr<const Bytes> document;
    Bytes digest;                    // SHA-256 of the document
    std::shared_ptr<Signer> signer;  // the active signer when the request arrived

    // What the signature produces, and for a PDF what the person must see: its number of pages,
    // and the words the page asks to sign with (empty: none) and whether the mark is visible.
    SignatureFormat format = SignatureFormat::cades;
    int page_count = 0;
    std::string reason;
    std::string location;
    bool visible_mark = false;

    // With the user's set of certificates: the ones offered for this signature (the one the page
    // asked for alone, or every valid one), the one preselected, and whether the page fixed it.
    // Without a set (`catalog` null) `signer` signs, as shown.
    std::shared_ptr<CertificateCatalog> catalog;
    std::vector<CertificateEntry> choices;
    std::string preselected_id;
    bool certificate_fixed = false;

    std::size_t size() const { return document ? document->size() : 0; }
};

enum class ConfirmationOutcome {
    approved,   // the user said yes
    declined,   // the user said no, the dialog failed, or nobody can be asked
    timed_out,  // no answer before the deadline
    abandoned,  // the client went away before the answer
};

// "approved", "declined", "timed_out", "abandoned".
const char* outcome_name(ConfirmationOutcome outcome);

// One request waiting for the user's answer. Whoever comes first settles it, once: the desktop
// with the user's answer, the service when the deadline passes or the client goes away.
class PendingConfirmation {
public:
    using Clock = std::chrono::steady_clock;

    PendingConfirmation(ConfirmationRequest request, Clock::time_point deadline);
    PendingConfirmation(const PendingConfirmation&) = delete;
    PendingConfirmation& operator=(const PendingConfirmation&) = delete;

    const ConfirmationRequest& request() const { return request_; }
    Clock::time_point deadline() const { return deadline_; }

    // Settles the request unless it already is; true when this call settled it. The callbacks of
    // when_settled run on this thread, after the state has changed.
    bool settle(ConfirmationOutcome outcome);
    // Settles approved with the certificate the user chose among the request's choices.
    bool approve_with(std::string certificate_id);
    // The certificate chosen by approve_with; empty otherwise.
    std::string chosen_certificate() const;
    std::optional<ConfirmationOutcome> outcome() const;
    bool settled() const { return outcome().has_value(); }

    // Runs `callback` once the request is settled; at once, on this thread, when it already is.
    void when_settled(std::function<void(ConfirmationOutcome)> callback);

    // Blocks until the request is settled or its deadline passes; a request still open then is
    // settled timed_out.
    ConfirmationOutcome wait();

private:
    bool settle_with(ConfirmationOutcome outcome, std::string certificate_id);

    const ConfirmationRequest request_;
    const Clock::time_point deadline_;
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::optional<ConfirmationOutcome> outcome_;
    std::string chosen_certificate_;
    std::vector<std::function<void(ConfirmationOutcome)>> callbacks_;
};

// The line of signature requests waiting for the user. Requests reach the user one at a time, in
// arrival order: the next is presented only once the one before is settled. The line is bounded
// per origin, in all, and in the document bytes it holds; places are taken from the request's
// head, before its body is read.
struct ConfirmationLimits {
    std::size_t per_origin = 4;                  // requests of one origin
    std::size_t total = 16;                      // requests in all
    std::size_t bytes = std::size_t{200} << 20;  // document bytes they hold in all
};

class ConfirmationQueue {
public:
    using Limits = ConfirmationLimits;

    // Puts a request to the user; called when the request's turn comes, on the thread that made
    // it come (the one that submitted the request or settled the one before). It must not block:
    // it settles the request later, with the user's answer.
    using Presenter = std::function<void(const std::shared_ptr<PendingConfirmation>&)>;

    ConfirmationQueue() : ConfirmationQueue(Limits{}) {}
    explicit ConfirmationQueue(Limits limits);
    ConfirmationQueue(const ConfirmationQueue&) = delete;
    ConfirmationQueue& operator=(const ConfirmationQueue&) = delete;

    // A place in line, held from a request's head until it has been answered; released when
    // destroyed.
    class Admission {
    public:
        Admission() = default;
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&& other) noexcept;
        ~Admission();
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

        // Replaces the bytes held by the place (the decoded document is smaller than the body
        // it came in).
        void hold_bytes(std::size_t bytes);
        void release();

    private:
        friend class ConfirmationQueue;
        Admission(ConfirmationQueue* queue, std::string origin, std::size_t bytes);

        ConfirmationQueue* queue_ = nullptr;
        std::string origin_;
        std::size_t bytes_ = 0;
    };

    // A place for a request of this origin holding up to `bytes` of document; nullopt when the
    // origin or the line is full, or the bytes would pass the limit.
    std::optional<Admission> admit(const std::string& origin, std::size_t bytes);

    // Registers who puts requests to the user; with none, every request is declined at once.
    void set_presenter(Presenter presenter);

    // Puts the request in line. Its turn comes after every earlier request has been settled;
    // once settled it leaves the line.
    void submit(const std::shared_ptr<PendingConfirmation>& pending);

    // Declines every request in line (nobody is left to ask: the program is ending).
    void decline_all();

    // Requests in line, including the one being presented.
    std::size_t waiting() const;

private:
    void release(const std::string& origin, std::size_t bytes);
    void settled(const std::shared_ptr<PendingConfirmation>& pending, ConfirmationOutcome outcome);
    void present_next();

    const Limits limits_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Presenter> presenter_;
    std::vector<std::shared_ptr<PendingConfirmation>> line_;  // arrival order
    std::shared_ptr<PendingConfirmation> presented_;
    std::map<std::string, std::size_t> places_per_origin_;
    std::size_t places_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace quorvel

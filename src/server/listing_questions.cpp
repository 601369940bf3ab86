/*
 * Tracks, per origin, the listing question that is open and the refusals already given. Asking
 * records the question in the open map, hooks up its settlement and hands it to the line;
 * settling, by an answer or by a passed deadline, comes back through the callback, which removes
 * the entry and remembers a refusal. One mutex guards both containers and is released before
 * questions are submitted or settled.
 */
#include "server/listing_questions.hpp"

#include "core/text.hpp"
#include "server/logs.hpp"
#include "server/sign_exchange.hpp"

namespace quorvel {

bool ListingQuestions::ask(ConfirmationQueue& line, const std::string& origin,
                           Clock::time_point deadline) {
    ConfirmationRequest request;
    request.kind = ConfirmationKind::certificate_listing;
    request.request_id = new_request_id();
    request.origin = origin;
    auto pending = std::make_shared<PendingConfirmation>(std::move(request), deadline);
    {
        // Check and insert share one lock, so two threads asking for the same origin cannot both
        // put a question.
        std::lock_guard lock(mutex_);
        if (open_.contains(origin) || declined_.contains(origin)) {
            return false;
        }
        open_.emplace(origin, pending);
    }
    handler_log()->info("certificates.listing_asked origin={} request_id={}",
                        sanitize_for_log(origin), pending->request().request_id);
    // The questions may be answered after the service has stopped (the line outlives it).
    pending->when_settled([weak = weak_from_this(), origin](ConfirmationOutcome outcome) {
        if (const auto questions = weak.lock()) {
            questions->settled(origin, outcome);
        }
    });
    // Submitted last, when the entry and its callback are in place for whatever the line does with
    // it.
    line.submit(pending);
    return true;
}

void ListingQuestions::settled(const std::string& origin, ConfirmationOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        open_.erase(origin);
        // Only a refusal blocks later questions; after any other outcome, such as timed_out, the
        // origin may be asked again.
        if (outcome == ConfirmationOutcome::declined) {
            declined_.insert(origin);
        }
    }
    handler_log()->info("certificates.listing_answered origin={} outcome={}",
                        sanitize_for_log(origin), outcome_name(outcome));
}

void ListingQuestions::settle_overdue(Clock::time_point now) {
    // These copies keep each question alive while its callback erases it from the map.
    std::vector<std::shared_ptr<PendingConfirmation>> overdue;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [origin, pending] : open_) {
            if (pending->deadline() <= now) {
                overdue.push_back(pending);
            }
        }
    }
    // Settled outside the lock: the callbacks come back here.
    for (const auto& pending : overdue) {
        pending->settle(ConfirmationOutcome::timed_out);
    }
}

bool ListingQuestions::open(const std::string& origin) const {
    std::lock_guard lock(mutex_);
    return open_.contains(origin);
}

}  // namespace quorvel

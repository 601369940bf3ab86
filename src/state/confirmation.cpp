/*
 * Carries each request from admission to one final answer and gives requests their turn with the
 * presenter one after another. admit counts a place against the limits per origin, in number and
 * in bytes; submit then appends the request to the line and registers a callback on it. The thread
 * that settles the request runs that callback, which takes it out of the line and calls
 * present_next for the following one. Each request guards its answer with its own mutex, and the
 * queue guards line, turn and counters with another.
 */
#include "state/confirmation.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace quorvel {
namespace {

const char* const LOGGER = "quorvel.gui.signature_confirm";

}  // namespace

const char* outcome_name(ConfirmationOutcome outcome) {
    switch (outcome) {
        case ConfirmationOutcome::approved:
            return "approved";
        case ConfirmationOutcome::declined:
            return "declined";
        case ConfirmationOutcome::timed_out:
            return "timed_out";
        case ConfirmationOutcome::abandoned:
            return "abandoned";
    }
    // Reached only by a value outside the enumerators, which reads as a refusal and not as an
    // approval.
    return "declined";
}

PendingConfirmation::PendingConfirmation(ConfirmationRequest request, Clock::time_point deadline)
    : request_(std::move(request)), deadline_(deadline) {}

bool PendingConfirmation::settle(ConfirmationOutcome outcome) {
    return settle_with(outcome, {});
}

bool PendingConfirmation::approve_with(std::string certificate_id) {
    return settle_with(ConfirmationOutcome::approved, std::move(certificate_id));
}

std::string PendingConfirmation::chosen_certificate() const {
    std::lock_guard lock(mutex_);
    return chosen_certificate_;
}

bool PendingConfirmation::settle_with(ConfirmationOutcome outcome, std::string certificate_id) {
    std::vector<std::function<void(ConfirmationOutcome)>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // The first caller wins: a deadline that fires just after approve_with gets false here,
        // and the approval and its certificate stay.
        if (outcome_) {
            return false;
        }
        outcome_ = outcome;
        chosen_certificate_ = std::move(certificate_id);
        // Taken out under the lock but run after it, because a callback may call outcome() or
        // when_settled(), which lock this same non-recursive mutex.
        callbacks.swap(callbacks_);
    }
    settled_.notify_all();
    for (const auto& callback : callbacks) {
        callback(outcome);
    }
    return true;
}

std::optional<ConfirmationOutcome> PendingConfirmation::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

void PendingConfirmation::when_settled(std::function<void(ConfirmationOutcome)> callback) {
    std::optional<ConfirmationOutcome> already;
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock that settle_with holds for its swap, so a callback is either in
        // the list in time or finds the outcome here: not lost, not run twice.
        if (!outcome_) {
            callbacks_.push_back(std::move(callback));
            return;
        }
        already = outcome_;
    }
    callback(*already);
}

ConfirmationOutcome PendingConfirmation::wait() {
    {
        std::unique_lock lock(mutex_);
        settled_.wait_until(lock, deadline_, [this] { return outcome_.has_value(); });
        if (outcome_) {
            return *outcome_;
        }
    }
    // The lock is free again, since settle takes it. An answer may slip in before this call;
    // settle then changes nothing and outcome() returns that answer instead of timed_out.
    settle(ConfirmationOutcome::timed_out);
    return *outcome();
}

ConfirmationQueue::Admission::Admission(ConfirmationQueue* queue, std::string origin,
                                        std::size_t bytes)
    : queue_(queue), origin_(std::move(origin)), bytes_(bytes) {}

// The source is left with a null queue_, so its destructor gives nothing back and the place is
// counted down once.
ConfirmationQueue::Admission::Admission(Admission&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      origin_(std::move(other.origin_)),
      bytes_(other.bytes_) {}

ConfirmationQueue::Admission& ConfirmationQueue::Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
        origin_ = std::move(other.origin_);
        bytes_ = other.bytes_;
    }
    return *this;
}

ConfirmationQueue::Admission::~Admission() {
    release();
}

void ConfirmationQueue::Admission::hold_bytes(std::size_t bytes) {
    if (!queue_) {
        return;
    }
    std::lock_guard lock(queue_->mutex_);
    // The new share replaces the old one: with 30 held in all, a place going from 10 to 7 leaves
    // 30 - 10 + 7 = 27. No limit is checked here.
    queue_->bytes_ = queue_->bytes_ - bytes_ + bytes;
    bytes_ = bytes;
}

void ConfirmationQueue::Admission::release() {
    if (queue_) {
        // queue_ is cleared before the call, so an explicit release followed by the destructor
        // returns the place once. The queue must outlive its places.
        std::exchange(queue_, nullptr)->release(origin_, bytes_);
    }
}

ConfirmationQueue::ConfirmationQueue(Limits limits) : limits_(limits) {}

std::optional<ConfirmationQueue::Admission> ConfirmationQueue::admit(const std::string& origin,
                                                                     std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::size_t& of_origin = places_per_origin_[origin];
    // Compared by subtraction so that bytes_ + bytes cannot overflow; std::min stops the
    // difference wrapping if hold_bytes raised the total past the limit. With a limit of 200 and
    // 150 held, 50 gets in and 51 does not.
    if (of_origin >= limits_.per_origin || places_ >= limits_.total ||
        bytes > limits_.bytes - std::min(bytes_, limits_.bytes)) {
        // The lookup above created a zero counter for a new origin; a refusal removes it, or the
        // map would grow with each refused origin.
        if (of_origin == 0) {
            places_per_origin_.erase(origin);
        }
        return std::nullopt;
    }
    ++of_origin;
    ++places_;
    bytes_ += bytes;
    return Admission(this, origin, bytes);
}

void ConfirmationQueue::release(const std::string& origin, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto found = places_per_origin_.find(origin);
    if (found != places_per_origin_.end() && --found->second == 0) {
        places_per_origin_.erase(found);
    }
    --places_;
    bytes_ -= std::min(bytes, bytes_);
}

void ConfirmationQueue::set_presenter(Presenter presenter) {
    // An empty function becomes a null pointer, the form submit and present_next test for.
    auto shared = presenter ? std::make_shared<const Presenter>(std::move(presenter)) : nullptr;
    std::lock_guard lock(mutex_);
    presenter_ = std::move(shared);
}

void ConfirmationQueue::submit(const std::shared_ptr<PendingConfirmation>& pending) {
    {
        std::lock_guard lock(mutex_);
        if (!presenter_) {
            // Nobody can be asked: no, at once and without a word.
            pending->settle(ConfirmationOutcome::declined);
            return;
        }
        line_.push_back(pending);
    }
    logging::get(LOGGER)->info("confirm.prompt_scheduled document={}",
                               sanitize_for_log(pending->request().display_name));
    // The queue lives as long as the shared state of the process, beyond every request.
    pending->when_settled(
        [this, weak = std::weak_ptr<PendingConfirmation>(pending)](ConfirmationOutcome outcome) {
            // The request stores this callback, so a shared pointer in it would make the request
            // own itself until settled.
            if (auto settled_request = weak.lock()) {
                settled(settled_request, outcome);
            }
        });
    present_next();
}

void ConfirmationQueue::settled(const std::shared_ptr<PendingConfirmation>& pending,
                                ConfirmationOutcome outcome) {
    bool turn_ended = false;
    {
        std::lock_guard lock(mutex_);
        line_.erase(std::remove(line_.begin(), line_.end(), pending), line_.end());
        if (presented_ == pending) {
            presented_.reset();
            turn_ended = true;
        }
    }
    if (outcome == ConfirmationOutcome::timed_out) {
        logging::get(LOGGER)->info("confirm.prompt_answered authorized=false reason=timeout");
    }
    if (turn_ended) {
        present_next();
    }
}

void ConfirmationQueue::present_next() {
    std::shared_ptr<PendingConfirmation> next;
    std::shared_ptr<const Presenter> presenter;
    {
        std::lock_guard lock(mutex_);
        if (presented_) {
            return;
        }
        for (const auto& candidate : line_) {
            // Skips a request that is settled but whose callback has not yet removed it. This
            // takes the request's mutex inside the queue's; keep that order.
            if (!candidate->settled()) {
                next = candidate;
                break;
            }
        }
        if (!next) {
            return;
        }
        // Claimed under the lock, so two threads arriving together cannot both present.
        presented_ = next;
        presenter = presenter_;
    }
    if (!presenter) {
        // Settling runs settled(), which calls present_next again, so without a presenter the
        // whole line is declined one by one.
        next->settle(ConfirmationOutcome::declined);
        return;
    }
    try {
        (*presenter)(next);
    } catch (...) {
        logging::get("quorvel.config")
            ->warn(logging::with_trace("config.confirm_signature_callback_failed",
                                       std::current_exception()));
        // Wakes the waiter and passes the turn on; without effect if the presenter had settled the
        // request before throwing.
        next->settle(ConfirmationOutcome::declined);
    }
}

void ConfirmationQueue::decline_all() {
    std::vector<std::shared_ptr<PendingConfirmation>> line;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy because each settle below leads to settled(), which locks mutex_ and
        // erases from line_.
        line = line_;
    }
    for (const auto& pending : line) {
        pending->settle(ConfirmationOutcome::declined);
    }
}

std::size_t ConfirmationQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

}  // namespace quorvel

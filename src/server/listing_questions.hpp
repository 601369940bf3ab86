#pragma once

// The question "may this page see every certificate you hold?", put to the user through the line
// of confirmations: at most one open per origin, and not asked again during the run once the user
// said no.

#include "state/confirmation.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// The listing questions of one service. Every member may be called from any thread.
class ListingQuestions : public std::enable_shared_from_this<ListingQuestions> {
public:
    using Clock = PendingConfirmation::Clock;

    // Puts the question for `origin` in `line`, to be answered before `deadline`, unless one is
    // open already or the user said no to this origin before. True when it was put.
    bool ask(ConfirmationQueue& line, const std::string& origin, Clock::time_point deadline);

    // Settles timed_out the questions whose deadline has passed: nobody waits for their answer,
    // and an unanswered one would hold up the line of confirmations behind it.
    void settle_overdue(Clock::time_point now = Clock::now());

    // Whether a question for `origin` waits for its answer.
    bool open(const std::string& origin) const;

private:
    void settled(const std::string& origin, ConfirmationOutcome outcome);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PendingConfirmation>> open_;
    std::set<std::string> declined_;
};

}  // namespace quorvel

// When a run's progress says that it waits for a service: once the service has given no sign of
// life for a while, as a download list shows a stalled transfer, and no longer once it answers.
#pragma once

#include <chrono>

#include "pipeline_interfaces.hpp"

namespace vellumtrack::core {

// Short enough that a service that is down shows within moments of the run's start; long enough
// that a slow answer of a working one does not.
inline constexpr std::chrono::milliseconds kServiceSilenceShown{15'000};

// Tells `progress` (when given) whether the run waits, only when that changes; the sign goes
// with the report, so that it never outlives the request or the driver that set it.
class ServiceWaitReport {
  public:
    explicit ServiceWaitReport(RunProgress* progress,
                               std::chrono::milliseconds shown_after = kServiceSilenceShown)
        : progress_(progress), shown_after_(shown_after) {}
    ServiceWaitReport(const ServiceWaitReport&) = delete;
    ServiceWaitReport& operator=(const ServiceWaitReport&) = delete;
    ~ServiceWaitReport() { ended(); }

    // How long the service has given no sign of life.
    void quiet_for(std::chrono::milliseconds quiet) { set(quiet >= shown_after_); }
    // The service is known not to answer (its page did not load, say): no need to wait it out.
    void unanswered() { set(true); }
    // Nothing is waited for any more.
    void ended() { set(false); }

  private:
    void set(bool waiting) {
        if (waiting != shown_ && progress_ != nullptr) {
            progress_->set_waiting(waiting);
        }
        shown_ = waiting;
    }

    RunProgress* progress_;
    std::chrono::milliseconds shown_after_;
    bool shown_ = false;
};

}  // namespace vellumtrack::core

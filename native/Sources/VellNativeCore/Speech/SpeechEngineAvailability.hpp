#pragma once

#include <string>
#include <utility>

namespace vell {

enum class SpeechEngineAvailabilityCase { downloading, unavailable, ready };

// Whether a speech engine can take a dictation now. Compares by case and payload.
class SpeechEngineAvailability {
  public:
    // No engine of this system reports downloading; the progress scale is the reporter's.
    static SpeechEngineAvailability downloading(double progress) {
        return {SpeechEngineAvailabilityCase::downloading, progress, {}};
    }
    // The message tells the user what to do.
    static SpeechEngineAvailability unavailable(std::string message) {
        return {SpeechEngineAvailabilityCase::unavailable, 0, std::move(message)};
    }
    static SpeechEngineAvailability ready() { return {SpeechEngineAvailabilityCase::ready, 0, {}}; }

    SpeechEngineAvailabilityCase availabilityCase() const noexcept { return case_; }
    bool isReady() const noexcept { return case_ == SpeechEngineAvailabilityCase::ready; }
    double progress() const noexcept { return progress_; }
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const SpeechEngineAvailability&, const SpeechEngineAvailability&) = default;

  private:
    SpeechEngineAvailability(SpeechEngineAvailabilityCase c, double progress, std::string message)
        : case_(c), progress_(progress), message_(std::move(message)) {}

    SpeechEngineAvailabilityCase case_;
    double progress_;
    std::string message_;
};

} // namespace vell

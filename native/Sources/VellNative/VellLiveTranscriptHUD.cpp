/*
 * Holds the caption state of one dictation for views to read through presentation(). begin()
 * empties it, update() replaces the text with each partial caption, and finish() or cancel() ends
 * it. configure() sets the mode, and while that is off update() and finish() change nothing.
 */
#include "VellLiveTranscriptHUD.hpp"

namespace vell {

std::shared_ptr<VellLiveTranscriptHUD> VellLiveTranscriptHUD::create(Executor& mainExecutor, TimerService& timers,
                                                                     const Clock& clock) {
    return std::make_shared<VellLiveTranscriptHUD>(Passkey{}, mainExecutor, timers, clock);
}

VellLiveTranscriptHUD::VellLiveTranscriptHUD(Passkey, Executor& mainExecutor, TimerService& timers,
                                             const Clock& clock)
    : executor_(mainExecutor), timers_(timers), clock_(clock) {}

VellLiveTranscriptHUD::~VellLiveTranscriptHUD() = default;

void VellLiveTranscriptHUD::configure(DisplayMode displayMode, Position position, double reservedWidgetHeight) {
    // Repeating the same settings must not touch followsLive; only a real change turns following
    // back on.
    if (displayMode == presentation_.displayMode && position == position_ &&
        reservedWidgetHeight == reservedWidgetHeight_) {
        return;
    }
    presentation_.displayMode = displayMode;
    position_ = position;
    reservedWidgetHeight_ = reservedWidgetHeight;
    presentation_.followsLive = true;
}

void VellLiveTranscriptHUD::begin() {
    presentation_.text.clear();
    presentation_.phase = VellLiveTranscriptPresentation::Phase::listening;
}

void VellLiveTranscriptHUD::update(std::string_view text) {
    if (presentation_.displayMode == DisplayMode::off) return;
    // Blank text keeps the previous caption: "hello" followed by a lone newline still shows
    // "hello".
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    presentation_.text = std::string(text);
    presentation_.phase = VellLiveTranscriptPresentation::Phase::listening;
}

void VellLiveTranscriptHUD::finish(const std::optional<std::string>& finalText) {
    if (presentation_.displayMode == DisplayMode::off) return;
    // Without a non-empty final text the last partial caption stays, and the phase still becomes
    // finished.
    if (finalText && !finalText->empty()) presentation_.text = *finalText;
    presentation_.phase = VellLiveTranscriptPresentation::Phase::finished;
}

void VellLiveTranscriptHUD::cancel() {
    // Works in the off mode too, and leaves the phase for begin() to reset.
    presentation_.text.clear();
}

} // namespace vell

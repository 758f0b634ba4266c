#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Store/VellSettings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The state the live-caption panel's views show.
struct VellLiveTranscriptPresentation {
    enum class Phase { listening, finished };

    std::string text;
    VellSettings::LiveTranscriptDisplay displayMode = VellSettings::LiveTranscriptDisplay::off;
    Phase phase = Phase::listening;
    bool followsLive = true;
};

// The live-caption panel: the captions of a dictation in a floating panel of its own, apart from
// the recording widget. Main thread only. No window yet: it keeps the caption state that a panel
// will show.
class VellLiveTranscriptHUD : public std::enable_shared_from_this<VellLiveTranscriptHUD> {
  public:
    using DisplayMode = VellSettings::LiveTranscriptDisplay;
    using Position = VellSettings::RecordingOverlayPosition;

    static std::shared_ptr<VellLiveTranscriptHUD> create(Executor& mainExecutor, TimerService& timers,
                                                         const Clock& clock);
    ~VellLiveTranscriptHUD();
    VellLiveTranscriptHUD(const VellLiveTranscriptHUD&) = delete;
    VellLiveTranscriptHUD& operator=(const VellLiveTranscriptHUD&) = delete;

    // The mode, the screen edge and the height kept free for the recording widget. Off hides.
    void configure(DisplayMode displayMode, Position position, double reservedWidgetHeight);
    // Resets the caption for a new dictation.
    void begin();
    // A partial caption; nothing while off or for blank text.
    void update(std::string_view text);
    // The final caption, hidden a moment later; empty hides at once, none keeps the last caption.
    void finish(const std::optional<std::string>& finalText);
    // Clears the caption and hides at once.
    void cancel();

    const VellLiveTranscriptPresentation& presentation() const noexcept { return presentation_; }
    Position position() const noexcept { return position_; }
    double reservedWidgetHeight() const noexcept { return reservedWidgetHeight_; }

  private:
    struct Passkey {};

  public:
    VellLiveTranscriptHUD(Passkey, Executor& mainExecutor, TimerService& timers, const Clock& clock);

  private:
    Executor& executor_;
    TimerService& timers_;
    const Clock& clock_;
    VellLiveTranscriptPresentation presentation_;
    Position position_ = Position::top;
    double reservedWidgetHeight_ = 0;
};

} // namespace vell

#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/Uuid.hpp"
#include "Overlay/OverlayPanel.hpp"
#include "Overlay/OverlayScreens.hpp"
#include "Overlays/VellLiveTranscriptPresentation.hpp"
#include "Overlays/VellLiveTranscriptView.hpp"
#include "Store/VellSettings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The live-caption panel: the captions of a dictation in a floating panel of its own, apart from
// the recording widget, as a one-line ticker (compact) or a scrolling text under a header
// (expanded). After the dictation it shows the final caption for finishDwellSeconds, then fades
// out. Mode off shows nothing. The panel never takes the focus; it stacks above the recording
// widget's.
//
// Main thread only: every call, on the thread that runs `mainExecutor` (GTK's context in the
// application). The automatic hide is a task on `mainExecutor` that holds the panel weakly; a
// fade-out orders the panel out at its end only when no show or hide came after it
// (`visibilityRevision`). Create it with create(): its tasks need a shared owner to hold it weakly.
// The panel is created at the first showing and kept.
class VellLiveTranscriptHUD : public std::enable_shared_from_this<VellLiveTranscriptHUD> {
  public:
    using DisplayMode = VellSettings::LiveTranscriptDisplay;
    using Position = VellSettings::RecordingOverlayPosition;

    static constexpr double fadeInSeconds = 0.16;
    static constexpr double fadeOutSeconds = 0.2;
    static constexpr double finishDwellSeconds = 1.8;
    // One above the recording widget's panel.
    static constexpr int panelLevel = 26;

    static std::shared_ptr<VellLiveTranscriptHUD> create(Executor& mainExecutor, TimerService& timers,
                                                         const Clock& clock);
    ~VellLiveTranscriptHUD();
    VellLiveTranscriptHUD(const VellLiveTranscriptHUD&) = delete;
    VellLiveTranscriptHUD& operator=(const VellLiveTranscriptHUD&) = delete;

    // The mode, the screen edge and the height kept free for the recording widget. Unchanged
    // values do nothing (a paused follow survives); a change follows the newest words again and
    // gives a visible panel its new size and place; off orders the panel out at once, leaving a
    // pending automatic hide alone.
    void configure(DisplayMode displayMode, Position position, double reservedWidgetHeight);
    // Resets the caption for a new dictation; shows and hides nothing.
    void begin();
    // A partial caption, trimmed, shown live; nothing while off or for blank text.
    void update(std::string_view text);
    // The final caption, hidden finishDwellSeconds later; absent or blank keeps the last caption,
    // and without any caption nothing is shown and no hide is started.
    void finish(const std::optional<std::string>& finalText);
    // Clears the caption and hides at once; phase and following stay.
    void cancel();

    const VellLiveTranscriptPresentation& presentation() const noexcept { return presentation_; }
    Position position() const noexcept { return position_; }
    double reservedWidgetHeight() const noexcept { return reservedWidgetHeight_; }
    // Called by the expanded header's follow button.
    void setFollowsLive(bool followsLive);

    // Null until the first showing.
    OverlayPanel* panel() const noexcept { return panel_.get(); }
    VellLiveTranscriptView* view() const noexcept { return view_.get(); }
    bool hasPendingHide() const noexcept;
    const Uuid& visibilityRevision() const noexcept { return visibilityRevision_; }

    // The content size for a mode on a screen whose visible frame is `visibleWidth` wide (none:
    // no screen): the room is that width less 32, at least 320, or 688 without a screen; compact
    // is at most 420 × 44, expanded at most 460 × 118, off 0 × 0.
    static OverlaySize contentSize(DisplayMode displayMode, std::optional<double> visibleWidth) noexcept;
    // The bottom-left origin of a panel of `frameSize` on the screen under `pointer` (else the
    // main screen, else the first): centred on the screen's full frame, kept 12 pt inside the
    // visible frame (the right margin winning), 12 pt plus `reservedWidgetHeight` from the
    // chosen edge. None without a screen: the panel stays where it is.
    static std::optional<OverlayPoint> placement(const OverlayScreenList& screens,
                                                 std::optional<OverlayPoint> pointer, OverlaySize frameSize,
                                                 Position position, double reservedWidgetHeight) noexcept;

  private:
    struct Passkey {};

  public:
    VellLiveTranscriptHUD(Passkey, Executor& mainExecutor, TimerService& timers, const Clock& clock);

  private:
    void show();
    void hide(bool immediately);
    void makePanel();
    void configurePanelForMode();
    void positionPanel();
    void dropDismissTask();

    static Task<void> automaticHide(std::weak_ptr<VellLiveTranscriptHUD> weak, TimerService& timers,
                                    double seconds);

    Executor& executor_;
    TimerService& timers_;
    std::unique_ptr<OverlayPanel> panel_;
    std::unique_ptr<VellLiveTranscriptView> view_;
    VellLiveTranscriptPresentation presentation_;
    Task<void> dismissTask_;
    Position position_ = Position::top;
    double reservedWidgetHeight_ = 0;
    Uuid visibilityRevision_ = Uuid::random();
};

} // namespace vell

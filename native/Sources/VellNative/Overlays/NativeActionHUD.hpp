#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/Uuid.hpp"
#include "Overlay/OverlayPanel.hpp"
#include "Overlay/OverlayScreens.hpp"
#include "Overlays/NativeActionHUDPresentation.hpp"
#include "Overlays/NativeActionHUDView.hpp"
#include "Session/VellSignalState.hpp"
#include "Store/VellSettings.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace vell {

// The recording widget: a small floating panel that shows a dictation while it happens. It
// decides when the panel exists, where it stands (on the screen under the pointer, at the top or
// bottom edge), how long each state stays on screen (a done or error result is held for its
// minimum dwell, then hidden automatically), how it fades in and out, how the level meter's
// history is kept and which caption is shown. What the panel draws is NativeActionHUDView's.
//
// Main thread only: every call, on the thread that runs `mainExecutor` (GTK's context in the
// application). `clock` reads the same time as `timers` (uptime), so a dwell measured on one ends
// when the other fires. The deferred change and the automatic hide are tasks on `mainExecutor`
// that hold the widget weakly; at most one waits at a time (`pendingTask`), and every newer
// request cancels it. Create the widget with create(): its tasks need a shared owner to hold it
// weakly.
class NativeActionHUD : public std::enable_shared_from_this<NativeActionHUD> {
  public:
    using Style = VellSettings::RecordingWidgetStyle;
    using Position = VellSettings::RecordingOverlayPosition;

    static constexpr double fadeOutSeconds = 0.28;
    static constexpr double fadeInSeconds = 0.18;
    // A level this soon after the last accepted one is dropped (about 30 redraws a second).
    static constexpr double levelInterval = 0.033;
    // Stacking among the application's overlay panels.
    static constexpr int panelLevel = 25;

    static std::shared_ptr<NativeActionHUD> create(Executor& mainExecutor, TimerService& timers,
                                                   const Clock& clock);
    ~NativeActionHUD();
    NativeActionHUD(const NativeActionHUD&) = delete;
    NativeActionHUD& operator=(const NativeActionHUD&) = delete;

    // The widget's settings. Unchanged values do nothing at all; disabling drops what waits and
    // fades the panel out at once; a visible panel takes a new size and place at once.
    void configure(bool enabled, Style style, Position position, bool showsCaption);
    // Requests a state; none requests the hide. Applied at once unless a done or error result is
    // still inside its dwell and the request may not cut it short; then it waits for the rest.
    void enqueue(std::optional<VellSignalState> state);
    // One microphone level; kept only while enabled and listening, at most one per levelInterval.
    void updateLevel(double level);
    // A meter of silence whose next level is taken at once (a reopened microphone).
    void resetLevels();
    // The latest live caption; kept, trimmed, only while enabled and showing captions.
    void updateCaption(std::string_view text);

    // Called by the cancel control.
    std::function<void()> onCancel;
    // The brand image of a phase for the icon style (borrowed); none draws the ring without it.
    NativeActionHUDView::BrandImage brandImage;

    NativeActionHUDPresentation& presentation() noexcept { return presentation_; }
    const NativeActionHUDPresentation& presentation() const noexcept { return presentation_; }
    bool isEnabled() const noexcept { return isEnabled_; }
    Position position() const noexcept { return position_; }
    // Null until the first state is shown.
    OverlayPanel* panel() const noexcept { return panel_.get(); }
    NativeActionHUDView* view() const noexcept { return view_.get(); }
    bool hasPendingTask() const noexcept;
    const Uuid& visibilityRevision() const noexcept { return visibilityRevision_; }

    // Content size of the panel for a layout, in points.
    static OverlaySize panelSize(Style style, bool showsCaption) noexcept;
    // Bottom-left origin of a panel of `frameSize` on the screen under `pointer` (else the main
    // screen, else the first), 12 pt inside the visible frame at the top edge or 36 pt above the
    // bottom edge, centred across; (12, 12) without any screen.
    static OverlayPoint placement(const OverlayScreenList& screens, std::optional<OverlayPoint> pointer,
                                  OverlaySize frameSize, Position position) noexcept;

  private:
    struct Passkey {};

  public:
    NativeActionHUD(Passkey, Executor& mainExecutor, TimerService& timers, const Clock& clock);

  private:
    void apply(std::optional<VellSignalState> state);
    void show(std::optional<VellSignalState> state);
    void makePanel();
    void place();
    OverlaySize panelSize() const noexcept;
    void replacePendingTask(Task<void> task);

    static Task<void> deferred(std::weak_ptr<NativeActionHUD> weak, TimerService& timers, double seconds,
                               std::optional<VellSignalState> state);
    static Task<void> automaticHide(std::weak_ptr<NativeActionHUD> weak, TimerService& timers,
                                    double seconds);

    Executor& executor_;
    TimerService& timers_;
    const Clock& clock_;

    std::unique_ptr<OverlayPanel> panel_;
    std::unique_ptr<NativeActionHUDView> view_;
    NativeActionHUDPresentation presentation_;
    double lastLevelUpdate_ = -std::numeric_limits<double>::infinity();
    bool isEnabled_ = true;
    Position position_ = Position::bottom;
    Task<void> pendingTask_;
    double stateEnteredAt_ = -std::numeric_limits<double>::infinity();
    Uuid visibilityRevision_ = Uuid::random();
};

} // namespace vell

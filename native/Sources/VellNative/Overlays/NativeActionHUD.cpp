#include "Overlays/NativeActionHUD.hpp"

#include "Base/Async/Sleep.hpp"
#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vell {

std::shared_ptr<NativeActionHUD> NativeActionHUD::create(Executor& mainExecutor, TimerService& timers,
                                                         const Clock& clock) {
    return std::make_shared<NativeActionHUD>(Passkey{}, mainExecutor, timers, clock);
}

NativeActionHUD::NativeActionHUD(Passkey, Executor& mainExecutor, TimerService& timers, const Clock& clock)
    : executor_(mainExecutor), timers_(timers), clock_(clock) {}

NativeActionHUD::~NativeActionHUD() {
    if (pendingTask_.valid()) pendingTask_.cancel();
    // The view observes the presentation and lives in the panel's window: it goes first.
    view_.reset();
    panel_.reset();
}

bool NativeActionHUD::hasPendingTask() const noexcept {
    return pendingTask_.valid() && !pendingTask_.isCancelled() && !pendingTask_.isDone();
}

OverlaySize NativeActionHUD::panelSize(Style style, bool showsCaption) noexcept {
    if (style == Style::waveform) return showsCaption ? OverlaySize{332, 100} : OverlaySize{332, 76};
    return showsCaption ? OverlaySize{390, 158} : OverlaySize{390, 100};
}

OverlaySize NativeActionHUD::panelSize() const noexcept {
    return panelSize(presentation_.style(), presentation_.showsCaption());
}

OverlayPoint NativeActionHUD::placement(const OverlayScreenList& screens, std::optional<OverlayPoint> pointer,
                                        OverlaySize frameSize, Position position) noexcept {
    const std::optional<std::size_t> screen = OverlayScreens::screenForPointer(screens, pointer);
    const OverlayRect visible = screen ? screens.screens[*screen].visibleFrame : OverlayRect{};
    const double width = std::min(frameSize.width, std::max(visible.width() - 24, 1.0));
    const double height = frameSize.height;
    const double x = std::min(std::max(visible.minX() + 12, visible.maxX() - width - 12),
                              std::max(visible.minX() + 12, visible.midX() - width / 2));
    const double topY = std::max(visible.minY() + 12, visible.maxY() - height - 12);
    const double y = position == Position::top ? topY : std::min(visible.minY() + 36, topY);
    return {x, y};
}

void NativeActionHUD::configure(bool enabled, Style style, Position position, bool showsCaption) {
    if (enabled == isEnabled_ && style == presentation_.style() && position == position_ &&
        showsCaption == presentation_.showsCaption())
        return;
    isEnabled_ = enabled;
    presentation_.setStyle(style);
    presentation_.setShowsCaption(showsCaption);
    position_ = position;
    if (!enabled) {
        if (pendingTask_.valid()) pendingTask_.cancel();
        pendingTask_ = Task<void>();
        show(std::nullopt);
        return;
    }
    if (panel_ && panel_->isVisible()) {
        panel_->setContentSize(panelSize());
        place();
    }
}

void NativeActionHUD::enqueue(std::optional<VellSignalState> state) {
    if (pendingTask_.valid()) pendingTask_.cancel();
    const bool visible = panel_ && panel_->isVisible();
    const double shownFor = clock_.uptime() - stateEnteredAt_;
    const double remaining =
        visible ? VellSignalState::changeDelay(presentation_.state(), shownFor, state) : 0;
    if (remaining <= 0) {
        apply(state);
        return;
    }
    replacePendingTask(deferred(weak_from_this(), timers_, remaining, state));
}

void NativeActionHUD::replacePendingTask(Task<void> task) {
    if (pendingTask_.valid()) pendingTask_.cancel();
    pendingTask_ = std::move(task);
    spawn(executor_, pendingTask_);
}

Task<void> NativeActionHUD::deferred(std::weak_ptr<NativeActionHUD> weak, TimerService& timers,
                                     double seconds, std::optional<VellSignalState> state) {
    try {
        co_await sleep(timers, seconds);
        co_await checkCancellation();
    } catch (const CancellationError&) {
        co_return;
    }
    if (std::shared_ptr<NativeActionHUD> hud = weak.lock()) hud->apply(state);
}

Task<void> NativeActionHUD::automaticHide(std::weak_ptr<NativeActionHUD> weak, TimerService& timers,
                                          double seconds) {
    try {
        co_await sleep(timers, seconds);
        co_await checkCancellation();
    } catch (const CancellationError&) {
        co_return;
    }
    if (std::shared_ptr<NativeActionHUD> hud = weak.lock()) hud->show(std::nullopt);
}

void NativeActionHUD::apply(std::optional<VellSignalState> state) {
    show(state);
    if (!state) return;
    if (const std::optional<double> after = state->autoDismissAfter())
        replacePendingTask(automaticHide(weak_from_this(), timers_, *after));
}

void NativeActionHUD::show(std::optional<VellSignalState> state) {
    visibilityRevision_ = Uuid::random();
    if (!state) {
        stateEnteredAt_ = -std::numeric_limits<double>::infinity();
        if (!panel_) return;
        const Uuid revision = visibilityRevision_;
        panel_->animateAlpha(0, fadeOutSeconds, [weak = weak_from_this(), revision] {
            const std::shared_ptr<NativeActionHUD> hud = weak.lock();
            if (!hud || !hud->panel_ || hud->visibilityRevision_ != revision) return;
            hud->panel_->orderOut();
            hud->panel_->setAlpha(1);
        });
        return;
    }

    const VellSignalState previous = presentation_.state();
    presentation_.setState(*state);
    stateEnteredAt_ = clock_.uptime();
    switch (state->value()) {
    case VellSignalState::starting:
        presentation_.clearLevels();
        presentation_.setCaption("");
        break;
    case VellSignalState::recovering:
        presentation_.clearLevels();
        break;
    case VellSignalState::listening:
        if (previous != VellSignalState::listening) presentation_.clearLevels();
        presentation_.setCaption("");
        break;
    default:
        break;
    }

    if (!panel_) makePanel();
    panel_->setContentSize(panelSize());
    place();
    if (!panel_->isVisible()) panel_->setAlpha(0);
    panel_->orderFront();
    panel_->animateAlpha(1, fadeInSeconds);
}

void NativeActionHUD::makePanel() {
    panel_ = std::make_unique<OverlayPanel>(
        executor_, timers_, OverlayPanel::Options{panelLevel, panelSize(), "Recording widget"});
    const std::weak_ptr<NativeActionHUD> weak = weak_from_this();
    view_ = std::make_unique<NativeActionHUDView>(
        presentation_,
        [weak] {
            const std::shared_ptr<NativeActionHUD> hud = weak.lock();
            if (hud && hud->onCancel) hud->onCancel();
        },
        [weak](DictationPhase phase) -> GdkPixbuf* {
            const std::shared_ptr<NativeActionHUD> hud = weak.lock();
            return hud && hud->brandImage ? hud->brandImage(phase) : nullptr;
        });
    panel_->setContent(view_->widget());
}

void NativeActionHUD::place() {
    if (!panel_) return;
    const OverlayPoint origin = placement(OverlayScreens::current(), OverlayScreens::pointerLocation(),
                                          panel_->frame().size, position_);
    panel_->setFrameOrigin(origin);
}

void NativeActionHUD::updateLevel(double level) {
    if (!isEnabled_ || presentation_.state() != VellSignalState::listening) return;
    const double now = clock_.uptime();
    if (now - lastLevelUpdate_ < levelInterval) return;
    lastLevelUpdate_ = now;
    // A level that is not a number reads as silence rather than poisoning the decay.
    const double clamped = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    presentation_.push(clamped);
}

void NativeActionHUD::resetLevels() {
    presentation_.setLevels(std::vector<double>(NativeActionHUDPresentation::levelCount, 0.0));
    lastLevelUpdate_ = -std::numeric_limits<double>::infinity();
}

void NativeActionHUD::updateCaption(std::string_view text) {
    if (!isEnabled_ || !presentation_.showsCaption()) return;
    presentation_.setCaption(UnicodeText::trimmed(text));
}

} // namespace vell

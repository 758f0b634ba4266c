#include "Overlays/VellLiveTranscriptHUD.hpp"

#include "Base/Async/Sleep.hpp"
#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"

#include <algorithm>
#include <utility>

namespace vell {

using Phase = VellLiveTranscriptPresentation::Phase;

std::shared_ptr<VellLiveTranscriptHUD>
VellLiveTranscriptHUD::create(Executor& mainExecutor, TimerService& timers, const Clock& clock) {
    return std::make_shared<VellLiveTranscriptHUD>(Passkey{}, mainExecutor, timers, clock);
}

VellLiveTranscriptHUD::VellLiveTranscriptHUD(Passkey, Executor& mainExecutor, TimerService& timers,
                                             const Clock&)
    : executor_(mainExecutor), timers_(timers) {}

VellLiveTranscriptHUD::~VellLiveTranscriptHUD() {
    if (dismissTask_.valid()) dismissTask_.cancel();
    // The view observes the presentation and lives in the panel's window: it goes first.
    view_.reset();
    panel_.reset();
}

bool VellLiveTranscriptHUD::hasPendingHide() const noexcept {
    return dismissTask_.valid() && !dismissTask_.isCancelled() && !dismissTask_.isDone();
}

OverlaySize VellLiveTranscriptHUD::contentSize(DisplayMode displayMode,
                                               std::optional<double> visibleWidth) noexcept {
    const double available = visibleWidth ? std::max(*visibleWidth - 32, 320.0) : 688.0;
    switch (displayMode) {
    case DisplayMode::compact:
        return {std::min(available, 420.0), 44};
    case DisplayMode::expanded:
        return {std::min(available, 460.0), 118};
    case DisplayMode::off:
        break;
    }
    return {0, 0};
}

std::optional<OverlayPoint> VellLiveTranscriptHUD::placement(const OverlayScreenList& screens,
                                                             std::optional<OverlayPoint> pointer,
                                                             OverlaySize frameSize, Position position,
                                                             double reservedWidgetHeight) noexcept {
    const std::optional<std::size_t> screen = OverlayScreens::screenForPointer(screens, pointer);
    if (!screen) return std::nullopt;
    const OverlayRect& visible = screens.screens[*screen].visibleFrame;
    const OverlayRect& full = screens.screens[*screen].frame;
    const double width = std::min(frameSize.width, std::max(visible.width() - 24, 1.0));
    const double height = frameSize.height;
    // The right margin wins when both cannot hold.
    const double x =
        std::min(std::max(full.midX() - width / 2, visible.minX() + 12), visible.maxX() - width - 12);
    const double y = position == Position::bottom
                         ? std::min(visible.minY() + 12 + reservedWidgetHeight, visible.maxY() - height - 12)
                         : std::max(visible.maxY() - height - 12 - reservedWidgetHeight, visible.minY() + 12);
    return OverlayPoint{x, y};
}

void VellLiveTranscriptHUD::configure(DisplayMode displayMode, Position position,
                                      double reservedWidgetHeight) {
    if (displayMode == presentation_.displayMode && position == position_ &&
        reservedWidgetHeight == reservedWidgetHeight_) {
        return;
    }
    presentation_.displayMode = displayMode;
    position_ = position;
    reservedWidgetHeight_ = reservedWidgetHeight;
    presentation_.followsLive = true;
    presentation_.publish();
    if (!panel_) return;
    if (displayMode == DisplayMode::off) {
        // At once, without a fade; a pending automatic hide stays and finds nothing to fade.
        hide(true);
        return;
    }
    if (panel_->isVisible()) {
        configurePanelForMode();
        positionPanel();
    }
}

void VellLiveTranscriptHUD::begin() {
    dropDismissTask();
    presentation_.text.clear();
    presentation_.phase = Phase::listening;
    presentation_.followsLive = true;
    presentation_.publish();
}

void VellLiveTranscriptHUD::update(std::string_view text) {
    if (presentation_.displayMode == DisplayMode::off) return;
    std::string trimmed = UnicodeText::trimmed(text);
    if (trimmed.empty()) return;
    dropDismissTask();
    presentation_.phase = Phase::listening;
    presentation_.text = std::move(trimmed);
    presentation_.publish();
    show();
}

void VellLiveTranscriptHUD::finish(const std::optional<std::string>& finalText) {
    if (presentation_.displayMode == DisplayMode::off) return;
    if (finalText) {
        std::string trimmed = UnicodeText::trimmed(*finalText);
        if (!trimmed.empty()) presentation_.text = std::move(trimmed);
    }
    if (presentation_.text.empty()) return;
    presentation_.phase = Phase::finished;
    presentation_.publish();
    show();
    dropDismissTask();
    dismissTask_ = automaticHide(weak_from_this(), timers_, finishDwellSeconds);
    spawn(executor_, dismissTask_);
}

void VellLiveTranscriptHUD::cancel() {
    dropDismissTask();
    presentation_.text.clear();
    presentation_.publish();
    if (panel_) hide(true);
}

void VellLiveTranscriptHUD::setFollowsLive(bool followsLive) {
    if (presentation_.followsLive == followsLive) return;
    presentation_.followsLive = followsLive;
    presentation_.publish();
}

void VellLiveTranscriptHUD::dropDismissTask() {
    if (dismissTask_.valid()) dismissTask_.cancel();
    dismissTask_ = Task<void>();
}

Task<void> VellLiveTranscriptHUD::automaticHide(std::weak_ptr<VellLiveTranscriptHUD> weak,
                                                TimerService& timers, double seconds) {
    try {
        co_await sleep(timers, seconds);
        co_await checkCancellation();
    } catch (const CancellationError&) {
        co_return;
    }
    if (std::shared_ptr<VellLiveTranscriptHUD> hud = weak.lock()) hud->hide(false);
}

void VellLiveTranscriptHUD::show() {
    visibilityRevision_ = Uuid::random();
    if (!panel_) makePanel();
    configurePanelForMode();
    positionPanel();
    if (panel_->isVisible()) {
        panel_->orderFront();
        // A show during a fade-out takes the panel back to full alpha; that fade's end then finds
        // a newer revision and leaves the panel up.
        if (panel_->isFading() || panel_->alpha() < 1) panel_->animateAlpha(1, fadeInSeconds);
        return;
    }
    panel_->setAlpha(0);
    panel_->orderFront();
    panel_->animateAlpha(1, fadeInSeconds);
}

void VellLiveTranscriptHUD::hide(bool immediately) {
    if (!panel_) return;
    visibilityRevision_ = Uuid::random();
    if (immediately || !panel_->isVisible()) {
        panel_->orderOut();
        panel_->setAlpha(1);
        return;
    }
    const Uuid revision = visibilityRevision_;
    panel_->animateAlpha(0, fadeOutSeconds, [weak = weak_from_this(), revision] {
        const std::shared_ptr<VellLiveTranscriptHUD> hud = weak.lock();
        if (!hud || !hud->panel_ || hud->visibilityRevision_ != revision) return;
        hud->panel_->orderOut();
        hud->panel_->setAlpha(1);
    });
}

void VellLiveTranscriptHUD::makePanel() {
    panel_ = std::make_unique<OverlayPanel>(executor_, timers_,
                                            OverlayPanel::Options{panelLevel, {0, 0}, "Live transcript"});
    const std::weak_ptr<VellLiveTranscriptHUD> weak = weak_from_this();
    view_ = std::make_unique<VellLiveTranscriptView>(presentation_, executor_, timers_, [weak] {
        if (const std::shared_ptr<VellLiveTranscriptHUD> hud = weak.lock())
            hud->setFollowsLive(!hud->presentation_.followsLive);
    });
    panel_->setContent(view_->widget());
}

void VellLiveTranscriptHUD::configurePanelForMode() {
    if (!panel_) return;
    const OverlayScreenList screens = OverlayScreens::current();
    const std::optional<std::size_t> screen =
        OverlayScreens::screenForPointer(screens, OverlayScreens::pointerLocation());
    const std::optional<double> visibleWidth =
        screen ? std::optional<double>(screens.screens[*screen].visibleFrame.width()) : std::nullopt;
    const OverlaySize size = contentSize(presentation_.displayMode, visibleWidth);
    panel_->setContentSize(size);
    if (view_) view_->setContentSize(size);
}

void VellLiveTranscriptHUD::positionPanel() {
    if (!panel_) return;
    const std::optional<OverlayPoint> origin =
        placement(OverlayScreens::current(), OverlayScreens::pointerLocation(), panel_->frame().size,
                  position_, reservedWidgetHeight_);
    if (origin) panel_->setFrameOrigin(*origin);
}

} // namespace vell

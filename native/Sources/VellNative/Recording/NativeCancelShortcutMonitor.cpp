#include "Recording/NativeCancelShortcutMonitor.hpp"

#include "Recording/NativeShortcutController.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"

#include <utility>

namespace vell {

namespace {

// What to grab for a cancel shortcut: Escape alone, or a combination of the grammar.
std::optional<NativeShortcutController::ParsedShortcut> grabbable(const std::string& shortcut) {
    if (NativeShortcutController::matches(shortcut, NativeShortcutController::escapeKeyCode, 0))
        return NativeShortcutController::ParsedShortcut{NativeShortcutController::escapeKeyCode, 0};
    try {
        return NativeShortcutController::parse(shortcut);
    } catch (const ShortcutError&) {
        return std::nullopt;
    }
}

} // namespace

NativeCancelShortcutMonitor::NativeCancelShortcutMonitor(Executor& mainExecutor, GMainContext* context)
    : mainExecutor_(mainExecutor), context_(context) {}

NativeCancelShortcutMonitor::~NativeCancelShortcutMonitor() {
    releaseGrab();
}

void NativeCancelShortcutMonitor::setShortcut(std::string shortcut) {
    bool active = false;
    {
        std::lock_guard guard(lock_);
        shortcut_ = std::move(shortcut);
        active = active_;
    }
    // X11's form of taking effect at the next key press: the new combination is grabbed now. A
    // desktop's binding is kept between dictations, so it follows the setting at once.
    // Nothing is asked of the desktop for the same combination.
    if (grab_ && (active || keyboard_->bindsAhead())) grabCurrent();
}

std::string NativeCancelShortcutMonitor::shortcut() const {
    std::lock_guard guard(lock_);
    return shortcut_;
}

bool NativeCancelShortcutMonitor::isActive() const {
    std::lock_guard guard(lock_);
    return active_;
}

bool NativeCancelShortcutMonitor::setActive(bool active) {
    {
        std::lock_guard guard(lock_);
        active_ = active;
    }
    if (!active) {
        // A desktop's binding stays; its presses count only while active.
        if (keyboard_ && !keyboard_->bindsAhead()) releaseGrab();
        return true;
    }
    if (!openKeyboard() || !grabCurrent()) return false;
    // A desktop's binding without a key never fires.
    return !grab_ || !keyboard_->bindsAhead() || keyboard_->isHeld(*grab_);
}

void NativeCancelShortcutMonitor::bindAhead() {
    if (DesktopFacilities::shortcuts() != ShortcutFacility::globalShortcutsPortal) return;
    if (openKeyboard()) grabCurrent();
}

bool NativeCancelShortcutMonitor::openKeyboard() {
    // Input-monitoring access is a display we can open, or a portal that binds shortcuts.
    if (keyboard_ && keyboard_->isOpen()) return true;
    // A display that went away or stalled (XWayland ended or stopped) took its grab with it: a
    // new connection takes it again once the server answers.
    if (keyboard_) {
        keyboard_.reset();
        grab_.reset();
        grabbedShortcut_.clear();
    }
    auto keyboard = ShortcutKeys::create("cancel-dictation", "Cancel the dictation", context_);
    if (!keyboard->isOpen()) return false;
    keyboard_ = std::move(keyboard);
    return true;
}

bool NativeCancelShortcutMonitor::grabCurrent() {
    const std::string shortcut = this->shortcut();
    if (grab_ && grabbedShortcut_ == shortcut) return true;
    releaseGrab();
    const auto parsed = grabbable(shortcut);
    // A text outside the grammar can never match: there is nothing to watch.
    if (!parsed) return true;
    grab_ = keyboard_->grab(
        static_cast<std::uint16_t>(parsed->keyCode), NativeShortcutController::eventFlags(parsed->modifiers),
        [this](std::uint16_t keyCode, std::uint64_t flags) { handlePress(keyCode, flags); });
    if (!grab_) return false;
    grabbedShortcut_ = shortcut;
    return true;
}

void NativeCancelShortcutMonitor::releaseGrab() {
    if (!grab_ || !keyboard_) return;
    keyboard_->ungrab(*grab_);
    grab_.reset();
    grabbedShortcut_.clear();
}

void NativeCancelShortcutMonitor::handlePress(std::uint16_t keyCode, std::uint64_t flags) {
    std::string shortcut;
    {
        std::lock_guard guard(lock_);
        if (!active_) return;
        shortcut = shortcut_;
    }
    if (!NativeShortcutController::matches(shortcut, keyCode, flags)) return;
    mainExecutor_.post([match = onMatch] {
        if (match) match();
    });
}

} // namespace vell

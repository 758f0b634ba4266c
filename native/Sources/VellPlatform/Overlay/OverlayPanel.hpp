#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/TimerService.hpp"
#include "Overlay/OverlayGeometry.hpp"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace vell {

// A floating panel for status overlays: an undecorated GTK toplevel on X11 that never takes the
// focus (notification type, WM_HINTS input False, not focused when mapped), stays above other
// windows on every desktop, is left out of task bars and pagers, and has an RGBA visual so that
// its content may be translucent. Showing it raises it without asking the window manager to
// activate it, so the application in front stays in front. In a Wayland session it is a layer
// surface or an XWayland override-redirect window instead (see OverlayDisplay.hpp).
//
// Alpha is the window's opacity (_NET_WM_WINDOW_OPACITY, honoured by a compositor). GTK 3 cannot
// animate it, so fades step it on `timers` at about 60 steps a second; every step and the
// completion run as jobs on `mainExecutor`.
//
// Main thread only (the thread that iterates GTK's context, where `mainExecutor` runs its jobs);
// GTK must be initialised. `mainExecutor` and `timers` must outlive the panel. The panel owns its
// window and destroys it with itself; a fade still running then never completes.
class OverlayPanel {
  public:
    struct Options {
        // Stacking among this process's panels: showing a panel keeps every visible panel of a
        // higher level above it.
        int level = 0;
        OverlaySize contentSize{0, 0};
        std::string title;
    };
    using Completion = std::function<void()>;

    // Steps of a fade per second.
    static constexpr double stepsPerSecond = 60;

    OverlayPanel(Executor& mainExecutor, TimerService& timers, Options options);
    ~OverlayPanel();
    OverlayPanel(const OverlayPanel&) = delete;
    OverlayPanel& operator=(const OverlayPanel&) = delete;

    GtkWindow* window() const noexcept;
    // Puts `content` (a floating or owned widget) into the panel, replacing what was there.
    void setContent(GtkWidget* content);

    OverlaySize contentSize() const noexcept;
    // Changes the size and keeps the bottom-left corner where it was.
    void setContentSize(OverlaySize size);
    // The frame in bottom-left desktop coordinates (see OverlayGeometry); the origin is the last
    // one set.
    OverlayRect frame() const noexcept;
    void setFrameOrigin(OverlayPoint origin);

    bool isVisible() const noexcept;
    // Maps the panel if needed and raises it above other windows, without activating it.
    void orderFront();
    void orderOut();

    double alpha() const noexcept;
    // Sets the alpha at once; a running fade stops there and reports its completion.
    void setAlpha(double alpha);
    // Moves the alpha from its current value to `target` over `seconds`, then calls `completion`
    // on the main executor. A fade replaced by a newer one (or by setAlpha) also reports its
    // completion, at the moment it is replaced and without reaching its target: callers that must
    // know whether their own change still holds compare a revision of their own.
    void animateAlpha(double target, double seconds, Completion completion = {});
    bool isFading() const noexcept;

    struct State;

  private:
    void applyAlpha(double alpha);
    void applyGeometry();
    void stopFade();

    std::shared_ptr<State> state_;
};

} // namespace vell

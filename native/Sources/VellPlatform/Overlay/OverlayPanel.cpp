#include "Overlay/OverlayPanel.hpp"

#include "Overlay/OverlayDisplay.hpp"
#include "Overlay/OverlayScreens.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vell {

struct OverlayPanel::State {
    Executor* executor = nullptr;
    TimerService* timers = nullptr;
    GtkWindow* window = nullptr;
    int level = 0;
    OverlaySize size;
    OverlayPoint origin;
    double alpha = 1;

    struct Fade {
        std::uint64_t id = 0;
        std::vector<TimerService::TimerId> timers;
        Completion completion;
        double from = 1;
        double to = 1;
        int steps = 1;
    };
    std::optional<Fade> fade;
    std::uint64_t nextFadeId = 1;
};

namespace {

// The panels of this process, for stacking by level. Main thread only.
std::vector<OverlayPanel::State*>& livePanels() {
    static std::vector<OverlayPanel::State*> panels;
    return panels;
}

gboolean clearBackground(GtkWidget*, cairo_t* cairo, gpointer) {
    // Transparent where the content does not draw; the content is drawn after this handler.
    cairo_save(cairo);
    cairo_set_source_rgba(cairo, 0, 0, 0, 0);
    cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cairo);
    cairo_restore(cairo);
    return FALSE;
}

double desktopHeight(GtkWindow* window) {
    GdkScreen* screen = gtk_window_get_screen(window);
    GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
    return root != nullptr ? gdk_window_get_height(root) : 0;
}

void raise(GtkWindow* window) {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(native);
}

// The window manager's opacity (_NET_WM_WINDOW_OPACITY), which a compositor applies to the whole
// window. gtk_widget_set_opacity would instead paint the content translucent on an RGBA window and
// leave the property alone.
void setWindowOpacity(GtkWindow* window, double alpha) {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_set_opacity(native, alpha);
}

} // namespace

OverlayPanel::OverlayPanel(Executor& mainExecutor, TimerService& timers, Options options)
    : state_(std::make_shared<State>()) {
    state_->executor = &mainExecutor;
    state_->timers = &timers;
    state_->level = options.level;
    state_->size = options.contentSize;

    const OverlayDisplay& where = OverlayDisplay::current();
    // Override-redirect on XWayland: no window manager focuses or places it.
    const bool popup = where.kind == OverlayDisplay::Kind::xwaylandPopup;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window);
    state_->window = window;
    if (popup) gtk_window_set_screen(window, gdk_display_get_default_screen(where.display));
    if (where.kind == OverlayDisplay::Kind::layerShell) {
        // Above every window, never given the keyboard, placed by margins from the top-left corner
        // of its monitor and not pushed aside by panels and bars.
        gtk_layer_init_for_window(window);
        gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        gtk_layer_set_exclusive_zone(window, -1);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
        gtk_layer_set_namespace(window, options.title.empty() ? "overlay" : options.title.c_str());
    }
    if (!options.title.empty()) gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_gravity(window, GDK_GRAVITY_NORTH_WEST);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(window)))
        gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(clearBackground), nullptr);
    applyGeometry();
    // The X window exists from here on, with every hint in place before the first map.
    gtk_widget_realize(GTK_WIDGET(window));
    setWindowOpacity(window, state_->alpha);
    livePanels().push_back(state_.get());
}

OverlayPanel::~OverlayPanel() {
    if (state_->fade) {
        for (TimerService::TimerId id : state_->fade->timers)
            state_->timers->cancel(id);
        state_->fade.reset();
    }
    auto& panels = livePanels();
    panels.erase(std::remove(panels.begin(), panels.end(), state_.get()), panels.end());
    gtk_widget_destroy(GTK_WIDGET(state_->window));
    g_object_unref(state_->window);
}

GtkWindow* OverlayPanel::window() const noexcept {
    return state_->window;
}

void OverlayPanel::setContent(GtkWidget* content) {
    if (GtkWidget* previous = gtk_bin_get_child(GTK_BIN(state_->window)))
        gtk_container_remove(GTK_CONTAINER(state_->window), previous);
    if (content != nullptr) {
        gtk_container_add(GTK_CONTAINER(state_->window), content);
        gtk_widget_show_all(content);
    }
}

OverlaySize OverlayPanel::contentSize() const noexcept {
    return state_->size;
}

void OverlayPanel::setContentSize(OverlaySize size) {
    state_->size = size;
    applyGeometry();
}

OverlayRect OverlayPanel::frame() const noexcept {
    return OverlayRect{state_->origin, state_->size};
}

void OverlayPanel::setFrameOrigin(OverlayPoint origin) {
    state_->origin = origin;
    applyGeometry();
}

void OverlayPanel::applyGeometry() {
    GtkWindow* window = state_->window;
    const int width = std::max(1, static_cast<int>(std::lround(state_->size.width)));
    const int height = std::max(1, static_cast<int>(std::lround(state_->size.height)));
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
    gtk_window_resize(window, width, height);
    const OverlayPoint topLeft = OverlayScreens::topLeftOrigin(frame(), desktopHeight(window));
    const int x = static_cast<int>(std::lround(topLeft.x));
    const int y = static_cast<int>(std::lround(topLeft.y));
    if (gtk_layer_is_layer_window(window)) {
        // A layer surface has no desktop position: it sits on one monitor, at margins from it.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        GdkRectangle geometry{};
        if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &geometry);
        gtk_layer_set_monitor(window, monitor);
        gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x - geometry.x);
        gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y - geometry.y);
        return;
    }
    gtk_window_move(window, x, y);
}

bool OverlayPanel::isVisible() const noexcept {
    return gtk_widget_get_visible(GTK_WIDGET(state_->window));
}

void OverlayPanel::orderFront() {
    gtk_widget_show(GTK_WIDGET(state_->window));
    raise(state_->window);
    // Panels of a higher level go back on top, lowest first.
    std::vector<State*> above;
    for (State* other : livePanels())
        if (other != state_.get() && other->level > state_->level &&
            gtk_widget_get_visible(GTK_WIDGET(other->window)))
            above.push_back(other);
    std::stable_sort(above.begin(), above.end(), [](State* a, State* b) { return a->level < b->level; });
    for (State* other : above)
        raise(other->window);
}

void OverlayPanel::orderOut() {
    gtk_widget_hide(GTK_WIDGET(state_->window));
}

double OverlayPanel::alpha() const noexcept {
    return state_->alpha;
}

void OverlayPanel::applyAlpha(double alpha) {
    state_->alpha = std::clamp(alpha, 0.0, 1.0);
    setWindowOpacity(state_->window, state_->alpha);
}

void OverlayPanel::setAlpha(double alpha) {
    stopFade();
    applyAlpha(alpha);
}

bool OverlayPanel::isFading() const noexcept {
    return state_->fade.has_value();
}

void OverlayPanel::stopFade() {
    if (!state_->fade) return;
    State::Fade fade = std::move(*state_->fade);
    state_->fade.reset();
    for (TimerService::TimerId id : fade.timers)
        state_->timers->cancel(id);
    if (fade.completion) state_->executor->post(std::move(fade.completion));
}

void OverlayPanel::animateAlpha(double target, double seconds, Completion completion) {
    stopFade();
    target = std::clamp(target, 0.0, 1.0);
    if (!(seconds > 0)) {
        applyAlpha(target);
        if (completion) state_->executor->post(std::move(completion));
        return;
    }
    State::Fade fade;
    fade.id = state_->nextFadeId++;
    fade.completion = std::move(completion);
    fade.from = state_->alpha;
    fade.to = target;
    fade.steps = std::max(1, static_cast<int>(std::ceil(seconds * stepsPerSecond)));
    // Every step is armed now, so that a fade's end does not depend on how promptly the main
    // thread ran the steps before it.
    const std::weak_ptr<State> weak = state_;
    for (int step = 1; step <= fade.steps; ++step) {
        const double at = seconds * step / fade.steps;
        fade.timers.push_back(
            state_->timers->schedule(at, [weak, executor = state_->executor, id = fade.id, step] {
                executor->post([weak, id, step] {
                    const std::shared_ptr<State> state = weak.lock();
                    if (!state || !state->fade || state->fade->id != id) return;
                    State::Fade& running = *state->fade;
                    const double progress = static_cast<double>(step) / running.steps;
                    state->alpha = running.from + (running.to - running.from) * progress;
                    if (step == running.steps) state->alpha = running.to;
                    setWindowOpacity(state->window, state->alpha);
                    if (step < running.steps) return;
                    Completion done = std::move(running.completion);
                    state->fade.reset();
                    if (done) done();
                });
            }));
    }
    state_->fade = std::move(fade);
}

} // namespace vell

/*
 * Builds the GTK widgets of the live caption and refreshes them when the shared presentation
 * publishes. update() carries the state to the screen: it picks the compact or the expanded body,
 * cuts the caption to its last words for the ticker, and keeps the wrapped label's text and scroll
 * position in step. Two Animation objects drive the ticker's cross-fade and the scroll, their
 * steps coming back through the executor. The draw handlers in Parts read the resulting fields
 * when GTK asks for a frame. The destructor cuts the observer, the animations and the adjustment's
 * handler before it destroys the widgets.
 */
#include "Overlays/VellLiveTranscriptView.hpp"

#include "Base/UnicodeText.hpp"
#include "Overlays/CaptionTail.hpp"
#include "Session/DesignTokens.hpp"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

namespace vell {

namespace {

using Mode = VellSettings::LiveTranscriptDisplay;
using Phase = VellLiveTranscriptPresentation::Phase;

// Ease-out: fast at first, settling at the end.
double easeOut(double progress) {
    // Cubic: half the progress gives 1 - 0.5 × 0.5 × 0.5 = 0.875. Progress outside 0 to 1 is
    // clamped, so the result stays in that range too.
    const double p = std::clamp(progress, 0.0, 1.0);
    return 1 - (1 - p) * (1 - p) * (1 - p);
}

VellColor captionLabelColor() {
    return VellToken(VellToken::text).color(true);
}
VellColor secondaryColor() {
    return VellToken(VellToken::muted).color(true);
}

void captionSetSource(cairo_t* cairo, const VellColor& color, double opacity = 1) {
    cairo_set_source_rgba(cairo, color.red, color.green, color.blue, color.opacity * opacity);
}

void captionRoundedRectangle(cairo_t* cairo, double x, double y, double width, double height, double radius) {
    // Capped at half the shorter side, so that neighbouring arcs cannot overlap: 420 × 44 with a
    // radius of 30 is drawn with 22. Zero is the floor, because drawCard passes its radius less
    // 0.5.
    radius = std::max(0.0, std::min({radius, width / 2, height / 2}));
    const double half = std::numbers::pi / 2;
    // A new sub-path keeps cairo from joining an earlier point to the first arc. The arcs run
    // clockwise from the top right corner, and cairo adds the straight sides between them.
    cairo_new_sub_path(cairo);
    cairo_arc(cairo, x + width - radius, y + radius, radius, -half, 0);
    cairo_arc(cairo, x + width - radius, y + height - radius, radius, 0, half);
    cairo_arc(cairo, x + radius, y + height - radius, radius, half, 2 * half);
    cairo_arc(cairo, x + radius, y + radius, radius, 2 * half, 3 * half);
    cairo_close_path(cairo);
}

void drawCard(cairo_t* cairo, double width, double height, double radius) {
    captionRoundedRectangle(cairo, 0, 0, width, height, radius);
    captionSetSource(cairo, VellToken(VellToken::surface).color(true), VellLiveTranscriptView::cardOpacity);
    cairo_fill(cairo);
    // Inset by half a pixel, so that the 1-wide stroke covers 0 to 1 and does not lose its outer
    // half at the edge. The path is built again because cairo_fill consumed the first one.
    captionRoundedRectangle(cairo, 0.5, 0.5, width - 1, height - 1, radius - 0.5);
    captionSetSource(cairo, captionLabelColor(), 0.12);
    cairo_set_line_width(cairo, 1);
    cairo_stroke(cairo);
}

// Channels run from 0 to 1 here and from 0 to 255 in CSS: 0.2 becomes 51.
std::string cssColor(const VellColor& color) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "rgba(%d, %d, %d, %.3f)",
                  static_cast<int>(std::lround(color.red * 255)),
                  static_cast<int>(std::lround(color.green * 255)),
                  static_cast<int>(std::lround(color.blue * 255)), color.opacity);
    return buffer;
}

// The provider goes to this one widget's style context, so its rules do not match the widget's
// children: the padding of the expanded box leaves the header box inside it alone.
void addCss(GtkWidget* widget, const std::string& css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider.
    g_object_unref(provider);
}

// update() calls this at each publish, so role and name are written only when they differ, and
// accessibility clients hear of real changes only.
void captionSetAccessible(GtkWidget* widget, const std::string& name, AtkRole role) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (accessible == nullptr) return;
    if (atk_object_get_role(accessible) != role) atk_object_set_role(accessible, role);
    const char* current = atk_object_get_name(accessible);
    if (current == nullptr || name != current) atk_object_set_name(accessible, name.c_str());
}

// One unwrapped layout in the ticker's font per thread and font family: a fresh one would look
// the font up again for every measurement.
PangoLayout* tickerMeasurer() {
    // The map owns the layouts: callers must not release the one they get, and must set their own
    // text on it before measuring.
    thread_local std::map<std::string, std::unique_ptr<PangoLayout, decltype(&g_object_unref)>> layouts;
    PangoFontDescription* font = newCaptionFont(VellLiveTranscriptView::tickerFontSize);
    // Copied into a string, since Pango returns a pointer into the description, which is freed
    // below.
    const std::string family = pango_font_description_get_family(font);
    auto found = layouts.find(family);
    if (found == layouts.end()) {
        std::unique_ptr<PangoContext, decltype(&g_object_unref)> context(
            pango_font_map_create_context(pango_cairo_font_map_get_default()), g_object_unref);
        PangoLayout* layout = pango_layout_new(context.get());
        pango_layout_set_font_description(layout, font);
        found = layouts
                    .emplace(family,
                             std::unique_ptr<PangoLayout, decltype(&g_object_unref)>(layout, g_object_unref))
                    .first;
    }
    pango_font_description_free(font);
    return found->second.get();
}

// The previous word of `text` ending at `end` (exclusive), skipping white space before it;
// `end` moves to the word's start. Nothing when no word is left.
std::optional<std::string_view> previousWord(std::string_view text, std::int32_t& end) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto isSpaceBefore = [&](std::int32_t at, std::int32_t& start) {
        std::int32_t offset = at;
        UChar32 scalar = 0;
        // Steps back over one whole code point, so a word is not cut inside a UTF-8 sequence.
        // Malformed bytes yield a negative scalar, which counts as part of a word.
        U8_PREV(bytes, 0, offset, scalar);
        start = offset;
        return scalar >= 0 && UnicodeText::isWhiteSpaceScalar(scalar);
    };
    std::int32_t start = 0;
    // With "hello world " and `end` at 12, this loop moves `end` to 11, before the trailing space;
    // the loop below moves it on to 6, and the result is "world".
    while (end > 0 && isSpaceBefore(end, start))
        end = start;
    if (end == 0) return std::nullopt;
    const std::int32_t wordEnd = end;
    while (end > 0 && !isSpaceBefore(end, start))
        end = start;
    return text.substr(static_cast<std::size_t>(end), static_cast<std::size_t>(wordEnd - end));
}

} // namespace

// Takes words from the end backwards until the next one would not fit, so a long dictation costs
// no more measuring than the words shown and one more. Words are joined by single spaces, so line
// breaks and runs of white space collapse.
std::string captionWindow(std::string_view text, double width) {
    std::int32_t end = static_cast<std::int32_t>(text.size());
    std::string taken;
    PangoLayout* layout = nullptr;
    while (const std::optional<std::string_view> word = previousWord(text, end)) {
        std::string candidate(*word);
        // The first word is taken unmeasured: a single word wider than the room is returned whole,
        // and drawCompact ellipsizes it.
        if (!taken.empty()) {
            candidate += ' ';
            candidate += taken;
            // Measured in the font that drawCompact uses; in another one the kept words could
            // overflow and lose their end, which is the newest part.
            if (layout == nullptr) layout = tickerMeasurer();
            pango_layout_set_text(layout, candidate.data(), static_cast<int>(candidate.size()));
            PangoRectangle logical{};
            pango_layout_get_extents(layout, nullptr, &logical);
            // In Pango units, so that a line exactly as wide as the room still fits.
            if (logical.width > width * PANGO_SCALE) break;
        }
        taken = std::move(candidate);
    }
    // Empty or blank text has no words and comes back as it is.
    if (taken.empty()) return std::string(text);
    return taken;
}

// Progress steps at about 60 a second on the timers, each run as a job on the executor; the last
// step reports 1. Starting again replaces a running animation; a stopped one reports nothing more.
class VellLiveTranscriptView::Animation {
  public:
    using Step = std::function<void(double)>;
    static constexpr double stepsPerSecond = 60;

    Animation(Executor& executor, TimerService& timers) : executor_(executor), timers_(timers) {}
    ~Animation() { stop(); }
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    void start(double seconds, Step step) {
        stop();
        state_ = std::make_shared<State>();
        state_->step = std::move(step);
        // At least one step, so that a duration of 0 still reports 1. Half a second makes 30
        // steps; the 15th is due after 0.25 seconds and reports 0.5.
        const int steps = std::max(1, static_cast<int>(std::ceil(seconds * stepsPerSecond)));
        const std::weak_ptr<State> weak = state_;
        Executor* executor = &executor_;
        // Every step is armed now, so that the end does not depend on how promptly the main
        // thread ran the steps before it.
        for (int index = 1; index <= steps; ++index) {
            // The timer callback only posts; the state is read in the posted job. The executor is
            // held by plain pointer, so it has to outlive the pending timers.
            scheduled_.push_back(timers_.schedule(seconds * index / steps, [weak, executor, index, steps] {
                executor->post([weak, index, steps] {
                    const std::shared_ptr<State> state = weak.lock();
                    if (!state || state->done) return;
                    // Set before the step runs, so that running() is already false during the last
                    // step, and a job arriving after it is dropped.
                    if (index == steps) state->done = true;
                    // A copy: the step may start a new animation, which drops this state.
                    const Step step = state->step;
                    step(static_cast<double>(index) / steps);
                });
            }));
        }
    }
    // Cancelling deals with timers that have not fired. Dropping the state deals with jobs already
    // posted, whose weak pointer then finds nothing.
    void stop() {
        for (TimerService::TimerId id : scheduled_)
            timers_.cancel(id);
        scheduled_.clear();
        state_.reset();
    }
    bool running() const noexcept { return state_ && !state_->done; }

  private:
    // Fresh for each start, so that leftover jobs of an earlier animation cannot drive the next
    // one.
    struct State {
        Step step;
        bool done = false;
    };

    Executor& executor_;
    TimerService& timers_;
    std::vector<TimerService::TimerId> scheduled_;
    std::shared_ptr<State> state_;
};

// The signal handlers, static because GTK calls them through C function pointers; those that need
// the view get it from `data`. As a nested type they may use its private members.
struct VellLiveTranscriptView::Parts {
    // The compact body: card and ticker in one drawing.
    static gboolean drawCompact(GtkWidget* widget, cairo_t* cairo, gpointer data) {
        const auto* view = static_cast<const VellLiveTranscriptView*>(data);
        const double width = gtk_widget_get_allocated_width(widget);
        const double height = gtk_widget_get_allocated_height(widget);
        drawCard(cairo, width, height, compactCornerRadius);
        // The 24 are the two side insets of 12. tickerWidth() subtracts the same amount; if the
        // two differed, words cut to fit there could be ellipsized here.
        const double room = std::max(1.0, width - 24);
        PangoLayout* layout = pango_cairo_create_layout(cairo);
        PangoFontDescription* font = newCaptionFont(tickerFontSize);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_width(layout, static_cast<int>(room * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        const auto show = [&](const std::string& words, double opacity) {
            if (words.empty() || opacity <= 0) return;
            pango_layout_set_text(layout, words.data(), static_cast<int>(words.size()));
            // The height sets the line on the bottom inset: a line of 18 in a card of 44 starts at
            // 44 - 8 - 18 = 18.
            int lineHeight = 0;
            pango_layout_get_pixel_size(layout, nullptr, &lineHeight);
            // Bottom-leading inside insets of 12 across and 8 down.
            cairo_move_to(cairo, 12, std::max(8.0, height - 8 - lineHeight));
            captionSetSource(cairo, captionLabelColor(), opacity);
            pango_cairo_show_layout(cairo, layout);
        };
        // Cross-fade: at a progress of 0.5 the new words have an opacity of 0.875 and the previous
        // ones 0.125.
        const double shown = easeOut(view->tickerProgress_);
        show(view->previousTickerWords_, 1 - shown);
        show(view->tickerWords_, shown);
        g_object_unref(layout);
        return TRUE;
    }
    // The expanded body's card, under its children.
    static gboolean drawExpanded(GtkWidget* widget, cairo_t* cairo, gpointer) {
        drawCard(cairo, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                 expandedCornerRadius);
        // FALSE lets the box's own handler run next and draw the children over the card; TRUE
        // would leave them out.
        return FALSE;
    }
    static gboolean drawDot(GtkWidget* widget, cairo_t* cairo, gpointer data) {
        const auto* view = static_cast<const VellLiveTranscriptView*>(data);
        const double side =
            std::min(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
        cairo_arc(cairo, side / 2, side / 2, side / 2, 0, 2 * std::numbers::pi);
        captionSetSource(cairo, view->presentation_.phase == Phase::listening ? VellToken(VellToken::ok).color(true)
                                                                       : secondaryColor());
        cairo_fill(cairo);
        return TRUE;
    }
    // The scrolled text is drawn into a group, which the fade then masks; the class handler is
    // skipped, since the child is drawn here.
    static gboolean drawMasked(GtkWidget* host, cairo_t* cairo, gpointer data) {
        auto* view = static_cast<VellLiveTranscriptView*>(data);
        const double height = gtk_widget_get_allocated_height(host);
        cairo_push_group(cairo);
        gtk_container_propagate_draw(GTK_CONTAINER(host), view->scrolled_, cairo);
        cairo_pop_group_to_source(cairo);
        // Only the alpha of the stops counts in a mask: the text is invisible at the top edge and
        // opaque from the middle of the fade down. The length is at least 1, so the gradient does
        // not collapse in a host without height.
        cairo_pattern_t* fade = cairo_pattern_create_linear(0, 0, 0, std::max(1.0, height * topFadeShare));
        cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 0);
        cairo_pattern_add_color_stop_rgba(fade, 0.5, 0, 0, 0, 1);
        cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 1);
        cairo_pattern_set_extend(fade, CAIRO_EXTEND_PAD);
        cairo_mask(cairo, fade);
        cairo_pattern_destroy(fade);
        return TRUE;
    }
    // Changes nothing itself: the owner's callback does, and the new icon comes with the publish
    // that follows.
    static void toggled(GtkButton*, gpointer data) {
        auto* view = static_cast<VellLiveTranscriptView*>(data);
        if (view->onToggleFollow_) view->onToggleFollow_();
    }
    static void expandedMapped(GtkWidget*, gpointer data) {
        // Every showing starts at the newest words, whatever following says.
        static_cast<VellLiveTranscriptView*>(data)->scrollToBottom(false);
    }
    static void adjustmentChanged(GtkAdjustment*, gpointer data) {
        // The text's new height arrives after the change that caused it: a follow whose animation
        // is over lands on the new bottom; a running one reads the bottom at every step.
        auto* view = static_cast<VellLiveTranscriptView*>(data);
        // While following, the flag stays set after a landing, so each later growth of the text
        // lands again. Setting the value emits "value-changed", not "changed", so this handler
        // does not call itself.
        if (!view->followPending_ || view->scrollAnimation_->running()) return;
        view->scrollToBottom(false);
        // A showing lands at the bottom once even when following is paused, then stays put.
        if (!view->presentation_.followsLive) view->followPending_ = false;
    }
    // setContentSize calls this too, with a null rectangle, so the rectangle must not be read.
    static void compactResized(GtkWidget*, GdkRectangle*, gpointer data) {
        auto* view = static_cast<VellLiveTranscriptView*>(data);
        if (view->presentation_.displayMode == Mode::expanded) return;
        std::string words = captionWindow(view->presentation_.text, view->tickerWidth());
        if (words == view->tickerWords_) return;
        // A new width is no new caption: no transition.
        view->tickerAnimation_->stop();
        view->tickerWords_ = std::move(words);
        // No previous words and a progress of 1 are the resting state; without them a stopped
        // transition would leave both texts partly visible.
        view->previousTickerWords_.clear();
        view->tickerProgress_ = 1;
    }
};

// Builds both bodies at once and lets update() choose the visible one. The presentation is kept by
// reference and the signals carry a plain `this`, so the presentation has to outlive the view, and
// the view has to stay at its address.
VellLiveTranscriptView::VellLiveTranscriptView(const VellLiveTranscriptPresentation& presentation,
                                               Executor& mainExecutor, TimerService& timers,
                                               std::function<void()> onToggleFollow)
    : presentation_(presentation), onToggleFollow_(std::move(onToggleFollow)),
      tickerAnimation_(std::make_unique<Animation>(mainExecutor, timers)),
      scrollAnimation_(std::make_unique<Animation>(mainExecutor, timers)) {
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Sinking the floating reference makes the view an owner, so the root stays valid when a
    // container lets go of it.
    g_object_ref_sink(root_);

    compact_ = gtk_drawing_area_new();
    gtk_widget_set_hexpand(compact_, TRUE);
    gtk_widget_set_vexpand(compact_, TRUE);
    g_signal_connect(compact_, "draw", G_CALLBACK(Parts::drawCompact), this);
    g_signal_connect(compact_, "size-allocate", G_CALLBACK(Parts::compactResized), this);
    gtk_box_pack_start(GTK_BOX(root_), compact_, TRUE, TRUE, 0);

    expanded_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_app_paintable(expanded_, TRUE);
    gtk_widget_set_hexpand(expanded_, TRUE);
    gtk_widget_set_vexpand(expanded_, TRUE);
    gtk_widget_set_margin_start(expanded_, 0);
    g_signal_connect(expanded_, "draw", G_CALLBACK(Parts::drawExpanded), this);
    g_signal_connect(expanded_, "map", G_CALLBACK(Parts::expandedMapped), this);
    gtk_box_pack_start(GTK_BOX(root_), expanded_, TRUE, TRUE, 0);

    // Insets of 14 across and 10 down, as borders of the box so that its card fills the panel.
    addCss(expanded_, "box { padding: 10px 14px; }");

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(expanded_), header, FALSE, FALSE, 0);
    dot_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(dot_, 6, 6);
    gtk_widget_set_valign(dot_, GTK_ALIGN_CENTER);
    g_signal_connect(dot_, "draw", G_CALLBACK(Parts::drawDot), this);
    gtk_box_pack_start(GTK_BOX(header), dot_, FALSE, FALSE, 0);
    stateLabel_ = gtk_label_new("Live text");
    gtk_widget_set_valign(stateLabel_, GTK_ALIGN_CENTER);
    addCss(stateLabel_,
           "label { font-size: 11px; font-weight: 600; color: " + cssColor(secondaryColor()) + "; }");
    gtk_box_pack_start(GTK_BOX(header), stateLabel_, FALSE, FALSE, 0);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(header), spacer, TRUE, TRUE, 0);
    followButton_ = gtk_button_new();
    gtk_widget_set_name(followButton_, "live-caption-follow");
    gtk_button_set_relief(GTK_BUTTON(followButton_), GTK_RELIEF_NONE);
    // The button takes no keyboard focus; clicks still reach it.
    gtk_widget_set_can_focus(followButton_, FALSE);
    gtk_widget_set_size_request(followButton_, 22, 18);
    gtk_widget_set_valign(followButton_, GTK_ALIGN_CENTER);
    // The theme's padding and minimum sizes are cleared, since they could push the button past the
    // 22 × 18 requested above.
    addCss(followButton_, "button { padding: 0; min-width: 0; min-height: 0; border: none; box-shadow: none; "
                          "background: none; color: " +
                              cssColor(captionLabelColor()) + "; }");
    followImage_ = gtk_image_new_from_icon_name(followIconName(true), GTK_ICON_SIZE_MENU);
    gtk_image_set_pixel_size(GTK_IMAGE(followImage_), 10);
    gtk_container_add(GTK_CONTAINER(followButton_), followImage_);
    g_signal_connect(followButton_, "clicked", G_CALLBACK(Parts::toggled), this);
    gtk_box_pack_end(GTK_BOX(header), followButton_, FALSE, FALSE, 0);

    scrolled_ = gtk_scrolled_window_new(nullptr, nullptr);
    // No sideways scrolling: the label wraps to the width and only its height grows, which the
    // vertical adjustment then reports.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scrolled_, TRUE);
    // "changed" reports new bounds or a new page size, not a new position, so scrolling by hand
    // does not trigger the follow.
    g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled_)), "changed",
                     G_CALLBACK(Parts::adjustmentChanged), this);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    textLabel_ = gtk_label_new("");
    gtk_widget_set_name(textLabel_, "live-caption-text");
    gtk_label_set_line_wrap(GTK_LABEL(textLabel_), TRUE);
    // Breaks inside a word that is wider than the line; otherwise a long word would raise the
    // minimum width of the label and of everything around it.
    gtk_label_set_line_wrap_mode(GTK_LABEL(textLabel_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(textLabel_), 0);
    gtk_label_set_yalign(GTK_LABEL(textLabel_), 0);
    gtk_widget_set_hexpand(textLabel_, TRUE);
    addCss(textLabel_, "label { font-size: 14px; font-weight: 500; color: " + cssColor(captionLabelColor()) + "; }");
    gtk_box_pack_start(GTK_BOX(content), textLabel_, FALSE, FALSE, 0);
    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(bottom, "live-caption-bottom");
    gtk_widget_set_size_request(bottom, -1, 1);
    gtk_box_pack_start(GTK_BOX(content), bottom, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(scrolled_), content);
    GtkWidget* fadeHost = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_app_paintable(fadeHost, TRUE);
    gtk_box_pack_start(GTK_BOX(fadeHost), scrolled_, TRUE, TRUE, 0);
    g_signal_connect(fadeHost, "draw", G_CALLBACK(Parts::drawMasked), this);
    gtk_box_pack_start(GTK_BOX(expanded_), fadeHost, TRUE, TRUE, 0);

    // The panel shows everything it is given; which body shows is decided here.
    gtk_widget_show_all(expanded_);
    gtk_widget_show(compact_);
    // Set after the showing, because gtk_widget_show_all does nothing on a widget with this flag.
    // From here on a show_all from the panel skips both bodies, and the choice made in update()
    // stands.
    gtk_widget_set_no_show_all(compact_, TRUE);
    gtk_widget_set_no_show_all(expanded_, TRUE);

    // Registered last, since update() touches widgets of both bodies. observe() calls nothing by
    // itself, so the first state is applied by hand.
    observer_ = presentation_.observe([this] { update(); });
    update();
}

// The observer and both animations capture the view, so they end before its widgets go. scrolled_
// must still exist here: the view has to go before a container that would destroy its widgets.
VellLiveTranscriptView::~VellLiveTranscriptView() {
    presentation_.removeObserver(observer_);
    tickerAnimation_->stop();
    scrollAnimation_->stop();
    // The adjustment is reference-counted on its own and may outlive the scrolled window, so its
    // handler is disconnected by hand.
    g_signal_handlers_disconnect_by_data(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled_)),
                                         this);
    gtk_widget_destroy(root_);
    g_object_unref(root_);
}

// The icon shows what a click will do, not the current state: pause while following, down while
// paused. followHelp words it the same way.
const char* VellLiveTranscriptView::followIconName(bool following) noexcept {
    return following ? "media-playback-pause-symbolic" : "go-down-symbolic";
}

const char* VellLiveTranscriptView::followHelp(bool following) noexcept {
    return following ? "Pause auto-scroll" : "Follow newest words";
}

bool VellLiveTranscriptView::tickerIsAnimating() const noexcept {
    return tickerAnimation_->running();
}

// The size is stored first, since tickerWidth() falls back on it while the compact body is
// unmapped. The words are then cut anew: a width of 420 leaves 396.
void VellLiveTranscriptView::setContentSize(OverlaySize size) {
    contentSize_ = size;
    gtk_widget_set_size_request(root_, static_cast<int>(std::lround(size.width)),
                                static_cast<int>(std::lround(size.height)));
    Parts::compactResized(compact_, nullptr, this);
    gtk_widget_queue_draw(compact_);
}

// GTK reports 1 for a widget that has had no allocation, hence the test for more than 1. The
// result is at least 1, where a content width of 0 would give -24.
double VellLiveTranscriptView::tickerWidth() const noexcept {
    const double allocated = gtk_widget_get_allocated_width(compact_);
    // Before the first allocation (or while hidden) the panel's size stands for it.
    const double width = gtk_widget_get_mapped(compact_) && allocated > 1 ? allocated : contentSize_.width;
    return std::max(1.0, width - 24);
}

// Runs at each publish, whichever field changed, so the ticker and the label are compared with
// what they already show before anything restarts. Off is handled like compact.
void VellLiveTranscriptView::update() {
    const VellLiveTranscriptPresentation& p = presentation_;
    const bool expanded = p.displayMode == Mode::expanded;
    // Visibility comes first, because tickerWidth() depends on whether the compact body is mapped.
    gtk_widget_set_visible(compact_, !expanded);
    gtk_widget_set_visible(expanded_, expanded);

    // Ticker: animated only while the caption is live and followed.
    if (!expanded) {
        std::string words = captionWindow(p.text, tickerWidth());
        if (words != tickerWords_) {
            const bool following = p.phase == Phase::listening && p.followsLive;
            // Must precede the assignment below, which overwrites the old words. In the middle of
            // a transition the words fading in become the previous ones, and those fading out are
            // dropped.
            previousTickerWords_ = following ? std::move(tickerWords_) : std::string();
            tickerWords_ = std::move(words);
            tickerAnimation_->stop();
            tickerProgress_ = 1;
            if (following) {
                tickerProgress_ = 0;
                // A plain `this` is enough, since the destructor stops the animation.
                tickerAnimation_->start(tickerTransitionSeconds, [this](double progress) {
                    tickerProgress_ = progress;
                    if (progress >= 1) previousTickerWords_.clear();
                    gtk_widget_queue_draw(compact_);
                });
            }
        }
    }
    // The accessible name carries the whole caption, not just the tail the ticker has room for.
    captionSetAccessible(compact_, "Live transcript: " + p.text, ATK_ROLE_LABEL);
    captionSetAccessible(root_, "Live transcript", ATK_ROLE_PANEL);
    captionSetAccessible(expanded_, "Live transcript", ATK_ROLE_PANEL);

    // Header.
    const bool listening = p.phase == Phase::listening;
    gtk_label_set_text(GTK_LABEL(stateLabel_), listening ? "Live text" : "Finished");
    gtk_image_set_from_icon_name(GTK_IMAGE(followImage_), followIconName(p.followsLive), GTK_ICON_SIZE_MENU);
    gtk_image_set_pixel_size(GTK_IMAGE(followImage_), 10);
    const char* help = followHelp(p.followsLive);
    // GTK hands out a copy, or null when no tooltip is set; the copy is freed below.
    gchar* tooltip = gtk_widget_get_tooltip_text(followButton_);
    if (tooltip == nullptr || std::string_view(tooltip) != help)
        gtk_widget_set_tooltip_text(followButton_, help);
    g_free(tooltip);
    captionSetAccessible(followButton_, help, ATK_ROLE_PUSH_BUTTON);
    if (!p.followsLive) {
        // The scroll stops where it is, and later growth of the text no longer moves it under the
        // reader.
        followPending_ = false;
        scrollAnimation_->stop();
    }

    // Scrolled text.
    if (p.text != shownText_) {
        shownText_ = p.text;
        gtk_label_set_text(GTK_LABEL(textLabel_), shownText_.c_str());
        // An unmapped body jumps instead of animating, as nobody would see the way.
        if (p.followsLive) scrollToBottom(gtk_widget_get_mapped(expanded_));
    }

    gtk_widget_queue_draw(dot_);
    gtk_widget_queue_draw(compact_);
}

// An upper bound of 200 and a page of 80 give 120. Text that fits the page gives the lower bound.
double VellLiveTranscriptView::scrollTarget() const {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled_));
    return std::max(gtk_adjustment_get_lower(adjustment),
                    gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
}

void VellLiveTranscriptView::scrollToBottom(bool animated) {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled_));
    // Set for a jump too, because the label's new height may arrive only with the next layout;
    // adjustmentChanged then scrolls again.
    followPending_ = true;
    if (!animated) {
        // The next step of a running animation would pull the text back from the bottom.
        scrollAnimation_->stop();
        gtk_adjustment_set_value(adjustment, scrollTarget());
        return;
    }
    // A restart begins at the current position, so a caption that arrives during a scroll
    // continues it without a jump back.
    scrollFrom_ = gtk_adjustment_get_value(adjustment);
    scrollAnimation_->start(scrollSeconds, [this, adjustment](double progress) {
        // The bottom is read at every step: the text's new height may arrive during the scroll.
        const double target = scrollTarget();
        // From 40 to a target of 120, half the progress gives 40 + 80 × 0.875 = 110; had the
        // target grown to 140, it would be 127.5. The last step lands on the target itself.
        gtk_adjustment_set_value(adjustment, scrollFrom_ + (target - scrollFrom_) * easeOut(progress));
    });
}

} // namespace vell

#include "Overlays/NativeActionHUDView.hpp"

#include "Overlays/CaptionTail.hpp"
#include "Session/DesignTokens.hpp"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vell {

namespace {

using Style = NativeActionHUDPresentation::Style;

constexpr double kCardRadius = 16;
constexpr double kIconSide = 25;
constexpr double kIconRadius = 6;
constexpr double kIconPadding = 3;
constexpr double kBrandSide = 44;
constexpr double kBarWidth = 2.5;
constexpr double kBarSpacing = 3;
constexpr double kMarkWidth = 3;
constexpr double kReducedRingLevel = 0.35;

VellColor labelColor() {
    return VellToken(VellToken::text).color(true);
}
VellColor secondaryLabelColor() {
    return VellToken(VellToken::muted).color(true);
}
VellColor stateColor(VellSignalState state) {
    return state.colorToken().color(true);
}

void setSource(cairo_t* cairo, const VellColor& color, double opacity = 1) {
    cairo_set_source_rgba(cairo, color.red, color.green, color.blue, color.opacity * opacity);
}

void roundedRectangle(cairo_t* cairo, double x, double y, double width, double height, double radius) {
    radius = std::min({radius, width / 2, height / 2});
    const double half = std::numbers::pi / 2;
    cairo_new_sub_path(cairo);
    cairo_arc(cairo, x + width - radius, y + radius, radius, -half, 0);
    cairo_arc(cairo, x + width - radius, y + height - radius, radius, 0, half);
    cairo_arc(cairo, x + radius, y + height - radius, radius, half, 2 * half);
    cairo_arc(cairo, x + radius, y + radius, radius, 2 * half, 3 * half);
    cairo_close_path(cairo);
}

// A capsule `width` wide and `height` high centred on (centreX, centreY).
void capsule(cairo_t* cairo, double centreX, double centreY, double width, double height) {
    roundedRectangle(cairo, centreX - width / 2, centreY - height / 2, width, height, width / 2);
}

void drawCard(cairo_t* cairo, OverlaySize size) {
    roundedRectangle(cairo, 0, 0, size.width, size.height, kCardRadius);
    setSource(cairo, VellToken(VellToken::surface).color(true), NativeActionHUDView::cardOpacity);
    cairo_fill(cairo);
    roundedRectangle(cairo, 0.5, 0.5, size.width - 1, size.height - 1, kCardRadius - 0.5);
    setSource(cairo, labelColor(), 0.12);
    cairo_set_line_width(cairo, 1);
    cairo_stroke(cairo);
}

// `image` scaled with good filtering to fit `box`, aspect kept, centred.
void drawFitted(cairo_t* cairo, GdkPixbuf* image, const OverlayRect& box) {
    const double width = gdk_pixbuf_get_width(image);
    const double height = gdk_pixbuf_get_height(image);
    if (width <= 0 || height <= 0) return;
    const double scale = std::min(box.width() / width, box.height() / height);
    cairo_save(cairo);
    cairo_translate(cairo, box.midX() - width * scale / 2, box.midY() - height * scale / 2);
    cairo_scale(cairo, scale, scale);
    gdk_cairo_set_source_pixbuf(cairo, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cairo), CAIRO_FILTER_BEST);
    cairo_paint(cairo);
    cairo_restore(cairo);
}

// The theme's generic application symbol in `color`, or nullptr.
GdkPixbuf* applicationSymbol(int size, const VellColor& color) {
    if (gdk_screen_get_default() == nullptr) return nullptr;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "application-x-executable-symbolic", size,
                                                   GTK_ICON_LOOKUP_FORCE_SIZE);
    if (info == nullptr) return nullptr;
    const GdkRGBA foreground{color.red, color.green, color.blue, color.opacity};
    GdkPixbuf* pixbuf =
        gtk_icon_info_load_symbolic(info, &foreground, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_object_unref(info);
    return pixbuf;
}

void drawDestinationIcon(cairo_t* cairo, const OverlayRect& box,
                         const NativeActionHUDPresentation& presentation) {
    cairo_save(cairo);
    roundedRectangle(cairo, box.minX(), box.minY(), box.width(), box.height(), kIconRadius);
    cairo_clip(cairo);
    if (GdkPixbuf* icon = presentation.destinationIcon().get()) {
        drawFitted(cairo, icon, box);
    } else {
        const OverlayRect inner{{box.minX() + kIconPadding, box.minY() + kIconPadding},
                                {box.width() - 2 * kIconPadding, box.height() - 2 * kIconPadding}};
        const VellColor secondary = secondaryLabelColor();
        if (GdkPixbuf* symbol = applicationSymbol(static_cast<int>(inner.width()), secondary)) {
            drawFitted(cairo, symbol, inner);
            g_object_unref(symbol);
        } else {
            // A plain window outline where the theme has no symbol.
            roundedRectangle(cairo, inner.minX() + 0.75, inner.minY() + 0.75, inner.width() - 1.5,
                             inner.height() - 1.5, 3);
            setSource(cairo, secondary);
            cairo_set_line_width(cairo, 1.5);
            cairo_stroke(cairo);
        }
    }
    cairo_restore(cairo);
}

void drawBars(cairo_t* cairo, const OverlayRect& frame, const std::vector<double>& levels, bool reduceMotion,
              const VellColor& tint) {
    const std::vector<double> values = centeredWaveformLevels(levels, reduceMotion);
    const double total = values.size() * kBarWidth + (values.size() - 1) * kBarSpacing;
    double x = frame.midX() - total / 2;
    for (double value : values) {
        capsule(cairo, x + kBarWidth / 2, frame.midY(), kBarWidth, kBarWidth + 24 * value);
        setSource(cairo, tint, 0.72 + 0.28 * value);
        cairo_fill(cairo);
        x += kBarWidth + kBarSpacing;
    }
}

double ringLevel(const std::vector<double>& levels, bool reduceMotion) {
    if (reduceMotion) return kReducedRingLevel;
    const double newest = levels.empty() ? 0 : levels.front();
    if (!std::isfinite(newest)) return 0;
    return std::clamp(newest, 0.0, 1.0);
}

void drawRing(cairo_t* cairo, const OverlayRect& area, const NativeActionHUDPresentation& presentation,
              bool reduceMotion, GdkPixbuf* brand) {
    const VellColor tint = stateColor(presentation.state());
    const double level = ringLevel(presentation.levels(), reduceMotion);
    const std::size_t marks = NativeActionHUDView::ringProfile.size();
    const double cell = std::max(0.0, (area.width() - kBrandSide) / (2.0 * marks));
    const auto mark = [&](double cellX, double intensity) {
        capsule(cairo, cellX + cell / 2, area.midY(), kMarkWidth, 3 + 28 * intensity * level);
        setSource(cairo, tint, 0.72 + 0.28 * intensity * level);
        cairo_fill(cairo);
    };
    for (std::size_t index = 0; index < marks; ++index)
        mark(area.minX() + index * cell, NativeActionHUDView::ringProfile[index]);
    const double imageX = area.minX() + marks * cell;
    if (brand != nullptr)
        drawFitted(cairo, brand, {{imageX, area.midY() - kBrandSide / 2}, {kBrandSide, kBrandSide}});
    for (std::size_t index = 0; index < marks; ++index)
        mark(imageX + kBrandSide + index * cell, NativeActionHUDView::ringProfile[marks - 1 - index]);
}

void drawCaption(cairo_t* cairo, const OverlayRect& box, double width, const std::string& caption,
                 NativeActionHUDView::CaptionCache* cache) {
    NativeActionHUDView::CaptionCache local;
    NativeActionHUDView::CaptionCache& tailOf = cache != nullptr ? *cache : local;
    if (tailOf.width != width || tailOf.caption != caption) {
        tailOf.caption = caption;
        tailOf.width = width;
        tailOf.tail = captionTail(caption, width, NativeActionHUDView::captionFontSize);
    }
    const std::string& tail = tailOf.tail;
    if (tail.empty()) return;
    PangoLayout* layout = pango_cairo_create_layout(cairo);
    PangoFontDescription* font = newCaptionFont(NativeActionHUDView::captionFontSize);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(layout, -captionTailLineLimit);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_text(layout, tail.data(), static_cast<int>(tail.size()));
    cairo_save(cairo);
    cairo_rectangle(cairo, box.minX(), box.minY(), box.width(), box.height());
    cairo_clip(cairo);
    setSource(cairo, labelColor());
    cairo_move_to(cairo, box.minX(), box.minY());
    pango_cairo_show_layout(cairo, layout);
    cairo_restore(cairo);
    g_object_unref(layout);
}

std::string stateLabel(VellSignalState state) {
    return std::string(state.accessibilityLabel());
}

void setAccessible(GtkWidget* widget, const std::string& name, AtkRole role) {
    // Only on a change: the meter publishes some 30 times a second, and every set notifies.
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (accessible == nullptr) return;
    if (atk_object_get_role(accessible) != role) atk_object_set_role(accessible, role);
    const char* current = atk_object_get_name(accessible);
    if (current == nullptr || name != current) atk_object_set_name(accessible, name.c_str());
}

// A widget that only carries an accessible element over a part of the drawing.
GtkWidget* accessibleSpot() {
    GtkWidget* spot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(spot, GTK_ALIGN_START);
    gtk_widget_set_valign(spot, GTK_ALIGN_START);
    return spot;
}

void place(GtkWidget* widget, const OverlayRect& rect) {
    gtk_widget_set_margin_start(widget, static_cast<int>(std::floor(rect.minX())));
    gtk_widget_set_margin_top(widget, static_cast<int>(std::floor(rect.minY())));
    gtk_widget_set_size_request(widget, static_cast<int>(std::ceil(rect.width())),
                                static_cast<int>(std::ceil(rect.height())));
}

} // namespace

struct NativeActionHUDView::Parts {
    static gboolean draw(GtkWidget*, cairo_t* cairo, gpointer data) {
        static_cast<const NativeActionHUDView*>(data)->render(cairo, reduceMotion());
        return FALSE;
    }
    static void clicked(GtkButton*, gpointer data) {
        auto* view = static_cast<NativeActionHUDView*>(data);
        if (cancelActive(view->presentation_.state()) && view->onCancel_) view->onCancel_();
    }
    static void settingChanged(GObject*, GParamSpec*, gpointer card) {
        gtk_widget_queue_draw(GTK_WIDGET(card));
    }
};

NativeActionHUDView::Layout NativeActionHUDView::layout(Style style, bool showsCaption) noexcept {
    Layout result;
    if (style == Style::waveform) {
        // Row: 38 high between 8 pt paddings, centred on the card; with a caption, a 32 pt row under
        // a 54 pt caption below 6 pt, the stack 6 pt off the bottom.
        const double rowTop = showsCaption ? 61 : 19;
        const double rowHeight = showsCaption ? 32 : 38;
        result.size = showsCaption ? OverlaySize{332, 100} : OverlaySize{332, 76};
        result.icon = {{16, rowTop + (rowHeight - kIconSide) / 2}, {kIconSide, kIconSide}};
        result.cancel = {{316 - 44, rowTop + (rowHeight - 30) / 2}, {44, 30}};
        const double barsWidth = showsCaption ? 112 : 96;
        result.meter = {{16 + (300 - barsWidth) / 2, rowTop + (rowHeight - 28) / 2}, {barsWidth, 28}};
        if (showsCaption) {
            result.caption = OverlayRect{{16, 7}, {300, 54}};
            result.captionWidth = 300;
        }
        return result;
    }
    // Footer: 84 high, 16 pt side paddings, 72 pt slots for the icon and Cancel, the signal between.
    const double footerTop = showsCaption ? 74 : 8;
    result.size = showsCaption ? OverlaySize{390, 158} : OverlaySize{390, 100};
    result.icon = {{16, footerTop + (84 - kIconSide) / 2}, {kIconSide, kIconSide}};
    result.cancel = {{374 - 44, footerTop + (84 - 30) / 2}, {44, 30}};
    result.meter = {{88, footerTop}, {214, 84}};
    if (showsCaption) {
        result.caption = OverlayRect{{16, 6}, {358, 64}};
        result.captionWidth = 358;
    }
    return result;
}

bool NativeActionHUDView::cancelActive(VellSignalState state) noexcept {
    switch (state.value()) {
    case VellSignalState::starting:
    case VellSignalState::recovering:
    case VellSignalState::listening:
    case VellSignalState::processing:
        return true;
    default:
        return false;
    }
}

DictationPhase NativeActionHUDView::brandPhase(VellSignalState state) noexcept {
    if (state == VellSignalState::listening) return DictationPhase::listening;
    if (state == VellSignalState::processing) return DictationPhase::transcribing;
    return DictationPhase::idle;
}

bool NativeActionHUDView::reduceMotion() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return false;
    gboolean animations = TRUE;
    g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

NativeActionHUDView::NativeActionHUDView(NativeActionHUDPresentation& presentation,
                                         std::function<void()> onCancel, BrandImage brandImage)
    : presentation_(presentation), onCancel_(std::move(onCancel)), brandImage_(std::move(brandImage)) {
    root_ = gtk_overlay_new();
    g_object_ref_sink(root_);
    card_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(root_), card_);
    g_signal_connect(card_, "draw", G_CALLBACK(Parts::draw), this);
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_connect_object(settings, "notify::gtk-enable-animations", G_CALLBACK(Parts::settingChanged),
                                card_, GConnectFlags(0));

    icon_ = accessibleSpot();
    meter_ = accessibleSpot();
    caption_ = accessibleSpot();
    for (GtkWidget* spot : {icon_, meter_, caption_})
        gtk_overlay_add_overlay(GTK_OVERLAY(root_), spot);

    cancel_ = gtk_button_new_with_label("Cancel");
    gtk_widget_set_name(cancel_, "recording-widget-cancel");
    gtk_button_set_relief(GTK_BUTTON(cancel_), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(cancel_, FALSE);
    gtk_widget_set_halign(cancel_, GTK_ALIGN_START);
    gtk_widget_set_valign(cancel_, GTK_ALIGN_START);
    const VellColor label = labelColor();
    char* css = g_strdup_printf(
        "button { font-size: 11px; font-weight: 500; padding: 0; min-width: 0; min-height: 0; "
        "border: none; box-shadow: none; background: none; color: rgba(%d, %d, %d, %.3f); }",
        static_cast<int>(std::lround(label.red * 255)), static_cast<int>(std::lround(label.green * 255)),
        static_cast<int>(std::lround(label.blue * 255)), label.opacity);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    g_free(css);
    gtk_style_context_add_provider(gtk_widget_get_style_context(cancel_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GtkWidget* text = gtk_bin_get_child(GTK_BIN(cancel_)))
        gtk_style_context_add_provider(gtk_widget_get_style_context(text), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    g_signal_connect(cancel_, "clicked", G_CALLBACK(Parts::clicked), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(root_), cancel_);

    observer_ = presentation_.observe([this] { update(); });
    update();
}

NativeActionHUDView::~NativeActionHUDView() {
    presentation_.removeObserver(observer_);
    gtk_widget_destroy(root_);
    g_object_unref(root_);
}

void NativeActionHUDView::update() {
    const Style style = presentation_.style();
    const bool showsCaption = presentation_.showsCaption();
    const Layout parts = layout(style, showsCaption);
    if (builtStyle_ != style || builtCaption_ != showsCaption) {
        builtStyle_ = style;
        builtCaption_ = showsCaption;
        gtk_widget_set_size_request(card_, static_cast<int>(parts.size.width),
                                    static_cast<int>(parts.size.height));
        place(icon_, parts.icon);
        place(meter_, parts.meter);
        place(cancel_, parts.cancel);
        if (parts.caption) place(caption_, *parts.caption);
        gtk_widget_set_visible(caption_, parts.caption.has_value());
    }

    const VellSignalState state = presentation_.state();
    const std::string label = stateLabel(state);
    std::string rootName;
    if (style == Style::icon && showsCaption)
        rootName = "Live transcript: " + presentation_.caption();
    else if (style == Style::waveform && !showsCaption)
        rootName = label;
    else
        rootName = "Recording widget, " + label;
    setAccessible(root_, rootName, ATK_ROLE_PANEL);
    const auto& name = presentation_.destinationName();
    setAccessible(icon_, name ? "Destination app: " + *name : std::string("Destination app not identified"),
                  ATK_ROLE_IMAGE);
    // The icon style's wave is one element named by the state; the bars are decoration.
    setAccessible(meter_, style == Style::icon ? label : std::string(),
                  style == Style::icon ? ATK_ROLE_ANIMATION : ATK_ROLE_REDUNDANT_OBJECT);
    setAccessible(caption_, presentation_.caption(), ATK_ROLE_LABEL);

    // Invisible, inert and unnamed while inactive, but keeping its place.
    const bool active = cancelActive(state);
    gtk_widget_set_opacity(cancel_, active ? 1 : 0);
    gtk_widget_set_sensitive(cancel_, active);
    if (gtk_widget_get_has_tooltip(cancel_) != active) {
        gtk_widget_set_tooltip_text(cancel_, active ? "Cancel recording" : nullptr);
        gtk_widget_set_has_tooltip(cancel_, active);
    }
    setAccessible(cancel_, active ? "Cancel recording" : "",
                  active ? ATK_ROLE_PUSH_BUTTON : ATK_ROLE_REDUNDANT_OBJECT);

    gtk_widget_queue_draw(card_);
}

void NativeActionHUDView::render(cairo_t* cairo, bool reduceMotion) const {
    draw(cairo, presentation_, brandImage_, reduceMotion, &captionCache_);
}

void NativeActionHUDView::draw(cairo_t* cairo, const NativeActionHUDPresentation& presentation,
                               const BrandImage& brandImage, bool reduceMotion, CaptionCache* cache) {
    const Layout parts = layout(presentation.style(), presentation.showsCaption());
    cairo_save(cairo);
    drawCard(cairo, parts.size);
    drawDestinationIcon(cairo, parts.icon, presentation);
    if (presentation.style() == Style::waveform) {
        drawBars(cairo, parts.meter, presentation.levels(), reduceMotion, stateColor(presentation.state()));
    } else {
        GdkPixbuf* brand = brandImage ? brandImage(brandPhase(presentation.state())) : nullptr;
        drawRing(cairo, parts.meter, presentation, reduceMotion, brand);
    }
    if (parts.caption) drawCaption(cairo, *parts.caption, parts.captionWidth, presentation.caption(), cache);
    cairo_restore(cairo);
}

std::vector<double> centeredWaveformLevels(const std::vector<double>& levels, bool reduceMotion) {
    std::vector<double> values;
    values.reserve(15);
    for (int i = -7; i <= 7; ++i) {
        const int d = std::abs(i);
        const std::size_t index = reduceMotion ? 0 : static_cast<std::size_t>(2 * d);
        double source = index < levels.size() ? levels[index] : 0;
        if (!std::isfinite(source) || source < 0) source = 0;
        if (source > 1) source = 1;
        values.push_back(source * std::pow(1 - d * 0.125, 1.1));
    }
    return values;
}

} // namespace vell

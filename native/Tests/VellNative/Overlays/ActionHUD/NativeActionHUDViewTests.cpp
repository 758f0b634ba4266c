/*
 * Draws the recording widget's card into memory and measures the pixels, then clicks Cancel in a
 * real window. The fixture ties one presentation to one view: a test sets style, caption and
 * state, renders, and reads the picture at places taken from the view's own layout. A direct
 * render covers what the view paints itself, while a widget render goes through GTK and needs the
 * main loop to run until sizes settle. Card colours are sampled from the pictures instead of being
 * written down. The final test runs the whole panel on manual timers and has to run them out
 * before it ends.
 */
#include "VellPlatform/Overlay/OverlayDesktop.hpp" // before Xlib users: see there

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/NativeActionHUDView.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace vell {
namespace {

using test::OverlayDesktop;
using test::pumpFor;
using test::pumpUntil;
using test::xidOf;
using Style = NativeActionHUDPresentation::Style;
using S = VellSignalState;

// Channels run from 0 to 1, so white adds up to 3 and a byte of 0x80 reads as 0.502, inside the
// 0.02 tolerance the tests allow around 0.5.
struct Rgb {
    double r = 0, g = 0, b = 0;
};

// An opaque image of a drawing, read pixel by pixel.
class Picture {
  public:
    // The context is created from the surface, so surface_ has to stay declared before cairo_:
    // members are initialised in declaration order, whatever the order of this list.
    Picture(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
          cairo_(cairo_create(surface_)) {
        // White behind the card, so that every pixel is opaque and blends can be read back.
        cairo_set_source_rgb(cairo_, 1, 1, 1);
        cairo_paint(cairo_);
    }
    ~Picture() {
        cairo_destroy(cairo_);
        cairo_surface_destroy(surface_);
    }
    // The destructor gives back the one reference that each create call handed over. A copied
    // Picture would give the same two back a second time, so copying is ruled out.
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    cairo_t* cairo() const noexcept { return cairo_; }
    Rgb at(int x, int y) const {
        // Cairo may hold drawing back, so it is flushed before the bytes are read. An ARGB32 pixel
        // is one 32-bit word in the machine's byte order, which is why the channels are taken by
        // shifts and not by byte position. Rows lie a stride apart, which may be more than width *
        // 4. Stored colours are premultiplied by alpha, which changes nothing here because the
        // background is opaque. The caller must keep x and y inside the picture.
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        return {((pixel >> 16) & 0xff) / 255.0, ((pixel >> 8) & 0xff) / 255.0, (pixel & 0xff) / 255.0};
    }
    // How far a pixel lies from `base` towards `full`: the share of `full` blended in.
    double share(int x, int y, const Rgb& base, const Rgb& full) const {
        const Rgb p = at(x, y);
        const std::array<double, 3> from{base.r, base.g, base.b}, to{full.r, full.g, full.b},
            got{p.r, p.g, p.b};
        // The channel in which the two colours differ most gives the finest reading and keeps the
        // divisor away from zero. Going from {0.1, 0.1, 0.2} to {0.1, 0.9, 0.4} it is green, and a
        // pixel with green 0.5 gives 0.4 / 0.8 = 0.5. The two colours must differ in at least one
        // channel.
        std::size_t channel = 0;
        for (std::size_t c = 1; c < 3; ++c)
            if (std::abs(to[c] - from[c]) > std::abs(to[channel] - from[channel])) channel = c;
        return (got[channel] - from[channel]) / (to[channel] - from[channel]);
    }
    // Summed share down a pixel column: the height of what is drawn there, in pixels.
    double columnHeight(int x, int top, int bottom, const Rgb& base, const Rgb& full) const {
        // Soft edges and translucent rows count by their share, so a bar 2.5 pixels tall at
        // opacity 0.72 adds up to 1.8. The column must lie fully inside the bar, or partial cover
        // at its side lowers the sum. The bottom row is excluded.
        double sum = 0;
        for (int y = top; y < bottom; ++y)
            sum += std::clamp(share(x, y, base, full), 0.0, 1.0);
        return sum;
    }
    bool differs(const OverlayRect& area, const Rgb& base) const {
        for (int y = static_cast<int>(area.minY()); y < static_cast<int>(area.maxY()); ++y)
            for (int x = static_cast<int>(area.minX()); x < static_cast<int>(area.maxX()); ++x) {
                const Rgb p = at(x, y);
                // The three channel distances are added up, and a total of 0.06, about 15 steps of
                // 255, still counts as the same colour. That keeps rounding and blending noise
                // from passing as something drawn.
                if (std::abs(p.r - base.r) + std::abs(p.g - base.g) + std::abs(p.b - base.b) > 0.06)
                    return true;
            }
        return false;
    }
    void save(const std::string& path) const { cairo_surface_write_to_png(surface_, path.c_str()); }

  private:
    cairo_surface_t* surface_;
    cairo_t* cairo_;
};

// The tint over the card, as the drawing blends it.
Rgb over(const VellColor& tint, double opacity, const Rgb& below) {
    // The tint's own opacity and the one passed in multiply: 0.5 and 0.5 cover a quarter. The
    // colour below is taken as opaque, which holds for card pixels read from a Picture.
    const double a = tint.opacity * opacity;
    return {tint.red * a + below.r * (1 - a), tint.green * a + below.g * (1 - a),
            tint.blue * a + below.b * (1 - a)};
}

// The colour is packed as 0xRRGGBBAA, so 0xff0000ff is opaque red. The returned pointer takes over
// the reference from gdk_pixbuf_new and needs its own deleter, because a GObject is released by
// unref and not by delete.
std::shared_ptr<GdkPixbuf> solid(std::uint32_t rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(pixbuf, rgba);
    return {pixbuf, [](GdkPixbuf* p) { g_object_unref(p); }};
}

class NativeActionHUDViewTest : public ::testing::Test {
  protected:
    NativeActionHUDViewTest() {
        // The desktop comes before the view because GTK widgets need a display to be created on.
        OverlayDesktop::shared();
        // The index is the phase's value: grey for 0, red for 1, blue for 2. The callback below
        // hands out bare pointers into this array, so the images must live as long as the view;
        // the destructor drops the view while they still exist.
        brands_ = {solid(0x808080ff), solid(0xff0000ff), solid(0x0000ffff)};
        view_ = std::make_unique<NativeActionHUDView>(
            presentation_, [this] { ++cancels_; },
            [this](DictationPhase phase) { return brands_[static_cast<std::size_t>(phase.value())].get(); });
    }

    void set(Style style, bool showsCaption, VellSignalState state) {
        presentation_.setStyle(style);
        presentation_.setShowsCaption(showsCaption);
        presentation_.setState(state);
    }
    std::unique_ptr<Picture> render(bool reduceMotion = false) {
        const auto size =
            NativeActionHUDView::layout(presentation_.style(), presentation_.showsCaption()).size;
        auto picture = std::make_unique<Picture>(static_cast<int>(size.width), static_cast<int>(size.height));
        view_->render(picture->cairo(), reduceMotion);
        return picture;
    }
    // The widgets as GTK draws them (the Cancel button included), in an offscreen window.
    std::unique_ptr<Picture> renderWidgets() {
        // The window is made on the first call and kept for the following ones, since a GTK widget
        // can have only one parent at a time.
        if (offscreen_ == nullptr) {
            offscreen_ = gtk_offscreen_window_new();
            gtk_container_add(GTK_CONTAINER(offscreen_), view_->widget());
            gtk_widget_show_all(offscreen_);
        }
        const auto size =
            NativeActionHUDView::layout(presentation_.style(), presentation_.showsCaption()).size;
        // GTK hands out new sizes from its main loop, so after a change of style or caption the
        // former allocation stays until the loop has run. Drawing sooner would put the old layout
        // into a picture of the new size.
        EXPECT_TRUE(pumpUntil([&] {
            return gtk_widget_get_allocated_width(view_->widget()) == static_cast<int>(size.width) &&
                   gtk_widget_get_allocated_height(view_->widget()) == static_cast<int>(size.height);
        }));
        pumpFor(0.05);
        auto picture = std::make_unique<Picture>(static_cast<int>(size.width), static_cast<int>(size.height));
        gtk_widget_draw(view_->widget(), picture->cairo());
        return picture;
    }
    ~NativeActionHUDViewTest() override {
        if (offscreen_ != nullptr) {
            // Destroying a GTK container destroys its children too. The view's widget is therefore
            // taken out first, so that the view can release it by itself afterwards.
            gtk_container_remove(GTK_CONTAINER(offscreen_), view_->widget());
            gtk_widget_destroy(offscreen_);
        }
        view_.reset();
    }
    std::string accessibleName(GtkWidget* widget) const {
        const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
        return name != nullptr ? name : "";
    }

    NativeActionHUDPresentation presentation_;
    std::array<std::shared_ptr<GdkPixbuf>, 3> brands_;
    std::unique_ptr<NativeActionHUDView> view_;
    GtkWidget* offscreen_ = nullptr;
    int cancels_ = 0;
};

TEST_F(NativeActionHUDViewTest, DefaultWaveformCardHasTheIconLeftAndCancelRightOnARoundedCard) {
    set(Style::waveform, false, S::listening);
    const auto parts = NativeActionHUDView::layout(Style::waveform, false);
    EXPECT_EQ(parts.size, (OverlaySize{332, 76}));
    const auto picture = renderWidgets();
    const Rgb white{1, 1, 1};
    const Rgb card = picture->at(100, 10);
    EXPECT_GT(std::abs(card.r - 1) + std::abs(card.g - 1) + std::abs(card.b - 1), 0.5) << "no card";
    const Rgb corner = picture->at(0, 0);
    EXPECT_NEAR(corner.r + corner.g + corner.b, 3, 0.01) << "the corner is rounded off";
    EXPECT_TRUE(picture->differs(parts.icon, card)) << "destination icon";
    EXPECT_TRUE(picture->differs(parts.cancel, card)) << "Cancel";
    EXPECT_LT(parts.icon.maxX(), parts.meter.minX());
    EXPECT_GT(parts.cancel.minX(), parts.meter.maxX());
    // This strip, x 60 to 99 and y 4 to 15, must be bare card. It shows that the differences found
    // in the icon and Cancel areas come from what is drawn there and not from an uneven
    // background.
    EXPECT_FALSE(picture->differs({{60, 4}, {40, 12}}, card));
    (void)white;
}

TEST_F(NativeActionHUDViewTest, TheNewestLevelStandsInTheCentreBarAndOlderOnesFarOut) {
    set(Style::waveform, false, S::listening);
    std::vector<double> levels(36, 0.0);
    // Index 0 is the newest level. With all others at zero, a bar other than the centre one that
    // grew would be reading the wrong entry.
    levels[0] = 1.0;
    presentation_.setLevels(levels);
    const auto picture = render();
    const Rgb card = picture->at(100, 10);
    const VellColor tint = VellSignalState(S::listening).colorToken().color(true);
    const Rgb full = over(tint, 1, card);
    // The bars' frame is centred at (166, 38); bars are 5.5 apart.
    EXPECT_NEAR(picture->columnHeight(165, 0, 76, card, full), 26.5, 0.6);
    EXPECT_NEAR(picture->share(165, 38, card, full), 1.0, 0.03);
    // Bars one place from the centre at 166 are centred at 160.5 and 171.5, those seven places
    // away at 127.5 and 204.5. Each column is the whole pixel around such a centre. At level zero
    // a bar keeps its least height of 2.5 and an opacity of 0.72.
    for (int column : {160, 171, 127, 204}) {
        SCOPED_TRACE(column);
        EXPECT_NEAR(picture->share(column, 38, card, full), 0.72, 0.03);
        EXPECT_NEAR(picture->columnHeight(column, 0, 76, card, full), 2.5 * 0.72, 0.4);
    }

    // With reduce motion every bar shows the newest level under its weight: a tent.
    const auto tent = render(true);
    double previous = 100;
    for (int d = 0; d <= 7; ++d) {
        SCOPED_TRACE(d);
        const double weight = std::pow(1 - d * 0.125, 1.1);
        // Integer division follows the 5.5 spacing in whole pixels. For d = 3 the bars are centred
        // at 149.5 and 182.5, and the formulas give 165 - 15 - 1 = 149 and 165 + 15 + 2 = 182.
        const double left = tent->columnHeight(165 - 5 * d - d / 2, 0, 76, card, full);
        const double right = tent->columnHeight(165 + 5 * d + (d + 1) / 2, 0, 76, card, full);
        EXPECT_NEAR(left, right, 0.8);
        EXPECT_LT(left, previous);
        previous = left;
        // Only a floor is checked, because opacity rises with the level from 0.72 towards 1. At d
        // = 0 the weight is 1, so the floor is 26.5 * 0.72 - 1 = 18.08 pixels.
        EXPECT_GT(left, (2.5 + 24 * weight) * 0.72 - 1);
    }
}

TEST(CenteredWaveformLevels, ReadEverySecondValueWeightedAndClamped) {
    std::vector<double> history(36, 0.0);
    // Even entries hold 1 and odd ones 0.5, so an odd entry read by mistake would show up as half
    // the expected weight. The bar at distance d from the middle reads entry 2 * d, the outermost
    // one entry 14.
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = i % 2 == 0 ? 1.0 : 0.5;
    const auto values = centeredWaveformLevels(history, false);
    ASSERT_EQ(values.size(), 15u);
    const std::array<double, 8> weights{1, 0.863, 0.729, 0.596, 0.467, 0.340, 0.218, 0.102};
    for (int i = 0; i < 15; ++i)
        EXPECT_NEAR(values[static_cast<std::size_t>(i)], weights[static_cast<std::size_t>(std::abs(i - 7))],
                    0.001);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Entries 0, 2, 4 and 6 feed bars 7, 6, 5 and 4. So 2.0 is cut to 1 and -1 to 0, while NaN and
    // infinity both count as silence; infinity is not cut to 1. The nines sit at odd places and
    // must not be read.
    const std::vector<double> odd{2.0, 9, -1, 9, nan, 9, std::numeric_limits<double>::infinity()};
    const auto clamped = centeredWaveformLevels(odd, false);
    EXPECT_DOUBLE_EQ(clamped[7], 1.0);
    EXPECT_DOUBLE_EQ(clamped[6], 0.0);
    EXPECT_DOUBLE_EQ(clamped[5], 0.0);
    EXPECT_DOUBLE_EQ(clamped[4], 0.0);
    EXPECT_DOUBLE_EQ(clamped[0], 0.0) << "history too short";
    for (double v : centeredWaveformLevels({}, true))
        EXPECT_EQ(v, 0.0);
    // With reduced motion all bars take entry 0, so the ones after it must leave no trace: the
    // edge is 0.5 * 0.102 = 0.051.
    const auto reduced = centeredWaveformLevels({0.5, 1, 1, 1}, true);
    EXPECT_DOUBLE_EQ(reduced[7], 0.5);
    EXPECT_NEAR(reduced[0], 0.5 * 0.102, 0.001);
}

TEST_F(NativeActionHUDViewTest, TheRingShowsTheBrandImageOfThePhaseAndAFixedLevelWithReduceMotion) {
    const auto parts = NativeActionHUDView::layout(Style::icon, false);
    const int cx = static_cast<int>(parts.meter.midX());
    const int cy = static_cast<int>(parts.meter.midY());
    struct Case {
        VellSignalState state;
        Rgb brand;
    };
    for (const Case& c : std::vector<Case>{{S::ready, {0.5, 0.5, 0.5}},
                                           {S::starting, {0.5, 0.5, 0.5}},
                                           {S::listening, {1, 0, 0}},
                                           {S::processing, {0, 0, 1}},
                                           {S::done, {0.5, 0.5, 0.5}},
                                           {S::error, {0.5, 0.5, 0.5}}}) {
        SCOPED_TRACE(std::string(c.state.rawValue()));
        set(Style::icon, false, c.state);
        const Rgb centre = render()->at(cx, cy);
        EXPECT_NEAR(centre.r, c.brand.r, 0.02);
        EXPECT_NEAR(centre.g, c.brand.g, 0.02);
        EXPECT_NEAR(centre.b, c.brand.b, 0.02);
    }

    set(Style::icon, false, S::listening);
    const auto markHeight = [&](double newest, bool reduceMotion) {
        std::vector<double> levels(36, 0.0);
        levels[0] = newest;
        presentation_.setLevels(levels);
        const auto picture = render(reduceMotion);
        const Rgb card = picture->at(200, 4);
        const VellColor tint = VellSignalState(S::listening).colorToken().color(true);
        // The innermost mark on the left: profile 1.0, next to the image.
        const double cell = (parts.meter.width() - 44) / 14;
        // Seven cells lie on either side of a gap of 44. Cell 6 is the last one before the gap,
        // and half a cell more lands in its middle.
        const int x = static_cast<int>(parts.meter.minX() + 6 * cell + cell / 2);
        return picture->columnHeight(x, static_cast<int>(parts.meter.minY()),
                                     static_cast<int>(parts.meter.maxY()), card, over(tint, 1, card));
    };
    EXPECT_NEAR(markHeight(1.0, false), 31, 1.0);
    EXPECT_NEAR(markHeight(0.0, false), 3 * 0.72, 0.6);
    const double reduced = markHeight(1.0, true);
    // Reduced motion stands for a fixed level of 0.35, whatever the newest level is. The height is
    // 3 + 9.8 = 12.8 and the opacity 0.72 + 0.098 = 0.818, which gives a sum of about 10.5.
    EXPECT_NEAR(reduced, (3 + 28 * 0.35) * (0.72 + 0.28 * 0.35), 1.0);
    EXPECT_NEAR(markHeight(0.0, true), reduced, 0.01);
    EXPECT_NEAR(markHeight(std::numeric_limits<double>::quiet_NaN(), false), 3 * 0.72, 0.6);
}

TEST_F(NativeActionHUDViewTest, CancelIsEmptyInFinishedStatesWhileTheLayoutStaysPut) {
    for (Style style : {Style::waveform, Style::icon})
        for (bool caption : {false, true}) {
            const auto parts = NativeActionHUDView::layout(style, caption);
            for (VellSignalState state : VellSignalState::allCases()) {
                SCOPED_TRACE(std::string(state.rawValue()) + (caption ? " with caption" : ""));
                set(style, caption, state);
                const auto picture = renderWidgets();
                const Rgb card = picture->at(static_cast<int>(parts.size.width / 2), 3);
                const bool active = NativeActionHUDView::cancelActive(state);
                EXPECT_EQ(picture->differs(parts.cancel, card), active);
                EXPECT_TRUE(picture->differs(parts.icon, card));
                EXPECT_EQ(gtk_widget_get_sensitive(view_->cancelButton()), active);
                EXPECT_EQ(accessibleName(view_->cancelButton()), active ? "Cancel recording" : "");
                gchar* tooltip = gtk_widget_get_tooltip_text(view_->cancelButton());
                EXPECT_EQ(std::string(tooltip != nullptr ? tooltip : ""), active ? "Cancel recording" : "");
                g_free(tooltip);
                int x = -1, y = -1;
                // The button must keep its place and size in finished states too, so its position
                // is read back from GTK in the view's coordinates, where y grows downwards as in
                // the layout.
                gtk_widget_translate_coordinates(view_->cancelButton(), view_->widget(), 0, 0, &x, &y);
                EXPECT_EQ(x, static_cast<int>(parts.cancel.minX()));
                EXPECT_EQ(y, static_cast<int>(parts.cancel.minY()));
                EXPECT_EQ(gtk_widget_get_allocated_width(view_->cancelButton()), 44);
                EXPECT_EQ(gtk_widget_get_allocated_height(view_->cancelButton()), 30);
            }
        }
}

TEST_F(NativeActionHUDViewTest, AccessibleNamesFollowTheLayoutTheStateAndTheDestination) {
    presentation_.setCaption("hello world");
    struct Case {
        Style style;
        bool caption;
        std::string root;
    };
    for (const Case& c : std::vector<Case>{{Style::waveform, false, "Quendle is listening"},
                                           {Style::waveform, true, "Recording widget, Quendle is listening"},
                                           {Style::icon, false, "Recording widget, Quendle is listening"},
                                           {Style::icon, true, "Live transcript: hello world"}}) {
        set(c.style, c.caption, S::listening);
        EXPECT_EQ(accessibleName(view_->widget()), c.root);
    }
    // The loop's last case leaves the icon style with the caption on, and the checks from here on
    // build on that state.
    EXPECT_EQ(accessibleName(view_->meterArea()), "Quendle is listening") << "the icon-style wave";
    EXPECT_EQ(accessibleName(view_->iconArea()), "Destination app not identified");
    presentation_.setDestinationName("Text Editor");
    EXPECT_EQ(accessibleName(view_->iconArea()), "Destination app: Text Editor");
    presentation_.setState(S::done);
    EXPECT_EQ(accessibleName(view_->widget()), "Live transcript: hello world");
    set(Style::icon, false, S::done);
    EXPECT_EQ(accessibleName(view_->widget()), "Recording widget, Your transcript is ready");
}

TEST_F(NativeActionHUDViewTest, CaptionsShowTheirTailInThreeLinesAndLeaveTheAreaEmptyWithoutText) {
    set(Style::icon, true, S::listening);
    const auto parts = NativeActionHUDView::layout(Style::icon, true);
    ASSERT_TRUE(parts.caption.has_value());
    const auto empty = render();
    const Rgb card = empty->at(200, 3);
    EXPECT_FALSE(empty->differs(*parts.caption, card));
    std::string words;
    for (int i = 0; i < 150; ++i)
        words += "word" + std::to_string(i) + " ";
    presentation_.setCaption(words);
    const auto full = render();
    EXPECT_TRUE(full->differs({parts.caption->origin, {parts.caption->width(), 14}}, card)) << "first line";
    EXPECT_FALSE(full->differs({{16, 66}, {358, 8}}, card)) << "nothing under the third line";
}

TEST_F(NativeActionHUDViewTest, DestinationIconIsFittedAndClipped) {
    set(Style::waveform, false, S::listening);
    const auto parts = NativeActionHUDView::layout(Style::waveform, false);
    GdkPixbuf* green = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 100, 50);
    gdk_pixbuf_fill(green, 0x00ff00ff);
    presentation_.setDestinationIcon(green);
    // The test gives up its own reference before rendering, so the icon can only be drawn if the
    // presentation keeps it alive.
    g_object_unref(green);
    const auto picture = render();
    const Rgb middle = picture->at(static_cast<int>(parts.icon.midX()), static_cast<int>(parts.icon.midY()));
    EXPECT_NEAR(middle.g, 1, 0.02);
    EXPECT_NEAR(middle.r, 0, 0.02);
    // A wide image is fitted: nothing of it above its letterboxed band, nor in the clipped corner.
    const Rgb above =
        picture->at(static_cast<int>(parts.icon.midX()), static_cast<int>(parts.icon.minY()) + 2);
    EXPECT_LT(above.g - above.r, 0.5);
    const Rgb corner =
        picture->at(static_cast<int>(parts.icon.minX()), static_cast<int>(parts.icon.minY()) + 7);
    EXPECT_GT(corner.g, 0.9);
}

// The whole widget on the private desktop: a real click on Cancel.
TEST(NativeActionHUDCancel, AClickOnCancelCancelsWhileListeningAndNeverWhenDone) {
    OverlayDesktop& desktop = OverlayDesktop::shared();
    MainExecutor executor;
    ManualTimerService timers;
    test::TimerClock clock(timers);
    auto hud = NativeActionHUD::create(executor, timers, clock);
    int cancels = 0;
    hud->onCancel = [&] { ++cancels; };
    const auto red = solid(0xff0000ff);
    hud->brandImage = [&](DictationPhase phase) {
        return phase == DictationPhase::listening ? red.get() : nullptr;
    };
    desktop.warpPointer(20, 20);
    hud->enqueue(S::listening);
    // Manual time stands still unless advanced, so whatever the panel schedules for its showing
    // needs this step.
    timers.advance(1);
    const Window window = xidOf(hud->panel()->window());
    ASSERT_TRUE(pumpUntil([&] { return desktop.isViewable(window); }));
    pumpFor(0.2);
    const auto where = desktop.geometry(window);
    const auto parts = NativeActionHUDView::layout(Style::icon, false);
    const int x = where.x + static_cast<int>(parts.cancel.midX());
    const int y = where.y + static_cast<int>(parts.cancel.midY());
    const Window focus = desktop.inputFocus();
    Picture picture(static_cast<int>(parts.size.width), static_cast<int>(parts.size.height));
    hud->view()->render(picture.cairo(), false);
    const Rgb brand = picture.at(static_cast<int>(parts.meter.midX()), static_cast<int>(parts.meter.midY()));
    EXPECT_GT(brand.r, 0.98) << "the owner's brand image";
    EXPECT_LT(brand.g, 0.02);

    desktop.click(x, y);
    ASSERT_TRUE(pumpUntil([&] { return cancels == 1; }));
    // The extra wait gives a second callback from the same click time to arrive, which the check
    // for exactly one cancel would then catch.
    pumpFor(0.2);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(desktop.inputFocus(), focus);

    hud->enqueue(S::done);
    pumpFor(0.2);
    desktop.click(x, y);
    // There is no event to wait for when nothing should happen, so a fixed half second is given
    // for a wrong cancel to turn up.
    pumpFor(0.5);
    EXPECT_EQ(cancels, 1);
    // The panel's waits end here, on this case's timers: left pending, they would unwind on the
    // next case's turns of the main loop, after these timers are gone.
    timers.advance(3600);
    pumpFor(0.2);
}

} // namespace
} // namespace vell

#include "VellPlatform/Overlay/OverlayDesktop.hpp" // before Xlib users: see there

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Overlay/OverlayPanel.hpp"
#include "Overlay/OverlayScreens.hpp"

#include <gtest/gtest.h>

extern "C" const char* __lsan_default_suppressions() {
    return vell::test::overlayLeakSuppressions();
}

namespace vell {
namespace {

using test::OverlayDesktop;
using test::pumpFor;
using test::pumpUntil;
using test::xidOf;

class OverlayPanelTest : public ::testing::Test {
  protected:
    OverlayPanelTest() : desktop_(OverlayDesktop::shared()) {}

    std::unique_ptr<OverlayPanel> makePanel(int level = 0, OverlaySize size = {200, 80}) {
        return std::make_unique<OverlayPanel>(executor_, timers_,
                                              OverlayPanel::Options{level, size, "overlay"});
    }
    void showAndWait(OverlayPanel& panel) {
        panel.orderFront();
        ASSERT_TRUE(pumpUntil([&] { return desktop_.isViewable(xidOf(panel.window())); }));
        pumpFor(0.1);
    }
    // Advances the manual timers and lets the main context run what they posted.
    void advance(double seconds) {
        timers_.advance(seconds);
        pumpFor(0.05);
    }

    OverlayDesktop& desktop_;
    MainExecutor executor_;
    ManualTimerService timers_;
};

TEST_F(OverlayPanelTest, ShownPanelFloatsAboveOnEveryDesktopWithoutTakingTheFocus) {
    const Window focusBefore = desktop_.inputFocus();
    const Window activeBefore = desktop_.activeWindow();
    ASSERT_EQ(activeBefore, desktop_.focusedWindow());
    auto panel = makePanel();
    const Window window = xidOf(panel->window());
    EXPECT_FALSE(desktop_.isViewable(window));
    EXPECT_FALSE(panel->isVisible());

    showAndWait(*panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(desktop_.hasAtom(window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    // openbox keeps "sticky" as the desktop number for all desktops rather than as a state.
    for (const char* state :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_TRUE(desktop_.hasAtom(window, "_NET_WM_STATE", state)) << state;
    const auto onDesktop = desktop_.property(window, "_NET_WM_DESKTOP", XA_CARDINAL);
    ASSERT_EQ(onDesktop.size(), 1u);
    EXPECT_EQ(onDesktop[0] & 0xffffffffUL, 0xffffffffUL); // all desktops
    XWMHints* hints = XGetWMHints(desktop_.display(), window);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    EXPECT_EQ(desktop_.depth(window), 32) << "no RGBA visual";
    EXPECT_EQ(desktop_.inputFocus(), focusBefore);
    EXPECT_EQ(desktop_.activeWindow(), activeBefore);

    panel->orderOut();
    ASSERT_TRUE(pumpUntil([&] { return !desktop_.isViewable(window); }));
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(OverlayPanelTest, AClickReachesTheContentAndLeavesTheFocusWhereItWas) {
    auto panel = makePanel(0, {160, 60});
    GtkWidget* button = gtk_button_new_with_label("Press");
    int clicks = 0;
    g_signal_connect(button, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer count) { ++*static_cast<int*>(count); }), &clicks);
    panel->setContent(button);
    panel->setFrameOrigin({40, 200});
    showAndWait(*panel);
    const Window focusBefore = desktop_.inputFocus();
    const Window activeBefore = desktop_.activeWindow();

    const auto where = desktop_.geometry(xidOf(panel->window()));
    desktop_.click(where.x + 80, where.y + 30);
    ASSERT_TRUE(pumpUntil([&] { return clicks == 1; }));
    pumpFor(0.2);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(desktop_.inputFocus(), focusBefore);
    EXPECT_EQ(desktop_.activeWindow(), activeBefore);
}

TEST_F(OverlayPanelTest, FramesAreGivenFromTheBottomLeftAndKeepTheirCornerWhenResized) {
    auto panel = makePanel(0, {200, 80});
    panel->setFrameOrigin({30, 40});
    showAndWait(*panel);
    const Window window = xidOf(panel->window());
    // 480 high screen: the bottom edge 40 above the bottom means the top edge at 480 - 40 - 80.
    auto where = desktop_.geometry(window);
    EXPECT_EQ(where.x, 30);
    EXPECT_EQ(where.y, 360);
    EXPECT_EQ(where.width, 200u);
    EXPECT_EQ(where.height, 80u);

    panel->setContentSize({120, 100});
    ASSERT_TRUE(pumpUntil([&] { return desktop_.geometry(window).height == 100u; }));
    where = desktop_.geometry(window);
    EXPECT_EQ(where.width, 120u);
    EXPECT_EQ(where.y, 340);
    EXPECT_EQ(panel->frame(), (OverlayRect{{30, 40}, {120, 100}}));
}

TEST_F(OverlayPanelTest, FadesStepTheOpacityOnTheTimersAndReportTheirEndOnce) {
    auto panel = makePanel();
    showAndWait(*panel);
    const Window window = xidOf(panel->window());
    EXPECT_DOUBLE_EQ(desktop_.opacity(window), 1.0);

    int finished = 0;
    panel->animateAlpha(0, 0.28, [&] { ++finished; });
    EXPECT_TRUE(panel->isFading());
    advance(0.14);
    EXPECT_NEAR(panel->alpha(), 0.5, 0.04);
    EXPECT_NEAR(desktop_.opacity(window), 0.5, 0.04);
    EXPECT_EQ(finished, 0);
    advance(0.14);
    EXPECT_EQ(finished, 1);
    EXPECT_DOUBLE_EQ(panel->alpha(), 0);
    EXPECT_NEAR(desktop_.opacity(window), 0, 0.001);
    EXPECT_FALSE(panel->isFading());
    advance(1);
    EXPECT_EQ(finished, 1);

    // A fade replaced half-way reports its end at once and stops where it was.
    int first = 0;
    int second = 0;
    panel->animateAlpha(1, 0.2, [&] { ++first; });
    advance(0.1);
    panel->animateAlpha(0.2, 0.2, [&] { ++second; });
    pumpFor(0.05);
    EXPECT_EQ(first, 1);
    EXPECT_NEAR(panel->alpha(), 0.5, 0.04);
    advance(0.2);
    EXPECT_EQ(second, 1);
    EXPECT_NEAR(panel->alpha(), 0.2, 1e-9);
    EXPECT_EQ(first, 1);

    // Setting the alpha ends a fade too.
    int third = 0;
    panel->animateAlpha(0, 0.5, [&] { ++third; });
    panel->setAlpha(1);
    advance(1);
    EXPECT_EQ(third, 1);
    EXPECT_DOUBLE_EQ(panel->alpha(), 1);
    EXPECT_DOUBLE_EQ(desktop_.opacity(window), 1.0);
}

TEST_F(OverlayPanelTest, APanelOfAHigherLevelStaysAboveALowerOneShownAfterIt) {
    auto upper = makePanel(26, {100, 40});
    auto lower = makePanel(25, {100, 40});
    upper->setFrameOrigin({10, 10});
    lower->setFrameOrigin({20, 20});
    showAndWait(*upper);
    showAndWait(*lower);
    const auto isAbove = [&] {
        const auto order = desktop_.stacking();
        const auto top = std::find(order.begin(), order.end(), desktop_.topLevelOf(xidOf(upper->window())));
        const auto bottom =
            std::find(order.begin(), order.end(), desktop_.topLevelOf(xidOf(lower->window())));
        return top != order.end() && bottom != order.end() && top > bottom;
    };
    EXPECT_TRUE(pumpUntil(isAbove, 5));
    // Shown again, the lower panel still stays below.
    lower->orderFront();
    pumpFor(0.2);
    EXPECT_TRUE(isAbove());
}

TEST_F(OverlayPanelTest, ScreensAndThePointerComeInBottomLeftCoordinatesWithTheWorkArea) {
    // A dock along the top edge takes 30 pixels from the work area.
    Display* display = desktop_.display();
    XSetWindowAttributes attributes{};
    const Window dock = XCreateWindow(display, desktop_.root(), 0, 0, 640, 30, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, 0, &attributes);
    const Atom dockType = desktop_.atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(display, dock, desktop_.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dockType), 1);
    const long strut[12] = {0, 0, 30, 0, 0, 0, 0, 0, 0, 639, 0, 0};
    XChangeProperty(display, dock, desktop_.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XMapWindow(display, dock);
    XSync(display, False);
    ASSERT_TRUE(pumpUntil([&] {
        const OverlayScreenList list = OverlayScreens::current();
        return list.screens.size() == 1 && list.screens[0].visibleFrame.height() == 450;
    }));
    const OverlayScreenList list = OverlayScreens::current();
    EXPECT_EQ(list.mainIndex, std::optional<std::size_t>(0));
    EXPECT_EQ(list.screens[0].frame, (OverlayRect{{0, 0}, {640, 480}}));
    EXPECT_EQ(list.screens[0].visibleFrame, (OverlayRect{{0, 0}, {640, 450}}));

    desktop_.warpPointer(100, 50);
    ASSERT_TRUE(pumpUntil([] {
        const auto pointer = OverlayScreens::pointerLocation();
        return pointer && pointer->x == 100;
    }));
    EXPECT_EQ(OverlayScreens::pointerLocation(), (OverlayPoint{100, 429}));
    desktop_.warpPointer(0, 479);
    EXPECT_TRUE(pumpUntil([] { return OverlayScreens::pointerLocation() == OverlayPoint{0, 0}; }));
    XDestroyWindow(display, dock);
    XSync(display, False);
}

TEST(OverlayScreens, ThePanelGoesToTheScreenUnderThePointerElseTheMainElseTheFirst) {
    // Two side by side, the main one on the right; a third above the first.
    const OverlayScreenList three{{{{{0, 0}, {100, 100}}, {{0, 0}, {100, 90}}},
                                   {{{100, 0}, {100, 100}}, {{100, 0}, {100, 100}}},
                                   {{{0, 100}, {100, 50}}, {{0, 100}, {100, 50}}}},
                                  1};
    struct Case {
        std::optional<OverlayPoint> pointer;
        std::optional<std::size_t> expected;
    };
    for (const Case& c : std::vector<Case>{{OverlayPoint{5, 5}, 0},
                                           {OverlayPoint{100, 5}, 1}, // the shared edge belongs to the right
                                           {OverlayPoint{99.5, 99.5}, 0},
                                           {OverlayPoint{50, 120}, 2},
                                           {OverlayPoint{500, 500}, 1},
                                           {std::nullopt, 1}})
        EXPECT_EQ(OverlayScreens::screenForPointer(three, c.pointer), c.expected);

    OverlayScreenList noMain = three;
    noMain.mainIndex.reset();
    EXPECT_EQ(OverlayScreens::screenForPointer(noMain, OverlayPoint{-5, -5}), std::optional<std::size_t>(0));
    EXPECT_EQ(OverlayScreens::screenForPointer(OverlayScreenList{}, OverlayPoint{0, 0}), std::nullopt);
}

TEST(OverlayScreens, TopLeftRectanglesFlipAroundTheDesktopHeight) {
    EXPECT_EQ(OverlayScreens::fromTopLeft(10, 0, 100, 30, 480), (OverlayRect{{10, 450}, {100, 30}}));
    EXPECT_EQ(OverlayScreens::fromTopLeft(0, 450, 640, 30, 480), (OverlayRect{{0, 0}, {640, 30}}));
    const OverlayRect frame{{12, 36}, {332, 76}};
    const OverlayPoint corner = OverlayScreens::topLeftOrigin(frame, 1024);
    EXPECT_EQ(corner, (OverlayPoint{12, 1024 - 36 - 76}));
    EXPECT_EQ(OverlayScreens::fromTopLeft(corner.x, corner.y, 332, 76, 1024), frame);
}

} // namespace
} // namespace vell

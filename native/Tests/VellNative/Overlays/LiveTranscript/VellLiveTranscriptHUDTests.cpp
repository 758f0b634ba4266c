/*
 * Drives the live transcript panel through whole dictations on a private X desktop and checks its
 * text, phase, visibility, fades, place and scrolling. Time for dwell and animations is manual and
 * moves only when a test advances it, while GTK layout and the X server run in real time, so tests
 * switch between advancing and pumping. A caption brings the panel up, a finish starts the dwell
 * and fade-out, and a cancel takes it down at once. Size, placement and caption trimming are also
 * tested as plain functions, and the fade over the text is measured from drawn pixels.
 */
#include "VellPlatform/Overlay/OverlayDesktop.hpp" // before Xlib users: see there

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Overlays/CaptionTail.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Overlays/VellLiveTranscriptView.hpp"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// LeakSanitizer finds this hook by its plain C name, so it needs C linkage.
extern "C" const char* __lsan_default_suppressions() {
    return vell::test::overlayLeakSuppressions();
}

namespace vell {
namespace {

using test::OverlayDesktop;
using test::pumpFor;
using test::pumpUntil;
using test::TimerClock;
using test::xidOf;
using Mode = VellLiveTranscriptHUD::DisplayMode;
using Position = VellLiveTranscriptHUD::Position;
using Phase = VellLiveTranscriptPresentation::Phase;

// Member order matters here: the clock is built on the timers, and the panel on the executor, the
// timers and the clock, so each has to be declared after what it uses. Times given to advanceTo
// count from start_, which tests with several cases reset for each case.
class VellLiveTranscriptHUDTest : public ::testing::Test {
  protected:
    VellLiveTranscriptHUDTest()
        : desktop_(OverlayDesktop::shared()), clock_(timers_),
          hud_(VellLiveTranscriptHUD::create(executor_, timers_, clock_)) {
        desktop_.warpPointer(320, 240);
        start_ = timers_.now();
    }

    ~VellLiveTranscriptHUDTest() override {
        // Jobs of a cancelled hide still wait on GTK's context; they reach this fixture's timers.
        hud_.reset();
        test::drain();
    }

    // Lets the jobs posted so far run (task starts, timer wake-ups, fade steps).
    void settle() { pumpFor(0.03); }
    // Moves manual time, from this test's start, in small steps, running what each step wakes.
    void advanceTo(double at) {
        // The target is a time since start_, not a duration: advanceTo(1.75) followed by
        // advanceTo(1.9) moves 0.15 s, and a time already passed only settles. Steps are at most
        // 0.01 s with a drain after each, so that a job woken by one timer can set its next one
        // close to the right moment. In a single large jump, a dwell followed by a fade would
        // start the fade only at the end.
        while (timers_.now() < start_ + at) {
            timers_.advance(std::min(0.01, start_ + at - timers_.now()));
            test::drain();
        }
        settle();
    }
    const VellLiveTranscriptPresentation& shown() const { return hud_->presentation(); }
    Window window() const { return xidOf(hud_->panel()->window()); }
    // Mapped as other clients see it (waits for the X server to agree).
    bool mapped() const {
        if (hud_->panel() == nullptr) return false;
        const Window xid = window();
        // The panel's own flag says what to wait for, but the server's answer is what is returned.
        // If the two still disagree after 5 seconds, the caller's check sees the server's side.
        const bool expected = hud_->panel()->isVisible();
        pumpUntil([&] { return desktop_.isViewable(xid) == expected; }, 5);
        return desktop_.isViewable(xid);
    }
    void startDictation(Mode mode = Mode::compact) {
        // Only the caption makes the panel appear; configure and begin alone leave it uncreated.
        // Settling runs the posted jobs without moving manual time, so a finish right after this
        // call still happens at time 0.
        hud_->configure(mode, Position::top, 0);
        hud_->begin();
        hud_->update("first words");
        settle();
    }

    OverlayDesktop& desktop_;
    MainExecutor executor_;
    ManualTimerService timers_;
    TimerClock clock_;
    std::shared_ptr<VellLiveTranscriptHUD> hud_;
    double start_ = 0;
};

TEST_F(VellLiveTranscriptHUDTest, ModeOffShowsNothingWhileBeginAndCancelStillResetTheText) {
    // Nothing has been configured yet, so this also shows that a new panel object starts out
    // switched off.
    hud_->update("ignored");
    hud_->finish(std::string("ignored too"));
    settle();
    EXPECT_EQ(hud_->panel(), nullptr);
    EXPECT_FALSE(hud_->hasPendingHide());
    EXPECT_EQ(shown().text, "");

    // Shown in compact, then switched off while visible: out at once, at full alpha.
    startDictation();
    ASSERT_TRUE(mapped());
    advanceTo(0.05);
    EXPECT_LT(hud_->panel()->alpha(), 1) << "fading in";
    hud_->configure(Mode::off, Position::top, 0);
    EXPECT_FALSE(hud_->panel()->isVisible());
    EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);
    // The two checks above read the panel's own state, which changes within the call. This one and
    // the next ask the X server, which learns of it later.
    EXPECT_FALSE(mapped());
    EXPECT_DOUBLE_EQ(desktop_.opacity(window()), 1);

    // Off: updates and finishes change nothing; begin and cancel reset the text.
    hud_->update("while off");
    hud_->finish(std::string("final while off"));
    EXPECT_EQ(shown().text, "first words");
    EXPECT_EQ(shown().phase, Phase::listening);
    EXPECT_FALSE(hud_->hasPendingHide());
    hud_->begin();
    EXPECT_EQ(shown().text, "");
    hud_->configure(Mode::compact, Position::top, 0);
    // A caption shown in compact mode gives cancel some text to clear, as begin has just emptied
    // it.
    hud_->update("again");
    hud_->configure(Mode::off, Position::top, 0);
    hud_->cancel();
    EXPECT_EQ(shown().text, "");
    advanceTo(3);
    EXPECT_FALSE(mapped());
}

TEST_F(VellLiveTranscriptHUDTest, SwitchingOffLeavesAPendingHideAloneAndCancelKeepsPhaseAndFollowing) {
    startDictation();
    hud_->finish(std::nullopt);
    settle();
    ASSERT_TRUE(hud_->hasPendingHide());
    // Switching off hides the panel but keeps the scheduled hide. That hide later runs out against
    // a panel already hidden, and must neither show it again nor leave its alpha lowered.
    hud_->configure(Mode::off, Position::top, 0);
    EXPECT_TRUE(hud_->hasPendingHide());
    EXPECT_FALSE(mapped());
    advanceTo(3);
    EXPECT_FALSE(hud_->hasPendingHide());
    EXPECT_FALSE(mapped());
    EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);

    hud_->configure(Mode::expanded, Position::top, 0);
    hud_->update("live");
    hud_->finish(std::string("done"));
    hud_->setFollowsLive(false);
    settle();
    ASSERT_TRUE(mapped());
    // Cancel clears the text, the pending hide and the visibility. The finished phase and the
    // paused following stay as they were; both are set beforehand so that a reset would be
    // noticed.
    hud_->cancel();
    EXPECT_FALSE(hud_->hasPendingHide());
    EXPECT_FALSE(mapped()) << "at once, no fade";
    EXPECT_EQ(shown().text, "");
    EXPECT_EQ(shown().phase, Phase::finished);
    EXPECT_FALSE(shown().followsLive);
    advanceTo(4);
    EXPECT_FALSE(mapped());
}

TEST_F(VellLiveTranscriptHUDTest, FinishShowsTheFinalOrLastCaptionThenFadesOutAfterTheDwell) {
    struct Case {
        const char* name;
        std::optional<std::string> finalText;
        std::string expected;
    };
    for (const Case& c :
         std::vector<Case>{{"no final text", std::nullopt, "first words"},
                           {"empty final text", std::string(""), "first words"},
                           {"blank final text", std::string(" \n\t"), "first words"},
                           {"a final text, trimmed", std::string("\n Final words. "), "Final words."}}) {
        SCOPED_TRACE(c.name);
        // Manual time runs on from case to case, so the origin moves along and the times below
        // mean the same in each.
        start_ = timers_.now();
        startDictation();
        hud_->finish(c.finalText);
        settle();
        EXPECT_EQ(shown().text, c.expected);
        EXPECT_EQ(shown().phase, Phase::finished);
        ASSERT_TRUE(mapped());
        EXPECT_EQ(desktop_.inputFocus(), desktop_.focusedWindow()) << "never takes the focus";
        // The finish happened at time 0, so these times bracket the dwell: full alpha at 1.75,
        // part of the way out at 1.9, gone by 2.1. The fade-in has also ended by the first of
        // them.
        advanceTo(1.75);
        EXPECT_TRUE(mapped());
        EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);
        advanceTo(1.9);
        EXPECT_TRUE(hud_->panel()->isVisible()) << "still fading";
        EXPECT_LT(hud_->panel()->alpha(), 1);
        advanceTo(2.1);
        EXPECT_FALSE(mapped());
        EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1) << "ready for the next showing";
        EXPECT_EQ(shown().text, c.expected) << "the caption stays for the page";
    }
}

TEST_F(VellLiveTranscriptHUDTest, AFinishWithoutAnyCaptionShowsNothingAndStartsNoTimer) {
    hud_->configure(Mode::compact, Position::top, 0);
    hud_->begin();
    // A caption of white space alone counts as none, so the panel is not even created and the
    // finishes below have nothing to show.
    hud_->update(" \n\t ");
    for (const std::optional<std::string>& finalText :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  ")}) {
        hud_->finish(finalText);
        settle();
        EXPECT_EQ(hud_->panel(), nullptr);
        EXPECT_FALSE(hud_->hasPendingHide());
        // The phase stays at listening because a finish without any text, new or earlier, is
        // dropped as a whole.
        EXPECT_EQ(shown().phase, Phase::listening);
    }
}

TEST_F(VellLiveTranscriptHUDTest, AnUpdateWithinTheDwellKeepsThePanelUpAndLiveAgain) {
    startDictation();
    hud_->finish(std::string("final"));
    advanceTo(1);
    // At 1 s the dwell is still running. The update must drop the hide that was scheduled, return
    // to the listening phase and store the text without its outer spaces.
    hud_->update("  more words ");
    EXPECT_FALSE(hud_->hasPendingHide());
    EXPECT_EQ(shown().phase, Phase::listening);
    EXPECT_EQ(shown().text, "more words");
    // Well past 2.1 s, where the abandoned hide would have been complete.
    advanceTo(5);
    EXPECT_TRUE(mapped());
    EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);
}

// The fade-out's end used to order the panel out unchecked: a caption arriving during the fade
// left it half transparent and then hid it.
TEST_F(VellLiveTranscriptHUDTest, ACaptionDuringTheFadeOutKeepsThePanelUpAtFullAlpha) {
    struct Case {
        const char* name;
        bool finishes;
    };
    for (const Case& c : std::vector<Case>{{"an update", false}, {"a finish", true}}) {
        SCOPED_TRACE(c.name);
        start_ = timers_.now();
        startDictation();
        hud_->finish(std::nullopt);
        advanceTo(1.9);
        ASSERT_TRUE(hud_->panel()->isVisible());
        ASSERT_LT(hud_->panel()->alpha(), 0.9);
        // The revision marks one change of visibility. A new caption must bring a new one, so that
        // the end of the older fade can tell that it no longer applies and leave the panel alone.
        const Uuid fading = hud_->visibilityRevision();
        if (c.finishes)
            hud_->finish(std::string("the final text"));
        else
            hud_->update("late words");
        EXPECT_NE(hud_->visibilityRevision(), fading);
        // By 2.5 s the old fade would have ended, so a panel still up at full alpha shows that its
        // end had no effect.
        advanceTo(2.5);
        EXPECT_TRUE(mapped());
        EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);
        EXPECT_DOUBLE_EQ(desktop_.opacity(window()), 1);
        if (c.finishes) {
            // Its own dwell runs from the new finish.
            advanceTo(1.9 + 1.75);
            // The second finish came at 1.9, so its dwell still holds at 3.65 and the panel is
            // gone by 4.0. Counted from the first finish, it would have been hidden long before.
            EXPECT_TRUE(mapped());
            advanceTo(1.9 + 2.1);
            EXPECT_FALSE(mapped());
        }
        // The update case leaves the panel up, and the next case has to start from a hidden one.
        hud_->cancel();
    }
}

TEST_F(VellLiveTranscriptHUDTest, ThePanelSitsAboveTheRecordingWidgetAndAtItsPlaceOnTheDesktop) {
    auto widget = NativeActionHUD::create(executor_, timers_, clock_);
    hud_->configure(Mode::compact, Position::top, 100);
    hud_->update("caption");
    widget->enqueue(VellSignalState::listening);
    settle();
    ASSERT_TRUE(mapped());
    const Window widgetWindow = xidOf(widget->panel()->window());
    ASSERT_TRUE(pumpUntil([&] { return desktop_.isViewable(widgetWindow); }));
    const auto isAbove = [&] {
        // The list runs from bottom to top, so a later position means higher on the screen. Each
        // window is first mapped to its top-level one, since that is what the list is searched
        // for. A window not found counts as not above, not as a pass.
        const auto order = desktop_.stacking();
        const auto caption = std::find(order.begin(), order.end(), desktop_.topLevelOf(window()));
        const auto below = std::find(order.begin(), order.end(), desktop_.topLevelOf(widgetWindow));
        return caption != order.end() && below != order.end() && caption > below;
    };
    EXPECT_TRUE(pumpUntil(isAbove, 5));
    // The widget shown again stays below.
    widget->enqueue(VellSignalState::processing);
    pumpFor(0.2);
    EXPECT_TRUE(isAbove());

    // 640 × 480 desktop: 420 × 44, centred, 12 pt plus the reserved 100 below the top.
    EXPECT_EQ(hud_->panel()->frame(), (OverlayRect{{110, 480 - 44 - 12 - 100}, {420, 44}}));
    const auto where = desktop_.geometry(window());
    // Panel frames count y upwards from the bottom of the desktop, X counts downwards from the
    // top. The frame's bottom edge is at 480 - 44 - 12 - 100 = 324, so its top edge lies 480 - 324
    // - 44 = 112 below the top. The x is (640 - 420) / 2 = 110 in both.
    EXPECT_EQ(where.x, 110);
    EXPECT_EQ(where.y, 112);
    EXPECT_EQ(where.width, 420u);
    EXPECT_EQ(where.height, 44u);
    hud_->configure(Mode::expanded, Position::bottom, 0);
    EXPECT_EQ(hud_->panel()->frame(), (OverlayRect{{90, 12}, {460, 118}})) << "a visible panel moves at once";
}

TEST(VellLiveTranscriptHUDGeometry, SizesFollowTheModeAndTheScreenWidth) {
    struct Case {
        Mode mode;
        std::optional<double> visibleWidth;
        OverlaySize expected;
    };
    // The width is the mode's own, 420 or 460, limited to the visible width less 32 but not going
    // below 320. At 452 the limit is 420, which narrows only the expanded panel; at 351 it is 319,
    // so the minimum of 320 applies. Without a known width the mode's own is used, and off is
    // empty in either case.
    for (const Case& c : std::vector<Case>{{Mode::compact, 1440, {420, 44}},
                                           {Mode::expanded, 1440, {460, 118}},
                                           {Mode::compact, 452, {420, 44}},
                                           {Mode::expanded, 452, {420, 118}},
                                           {Mode::compact, 300, {320, 44}},
                                           {Mode::expanded, 351, {320, 118}},
                                           {Mode::compact, std::nullopt, {420, 44}},
                                           {Mode::expanded, std::nullopt, {460, 118}},
                                           {Mode::off, 1440, {0, 0}},
                                           {Mode::off, std::nullopt, {0, 0}}}) {
        SCOPED_TRACE(c.visibleWidth ? *c.visibleWidth : -1);
        EXPECT_EQ(VellLiveTranscriptHUD::contentSize(c.mode, c.visibleWidth), c.expected);
    }
}

TEST(VellLiveTranscriptHUDGeometry, PlacesCentredOnTheFullFrameWithinTheVisibleMargins) {
    // A main screen whose visible frame is offset by a left dock and a top bar.
    const OverlayScreen main{{{0, 0}, {1440, 900}}, {{100, 40}, {1340, 835}}};
    const OverlayScreen narrow{{{1440, 0}, {300, 600}}, {{1440, 0}, {300, 600}}};
    // The visible part ends at x = -200 while the full frame reaches 0. Centring a 420 wide panel
    // on the full frame gives -400 - 210 = -610, and its right edge at -190 would stick out. It is
    // moved back to -200 - 12 - 420 = -632.
    const OverlayScreen leftHeavy{{{-800, 0}, {800, 600}}, {{-800, 0}, {600, 600}}};
    // The 0 is the index of the main screen, used when there is no pointer position.
    const OverlayScreenList screens{{main, narrow, leftHeavy}, 0};
    struct Case {
        const char* name;
        std::optional<OverlayPoint> pointer;
        OverlaySize size;
        Position position;
        double reserved;
        OverlayPoint expected;
    };
    // On the main screen the visible part spans y 40 to 875, and the middle of the full frame is
    // 720, hence x = 720 - 210 = 510 for the compact size. The pointer at {5, 5} lies in the full
    // frame but outside the visible part, so the screen is chosen by its full frame. Reserved room
    // pushes the panel away from its edge until it reaches the opposite margin, where it stops.
    for (const Case& c : std::vector<Case>{
             {"top, centred on the full frame",
              OverlayPoint{5, 5},
              {420, 44},
              Position::top,
              0,
              {510, 875 - 44 - 12}},
             {"top, below the widget's room",
              OverlayPoint{5, 5},
              {460, 118},
              Position::top,
              158,
              {490, 875 - 118 - 12 - 158}},
             {"bottom, above the widget's room",
              OverlayPoint{5, 5},
              {420, 44},
              Position::bottom,
              100,
              {510, 40 + 12 + 100}},
             {"bottom, never above the top margin",
              OverlayPoint{5, 5},
              {420, 44},
              Position::bottom,
              2000,
              {510, 875 - 44 - 12}},
             {"top, never below the bottom margin",
              OverlayPoint{5, 5},
              {420, 44},
              Position::top,
              2000,
              {510, 52}},
             {"narrow screen: the right margin wins",
              OverlayPoint{1500, 10},
              {320, 44},
              Position::top,
              0,
              {1440 + 300 - 276 - 12, 600 - 44 - 12}},
             {"centred on the full frame past the visible one: held 12 pt inside its right edge",
              OverlayPoint{-10, 10},
              {420, 44},
              Position::top,
              0,
              {-200 - 420 - 12, 600 - 44 - 12}},
             {"no pointer: the main screen", std::nullopt, {420, 44}, Position::bottom, 0, {510, 52}},
         }) {
        SCOPED_TRACE(c.name);
        const std::optional<OverlayPoint> origin =
            VellLiveTranscriptHUD::placement(screens, c.pointer, c.size, c.position, c.reserved);
        ASSERT_TRUE(origin);
        EXPECT_EQ(*origin, c.expected);
    }
    EXPECT_FALSE(VellLiveTranscriptHUD::placement(OverlayScreenList{}, OverlayPoint{3, 3}, {688, 44},
                                                  Position::top, 0))
        << "without a screen the panel is not moved";
}

TEST_F(VellLiveTranscriptHUDTest, APausedFollowSurvivesAnUnchangedConfigureButNotAChangedOne) {
    startDictation(Mode::expanded);
    ASSERT_TRUE(mapped());
    VellLiveTranscriptView& view = *hud_->view();
    const auto tooltip = [&] {
        // GTK returns a newly allocated string, or null when there is no tooltip; g_free accepts
        // both.
        gchar* text = gtk_widget_get_tooltip_text(view.followButton());
        std::string copy = text != nullptr ? text : "";
        g_free(text);
        return copy;
    };
    const auto accessibleName = [&] {
        const char* name = atk_object_get_name(gtk_widget_get_accessible(view.followButton()));
        return std::string(name != nullptr ? name : "");
    };
    EXPECT_EQ(tooltip(), "Pause auto-scroll");
    EXPECT_EQ(accessibleName(), "Pause auto-scroll");

    gtk_button_clicked(GTK_BUTTON(view.followButton()));
    EXPECT_FALSE(shown().followsLive);
    EXPECT_EQ(tooltip(), "Follow newest words");
    EXPECT_EQ(accessibleName(), "Follow newest words");
    hud_->configure(Mode::expanded, Position::top, 0);
    EXPECT_FALSE(shown().followsLive) << "unchanged: nothing happens";
    hud_->begin();
    EXPECT_TRUE(shown().followsLive) << "a new dictation follows again";

    gtk_button_clicked(GTK_BUTTON(view.followButton()));
    ASSERT_FALSE(shown().followsLive);
    // The reserved room of 1 in place of 0 is the only difference, and it is enough to count as a
    // change and turn following back on.
    hud_->configure(Mode::expanded, Position::top, 1);
    EXPECT_TRUE(shown().followsLive);
    EXPECT_EQ(tooltip(), "Pause auto-scroll");
}

TEST_F(VellLiveTranscriptHUDTest, TheTickerCrossFadesNewWordsOnlyWhileLiveAndFollowed) {
    startDictation(Mode::compact);
    advanceTo(1);
    VellLiveTranscriptView& view = *hud_->view();
    ASSERT_EQ(view.tickerWords(), "first words");
    struct Case {
        const char* name;
        std::function<void()> change;
        bool animates;
    };
    // The cases run in order on the same panel and build on one another: each caption extends the
    // one before, and the pause set in the second lasts until the third lifts it.
    const std::vector<Case> cases{
        {"a live caption", [&] { hud_->update("first words and more"); }, true},
        {"paused following",
         [&] {
             hud_->setFollowsLive(false);
             hud_->update("first words and more still");
         },
         false},
        {"following again",
         [&] {
             hud_->setFollowsLive(true);
             hud_->update("first words and more still coming");
         },
         true},
        {"the final text", [&] { hud_->finish(std::string("A finished sentence.")); }, false},
        {"after the finish, the same caption", [&] { hud_->finish(std::nullopt); }, false},
    };
    // The clock was left at 1 s above. Each case takes 0.2 s in two halves: a cross-fade of 0.18 s
    // is still running after the first and over after the second.
    double at = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = view.tickerWords();
        c.change();
        EXPECT_EQ(view.tickerIsAnimating(), c.animates);
        at += 0.1;
        advanceTo(at);
        EXPECT_EQ(view.tickerIsAnimating(), c.animates) << "0.1 s into 0.18 s";
        at += 0.1;
        advanceTo(at);
        EXPECT_FALSE(view.tickerIsAnimating());
        // The words shown are those that fit the compact width of 420 less 24.
        EXPECT_EQ(view.tickerWords(), captionWindow(shown().text, 420 - 24));
        // Matches only the last case, whose repeated finish has no new text and must leave the
        // ticker's words alone.
        if (std::string(c.name).rfind("after", 0) == 0) {
            EXPECT_EQ(view.tickerWords(), before);
        }
    }
    const char* name = atk_object_get_name(gtk_widget_get_accessible(view.compactBody()));
    EXPECT_STREQ(name, "Live transcript: A finished sentence.");
}

TEST_F(VellLiveTranscriptHUDTest, TheExpandedTextFollowsTheNewestWordsUntilPaused) {
    startDictation(Mode::expanded);
    ASSERT_TRUE(mapped());
    VellLiveTranscriptView& view = *hud_->view();
    GtkAdjustment* adjustment =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(view.scrolledWindow()));
    // This is the highest value the adjustment can take, so being equal to it means the newest
    // line is in view. It grows as text is added and is read afresh on each call.
    const auto bottom = [&] {
        return gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    };
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "word" + std::to_string(i) + " ";
    hud_->update(text);
    // Laid out on the real display, then 0.12 s of scrolling on manual time.
    ASSERT_TRUE(pumpUntil([&] { return bottom() > 20; }, 10));
    advanceTo(0.3);
    EXPECT_GT(bottom(), 20);
    EXPECT_NEAR(gtk_adjustment_get_value(adjustment), bottom(), 0.5);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(view.stateLabel())), "Live text");

    gtk_button_clicked(GTK_BUTTON(view.followButton()));
    // Pausing alone does not move the text, so the test scrolls to the top itself. A view that
    // went on following would leave 0 once the longer text is laid out.
    gtk_adjustment_set_value(adjustment, 0);
    hud_->update(text + "and a great many more words to push the bottom further down " + text);
    ASSERT_TRUE(pumpUntil([&] { return bottom() > 60; }, 10));
    advanceTo(1);
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(adjustment), 0) << "paused: stays where the reader is";

    hud_->finish(std::nullopt);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(view.stateLabel())), "Finished");

    // A new showing starts at the newest words at once, even with following paused.
    hud_->cancel();
    ASSERT_FALSE(mapped());
    gtk_adjustment_set_value(adjustment, 0);
    // No begin comes first, because it would turn following back on. The update alone brings the
    // panel up again, still paused, and the position left at 0 has to jump to the bottom all the
    // same.
    hud_->update(text + " the next dictation");
    ASSERT_FALSE(shown().followsLive);
    EXPECT_TRUE(
        pumpUntil([&] { return std::abs(gtk_adjustment_get_value(adjustment) - bottom()) < 0.5; }, 5));
    EXPECT_GT(bottom(), 60);
}

// A widget drawn alone on black, and the light its drawing gives off row by row.
class Drawing {
  public:
    // The widget must already have its size, since that sets the size of the image. Flushing once
    // is enough, as nothing is drawn to the surface after the constructor. The black background
    // adds no light, so what is measured comes from the widget.
    explicit Drawing(GtkWidget* widget)
        : width_(gtk_widget_get_allocated_width(widget)), height_(gtk_widget_get_allocated_height(widget)),
          surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_)) {
        cairo_t* cairo = cairo_create(surface_);
        cairo_set_source_rgb(cairo, 0, 0, 0);
        cairo_paint(cairo);
        gtk_widget_draw(widget, cairo);
        cairo_destroy(cairo);
        cairo_surface_flush(surface_);
    }
    ~Drawing() { cairo_surface_destroy(surface_); }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

    int height() const noexcept { return height_; }
    // The green channel summed over a row, in full pixels' worth.
    double light(int y) const {
        double sum = 0;
        for (int x = 0; x < width_; ++x)
            sum += green(x, y) / 255.0;
        return sum;
    }
    // How many pixels of a row hold any light.
    int litPixels(int y) const {
        int count = 0;
        for (int x = 0; x < width_; ++x)
            count += green(x, y) > 0;
        return count;
    }
    std::optional<int> firstLitRow() const {
        for (int y = 0; y < height_; ++y)
            if (litPixels(y) > 0) return y;
        return std::nullopt;
    }

  private:
    unsigned green(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        // The pixel is a 32-bit word in the machine's byte order with green in bits 8 to 15.
        return (*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) >> 8) & 0xff;
    }

    int width_;
    int height_;
    cairo_surface_t* surface_;
};

TEST_F(VellLiveTranscriptHUDTest, TheTopOfTheScrolledTextFadesOut) {
    startDictation(Mode::expanded);
    ASSERT_TRUE(mapped());
    VellLiveTranscriptView& view = *hud_->view();
    // Following is paused first, or the view would scroll back to the newest words and undo the
    // positions set below.
    gtk_button_clicked(GTK_BUTTON(view.followButton()));
    std::string text;
    for (int i = 0; i < 80; ++i)
        text += "HHHH ";
    hud_->update(text);
    GtkAdjustment* adjustment =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(view.scrolledWindow()));
    const auto bottom = [&] {
        return gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    };
    ASSERT_TRUE(pumpUntil([&] { return bottom() > 20; }));
    advanceTo(0.5);
    // The first line's letters moved to the very top, where the fade is. How far below the line's
    // top they start depends on the font, so it is read from the drawing.
    gtk_adjustment_set_value(adjustment, 0);
    const std::optional<int> firstInk = Drawing(view.scrolledWindow()).firstLitRow();
    ASSERT_TRUE(firstInk) << "no text drawn";
    // The text has to be scrolled by this many pixels, and the adjustment does not go beyond its
    // bottom, so a larger value would not bring the letters to row 0.
    ASSERT_LE(*firstInk, bottom());
    gtk_adjustment_set_value(adjustment, *firstInk);
    ASSERT_TRUE(pumpUntil([&] { return Drawing(view.scrolledWindow()).firstLitRow() == 0; }, 5));

    // The scrolled window alone is drawn without the fade; its host draws it through the fade.
    const Drawing plain(view.scrolledWindow());
    const Drawing faded(gtk_widget_get_parent(view.scrolledWindow()));
    ASSERT_EQ(plain.height(), faded.height());
    // The mask rises from clear at the top to opaque at half of its share of the height; a row
    // takes its value at the row's centre.
    const double opaqueFrom = plain.height() * VellLiveTranscriptView::topFadeShare / 2;
    // A row without ink is dark with or without the mask and would pass whatever the fade does.
    // Rows that carry real light inside the fade are counted, to be checked at the end.
    int fadedRowsWithText = 0;
    for (int y = 0; y < plain.height(); ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        const double drawn = plain.light(y);
        // If the mask became opaque at 10 pixels, row 0 would have an alpha of 0.05, row 4 of
        // 0.45, and from row 10 on the text would be unchanged.
        const double alpha = std::min(1.0, (y + 0.5) / opaqueFrom);
        if (alpha < 1 && drawn >= 1) ++fadedRowsWithText;
        // Each lit pixel is rounded to 1/255 once more when masked, and so is the mask's alpha.
        const double bound = (plain.litPixels(y) + drawn) / 255 + 1e-9;
        // The allowed error grows with the row's content: a row of 10 lit pixels with a light of 6
        // may be off by 16 / 255, about 0.06. An empty row has practically no room and must stay
        // dark.
        EXPECT_NEAR(faded.light(y), drawn * alpha, bound)
            << (alpha < 1 ? "in the fade" : "untouched below the fade");
    }
    EXPECT_GE(fadedRowsWithText, static_cast<int>(opaqueFrom) - 1) << "text under the whole fade";
}

TEST(CaptionWindow, KeepsTheNewestWordsThatFitOnOneLine) {
    // The desktop is brought up before any measuring, so that this test and captionWindow work
    // with the same font settings.
    ASSERT_TRUE(OverlayDesktop::shared().display() != nullptr); // the desktop's font settings
    // Widths in Pango units, measured the way the ticker lays out a line.
    const auto width = [](const std::string& line) {
        PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
        PangoLayout* layout = pango_layout_new(context);
        PangoFontDescription* font = newCaptionFont(VellLiveTranscriptView::tickerFontSize);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_text(layout, line.data(), static_cast<int>(line.size()));
        PangoRectangle logical{};
        // The logical width is kept as a fraction and not rounded to whole pixels, because the
        // cases below depend on differences of a single Pango unit.
        pango_layout_get_extents(layout, nullptr, &logical);
        g_object_unref(layout);
        g_object_unref(context);
        return static_cast<double>(logical.width) / PANGO_SCALE;
    };
    const std::string text = "alpha  beta\ngamma";
    const double all = width("alpha beta gamma");
    const double two = width("beta gamma");
    const double one = width("gamma");
    // One Pango unit expressed in pixels, 1 / 1024: the smallest step by which a line can be too
    // wide.
    const double pixel = 1.0 / PANGO_SCALE;
    struct Case {
        const char* name;
        std::string text;
        double width;
        std::string expected;
    };
    // Words are dropped from the front until the rest fits, and a line exactly as wide as the room
    // still fits. The last word stays even with no room at all. Runs of white space, including the
    // em space and the no-break space, become single spaces, while a text without any word comes
    // back unchanged.
    for (const Case& c : std::vector<Case>{
             {"room for all", text, all + 50, "alpha beta gamma"},
             {"exactly the width of all", text, all, "alpha beta gamma"},
             {"a hair too narrow for all", text, all - pixel, "beta gamma"},
             {"room for the last two", text, two, "beta gamma"},
             {"too narrow for two", text, two - pixel, "gamma"},
             {"room for none", text, 1, "gamma"},
             {"no room at all", text, 0, "gamma"},
             {"exactly one", text, one, "gamma"},
             {"other white space", "\u2003one\u00a0two\t\r\nthree  ", 10000, "one two three"},
             {"empty", "", 100, ""},
             {"only white space", " \n\t ", 100, " \n\t "},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(captionWindow(c.text, c.width), c.expected);
    }
}

} // namespace
} // namespace vell

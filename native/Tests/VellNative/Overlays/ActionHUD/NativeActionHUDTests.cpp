/*
 * Drives the action widget through scripted requests and checks what it shows, for how long, where
 * its panel stands, and what becomes of its level meter and caption. The fixture gives the widget
 * a manual timer service, so dwells and fades pass only when a test moves time, while short
 * real-time pumping lets posted jobs and the desktop catch up. Requests go in through enqueue, and
 * results are read back from the presentation, the panel and the desktop's own view of the window.
 * Placement and panel sizes are also tested as plain functions, without a widget.
 */
#include "VellPlatform/Overlay/OverlayDesktop.hpp" // before Xlib users: see there

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Overlays/NativeActionHUD.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

// The leak sanitizer's runtime looks this function up by its exact name, so it needs C linkage and
// has to stay outside the namespaces.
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
using Style = NativeActionHUD::Style;
using Position = NativeActionHUD::Position;
using S = VellSignalState;

// Holds one widget with its own executor and clock. The widget is built from executor_, timers_
// and clock_, so these must stay declared before hud_: members are initialised in that order and
// destroyed in reverse.
class NativeActionHUDTest : public ::testing::Test {
  protected:
    NativeActionHUDTest()
        : desktop_(OverlayDesktop::shared()), clock_(timers_),
          hud_(NativeActionHUD::create(executor_, timers_, clock_)) {
        hud_->presentation().observe([this] { seen_.push_back(hud_->presentation().state()); });
        // Placement follows the pointer, so it is put at a known spot, the middle of the 640 × 480
        // desktop.
        desktop_.warpPointer(320, 240);
    }

    // Lets the jobs posted so far run (task starts, timer wake-ups, fade steps).
    void settle() { pumpFor(0.03); }
    // Moves manual time in small steps, running what each step wakes before the next, so that
    // timers armed by a woken job (a fade after an automatic hide) fire in the same stretch.
    void advanceTo(double at) {
        // The step is cut to the time left, so the last one ends at the requested moment. A moment
        // already reached moves no time and only settles, which lets a script act and check at the
        // same instant.
        while (timers_.now() < at) {
            timers_.advance(std::min(0.01, at - timers_.now()));
            test::drain();
        }
        settle();
    }
    // Settling takes real time only. The manual clock stands still, so a request uses up none of a
    // dwell.
    void request(std::optional<VellSignalState> state) {
        hud_->enqueue(state);
        settle();
    }
    // The panel pointer may be null, which counts as hidden here.
    bool visible() const { return hud_->panel() != nullptr && hud_->panel()->isVisible(); }
    // The states the presentation went through, without repeats.
    std::vector<VellSignalState> seen() const {
        std::vector<VellSignalState> states;
        // Only neighbouring repeats are merged, so done, starting, done stays three entries and a
        // return to an earlier state is still seen.
        for (VellSignalState state : seen_)
            if (states.empty() || states.back() != state) states.push_back(state);
        return states;
    }

    OverlayDesktop& desktop_;
    MainExecutor executor_;
    ManualTimerService timers_;
    TimerClock clock_;
    std::shared_ptr<NativeActionHUD> hud_;
    std::vector<VellSignalState> seen_;
};

// One scripted dictation on manual time: requests at given moments and what must be on screen at
// others.
struct Request {
    // No state asks the widget to hide.
    std::optional<VellSignalState> state;
};
struct Disable {};
struct Expect {
    std::optional<VellSignalState> shown; // none: hidden
};
// The time counts in seconds from the start of the script. Moments must be listed in rising order,
// as time cannot be moved back; equal times run in the order given.
struct Moment {
    double at;
    std::variant<Request, Disable, Expect> what;
};
struct DwellCase {
    const char* name;
    std::vector<Moment> script;
    std::vector<VellSignalState> states; // every state shown, in order
};

TEST_F(NativeActionHUDTest, DwellsDeferAndAutomaticHidesFollowTheScript) {
    const std::vector<DwellCase> cases{
        {"processing half a second into done comes 1.1 s later and then stays",
         {{0, Request{S::done}},
          {0.5, Request{S::processing}},
          {1.55, Expect{S::done}},
          {1.65, Expect{S::processing}},
          {6, Expect{S::processing}}},
         {S::done, S::processing}},
        {"a hide one second into an error waits 1.4 s more, then fades",
         {{0, Request{S::error}},
          {1, Request{}},
          {2.35, Expect{S::error}},
          {2.45, Expect{S::error}},
          {2.75, Expect{}}},
         {S::error}},
        {"an error during a done dwell shows at once and hides itself 2.4 s later",
         {{0, Request{S::done}},
          {0.5, Request{S::error}},
          {0.5, Expect{S::error}},
          {2.85, Expect{S::error}},
          {3.25, Expect{}}},
         {S::done, S::error}},
        {"of two requests in one dwell only the second is applied",
         {{0, Request{S::done}},
          {0.3, Request{S::processing}},
          {0.6, Request{S::ready}},
          {1.65, Expect{S::ready}},
          {5, Expect{S::ready}}},
         {S::done, S::ready}},
        {"done hides itself after 1.6 s; a request while hidden applies at once",
         {{0, Request{S::done}},
          {1.55, Expect{S::done}},
          {1.95, Expect{}},
          {3, Request{S::processing}},
          {3, Expect{S::processing}}},
         {S::done, S::processing}},
        {"starting, listening and recovering cut a done dwell short",
         {{0, Request{S::done}},
          {0.1, Request{S::starting}},
          {0.1, Expect{S::starting}},
          {0.2, Request{S::done}},
          {0.3, Request{S::listening}},
          {0.3, Expect{S::listening}},
          {0.4, Request{S::done}},
          {0.5, Request{S::recovering}},
          {0.5, Expect{S::recovering}},
          {4, Expect{S::recovering}}},
         {S::done, S::starting, S::done, S::listening, S::done, S::recovering}},
        {"disabling during done fades out at once and drops the automatic hide",
         {{0, Request{S::done}}, {0.5, Disable{}}, {0.85, Expect{}}, {4, Expect{}}},
         {S::done}},
    };
    for (const DwellCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh widget on a fresh clock for each script.
        hud_.reset();
        // The old widget is gone before its records are cleared, so it can add nothing to the next
        // script. The ten seconds exceed both dwells the scripts measure, and later moments are
        // counted from the new start.
        seen_.clear();
        timers_.advance(10);
        const double start = timers_.now();
        hud_ = NativeActionHUD::create(executor_, timers_, clock_);
        // The new widget has its own presentation, so the observer from the constructor does not
        // carry over.
        hud_->presentation().observe([this] { seen_.push_back(hud_->presentation().state()); });
        for (const Moment& moment : c.script) {
            advanceTo(start + moment.at);
            SCOPED_TRACE(moment.at);
            if (const auto* r = std::get_if<Request>(&moment.what)) {
                request(r->state);
            } else if (std::holds_alternative<Disable>(moment.what)) {
                hud_->configure(false, Style::icon, Position::bottom, false);
                settle();
                // Without this check a timer left behind by the done state could go unnoticed,
                // since the panel is hidden afterwards either way.
                EXPECT_FALSE(hud_->hasPendingTask());
            } else {
                const auto& expected = std::get<Expect>(moment.what).shown;
                EXPECT_EQ(visible(), expected.has_value());
                if (expected) {
                    EXPECT_EQ(hud_->presentation().state(), *expected);
                }
            }
        }
        // The whole sequence is compared because the moments alone could miss a brief state
        // between them, such as the replaced processing request in the script with two requests in
        // one dwell.
        EXPECT_EQ(seen(), c.states);
    }
}

TEST_F(NativeActionHUDTest, AShowDuringTheFadeOutKeepsThePanelOnScreenAtFullAlpha) {
    request(S::listening);
    // One second lets the fade-in finish, so the alpha of 1 below is the resting value.
    advanceTo(1);
    const Window window = xidOf(hud_->panel()->window());
    ASSERT_TRUE(pumpUntil([&] { return desktop_.isViewable(window); }));
    EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);

    request(std::nullopt);
    // An alpha below 0.8 after 0.14 s proves that the fade-out is under way when the next show
    // arrives.
    advanceTo(1.14);
    EXPECT_LT(hud_->panel()->alpha(), 0.8);
    request(S::listening);
    // Time runs far past the point where the fade-out would have ended, so a leftover step that
    // still hid or dimmed the panel would show up here.
    advanceTo(3);
    EXPECT_TRUE(hud_->panel()->isVisible());
    EXPECT_TRUE(desktop_.isViewable(window));
    EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);
    EXPECT_DOUBLE_EQ(desktop_.opacity(window), 1);

    // A fade-out left alone orders the panel out and puts its alpha back for the next show.
    request(std::nullopt);
    advanceTo(3.3);
    EXPECT_FALSE(hud_->panel()->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return !desktop_.isViewable(window); }));
    EXPECT_DOUBLE_EQ(hud_->panel()->alpha(), 1);
}

TEST_F(NativeActionHUDTest, AWidgetGoneBeforeItsDwellEndsLeavesNothingBehind) {
    // The processing request is held back by the done dwell, which leaves a task waiting when the
    // widget is destroyed. Moving time by five seconds passes that task's due moment, and the test
    // succeeds if nothing touches the destroyed widget.
    request(S::done);
    request(S::processing);
    EXPECT_TRUE(hud_->hasPendingTask());
    hud_.reset();
    advanceTo(5);
    SUCCEED();
}

TEST_F(NativeActionHUDTest, ThePanelStandsOnTheVisibleFrameAndOnlyAChangedConfigurationMovesIt) {
    hud_->configure(true, Style::waveform, Position::bottom, false);
    request(S::listening);
    OverlayPanel& panel = *hud_->panel();
    const Window window = xidOf(panel.window());
    ASSERT_TRUE(pumpUntil([&] { return desktop_.isViewable(window); }));
    // 640 × 480 desktop: centred across, 36 pt above the bottom.
    EXPECT_EQ(panel.frame(), (OverlayRect{{154, 36}, {332, 76}}));
    // Panel frames count y from the bottom and the desktop counts it from the top, so 36 above the
    // bottom at a height of 76 becomes 480 - 36 - 76 = 368.
    const auto where = desktop_.geometry(window);
    EXPECT_EQ(where.x, 154);
    EXPECT_EQ(where.y, 480 - 36 - 76);

    // The panel is moved to a spot that placement would not choose. If the same configuration
    // placed it again, the origin would jump back to (154, 36).
    panel.setFrameOrigin({1, 1});
    hud_->configure(true, Style::waveform, Position::bottom, false);
    EXPECT_EQ(panel.frame().origin, (OverlayPoint{1, 1}));

    // The icon style with captions is 390 wide, so it is centred at (640 - 390) / 2 = 125.
    hud_->configure(true, Style::icon, Position::top, true);
    EXPECT_EQ(panel.frame(), (OverlayRect{{125, 480 - 158 - 12}, {390, 158}}));

    // A hidden panel keeps its size until it is shown again.
    hud_->configure(false, Style::icon, Position::top, true);
    // The fade-out has to end first, as the panel counts as visible until then.
    advanceTo(1);
    ASSERT_FALSE(panel.isVisible());
    hud_->configure(true, Style::waveform, Position::bottom, true);
    EXPECT_EQ(panel.contentSize(), (OverlaySize{390, 158}));
    request(S::starting);
    EXPECT_EQ(panel.contentSize(), (OverlaySize{332, 100}));
}

TEST(NativeActionHUDPlacement, FollowsThePointerAndKeepsItsMarginsOnEveryScreen) {
    // The second rectangle is the part left free by the dock and the menu bar: y from 40 to 875. A
    // 332 wide panel is centred at (1440 - 332) / 2 = 554, and its bottom position is 40 + 36 =
    // 76.
    const OverlayScreen wide{{{0, 0}, {1440, 900}}, {{0, 40}, {1440, 835}}};
    // This screen is narrower than the 332 wide panel. Centring would give 1440 - 16 = 1424, left
    // of the screen, so the 12 margin decides: 1452.
    const OverlayScreen second{{{1440, 0}, {300, 600}}, {{1440, 0}, {300, 600}}};
    // For a panel 100 high, the bottom position asks for 36 and the top one for 100 - 100 - 12 =
    // -12. Neither is used: the result is held at 12 above the lower edge.
    const OverlayScreen low{{{-800, 0}, {800, 100}}, {{-800, 0}, {800, 100}}};
    const OverlayScreenList screens{{wide, second, low}, 0};
    struct Case {
        const char* name;
        std::optional<OverlayPoint> pointer;
        OverlaySize size;
        Position position;
        OverlayPoint expected;
    };
    const std::vector<Case> cases{
        {"bottom of the main screen, 36 above the dock",
         OverlayPoint{10, 10},
         {332, 76},
         Position::bottom,
         {554, 76}},
        {"top of the main screen, 12 below the menu bar",
         OverlayPoint{10, 10},
         {390, 158},
         Position::top,
         {525, 875 - 158 - 12}},
        {"narrow second screen under the pointer: 12 from its left edge",
         OverlayPoint{1500, 300},
         {332, 76},
         Position::bottom,
         {1452, 36}},
        {"a screen too low for both margins: never above the top position",
         OverlayPoint{-400, 50},
         {390, 100},
         Position::bottom,
         {-595, 12}},
        {"pointer off every screen: the main screen",
         OverlayPoint{5000, 5000},
         {332, 76},
         Position::top,
         {554, 875 - 76 - 12}},
        {"no pointer: the main screen", std::nullopt, {332, 76}, Position::bottom, {554, 76}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeActionHUD::placement(screens, c.pointer, c.size, c.position), c.expected);
    }
    // With no screens at all there is nothing to centre on, and only the two margins of 12 remain.
    for (Position position : {Position::top, Position::bottom})
        EXPECT_EQ(NativeActionHUD::placement(OverlayScreenList{}, OverlayPoint{3, 3}, {332, 76}, position),
                  (OverlayPoint{12, 12}));

    EXPECT_EQ(NativeActionHUD::panelSize(Style::waveform, false), (OverlaySize{332, 76}));
    EXPECT_EQ(NativeActionHUD::panelSize(Style::waveform, true), (OverlaySize{332, 100}));
    EXPECT_EQ(NativeActionHUD::panelSize(Style::icon, false), (OverlaySize{390, 100}));
    EXPECT_EQ(NativeActionHUD::panelSize(Style::icon, true), (OverlaySize{390, 158}));
}

TEST_F(NativeActionHUDTest, LevelsDecayAreDroppedWhenTooSoonAndAreKeptOnlyWhileListening) {
    // The newest level is at the front, and older ones move towards the back.
    const auto newest = [&] { return hud_->presentation().levels().front(); };
    hud_->updateLevel(0.9);
    EXPECT_EQ(newest(), 0) << "ignored before listening";
    request(S::listening);

    hud_->updateLevel(1.0);
    EXPECT_DOUBLE_EQ(newest(), 1.0);
    advanceTo(timers_.now() + 0.01);
    hud_->updateLevel(0.5);
    EXPECT_DOUBLE_EQ(newest(), 1.0) << "10 ms later: dropped";
    EXPECT_DOUBLE_EQ(hud_->presentation().levels()[1], 0.0);
    // Silence does not drop the meter to zero at once: each accepted sample keeps at least 0.86 of
    // the one before, so 1 becomes 0.86, then 0.7396, then 0.636056. The steps of 33 ms are long
    // enough not to be dropped.
    for (double expected : {0.86, 0.7396, 0.636056}) {
        advanceTo(timers_.now() + 0.033);
        hud_->updateLevel(0);
        EXPECT_NEAR(newest(), expected, 1e-12);
    }
    EXPECT_EQ(hud_->presentation().levels().size(), NativeActionHUDPresentation::levelCount);
    EXPECT_DOUBLE_EQ(hud_->presentation().levels()[3], 1.0);

    advanceTo(timers_.now() + 0.033);
    // A level above 1 is cut to 1.
    hud_->updateLevel(1.7);
    EXPECT_DOUBLE_EQ(newest(), 1.0);
    for (int i = 0; i < 60; ++i) {
        advanceTo(timers_.now() + 0.034);
        // Negative and NaN input must both act as silence. A NaN that got into the decay would
        // spread to each later level.
        hud_->updateLevel(i % 2 == 0 ? -0.2 : std::numeric_limits<double>::quiet_NaN());
    }
    EXPECT_EQ(hud_->presentation().levels().size(), NativeActionHUDPresentation::levelCount);
    EXPECT_LT(newest(), 0.001) << "silence after the loud level";
    for (double level : hud_->presentation().levels()) {
        EXPECT_TRUE(std::isfinite(level));
        EXPECT_GE(level, 0);
        // This bound covers the oldest level still held. With 36 levels, that is the 25th of the
        // 60 silent samples, at 0.86 to the power of 25.
        EXPECT_LE(level, std::pow(0.86, 24));
    }

    request(S::processing);
    const auto kept = hud_->presentation().levels();
    // A full second rules out that the level is ignored merely for coming too soon.
    advanceTo(timers_.now() + 1);
    hud_->updateLevel(1);
    EXPECT_EQ(hud_->presentation().levels(), kept) << "processing keeps the last meter";

    request(S::listening);
    hud_->configure(false, Style::icon, Position::bottom, false);
    advanceTo(timers_.now() + 1);
    hud_->updateLevel(1);
    EXPECT_EQ(newest(), 0) << "ignored while disabled";
}

TEST_F(NativeActionHUDTest, EnteringAStateResetsTheMeterAndTheCaptionAsThatStateRequires) {
    hud_->configure(true, Style::icon, Position::bottom, true);
    const auto fill = [&] {
        advanceTo(timers_.now() + 0.05);
        // The levels are set directly, without the decay and the time limit of updateLevel, so
        // each case starts from the same full meter.
        hud_->presentation().setLevels(std::vector<double>(36, 0.5));
        hud_->updateCaption("  hello\tthere \n");
    };
    struct Case {
        VellSignalState from;
        VellSignalState to;
        bool metersCleared;
        bool captionCleared;
    };
    // Starting and a change into listening clear both meter and caption, and recovering clears
    // only the meter. A repeated listening request clears only the caption, while processing, done
    // and error keep both.
    for (const Case& c : std::vector<Case>{{S::listening, S::starting, true, true},
                                           {S::listening, S::recovering, true, false},
                                           {S::recovering, S::listening, true, true},
                                           {S::listening, S::listening, false, true},
                                           {S::listening, S::processing, false, false},
                                           {S::processing, S::done, false, false},
                                           {S::listening, S::error, false, false}}) {
        SCOPED_TRACE(std::string(c.from.rawValue()) + " to " + std::string(c.to.rawValue()));
        request(c.from);
        fill();
        // The outer white space is gone but the inner tab stays. This also makes sure there is a
        // caption to lose before the change of state.
        ASSERT_EQ(hud_->presentation().caption(), "hello\tthere");
        request(c.to);
        EXPECT_EQ(hud_->presentation().levels().front(), c.metersCleared ? 0 : 0.5);
        EXPECT_EQ(hud_->presentation().caption().empty(), c.captionCleared);
        request(S::starting); // cuts any dwell short for the next case
    }
}

TEST_F(NativeActionHUDTest, CaptionsAreTrimmedAndKeptOnlyWhenTheWidgetShowsThem) {
    request(S::listening);
    hud_->updateCaption("hidden words");
    EXPECT_EQ(hud_->presentation().caption(), "") << "caption layouts off";
    hud_->configure(true, Style::waveform, Position::bottom, true);
    // The em space at the end is outside ASCII and must be trimmed too.
    hud_->updateCaption("\n  a caption \u2003");
    EXPECT_EQ(hud_->presentation().caption(), "a caption");
    hud_->updateCaption("   \n\t ");
    EXPECT_EQ(hud_->presentation().caption(), "");
    // The caption is already empty here, so any text found afterwards could only come from the
    // update made while disabled.
    hud_->configure(false, Style::waveform, Position::bottom, true);
    hud_->updateCaption("while disabled");
    EXPECT_EQ(hud_->presentation().caption(), "");
}

} // namespace
} // namespace vell

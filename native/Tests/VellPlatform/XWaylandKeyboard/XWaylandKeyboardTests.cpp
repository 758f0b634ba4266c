// X11 key grabs on XWayland, which loads the keymap of whichever keyboard of the seat typed last
// (a full keymap at every switch between keyboards): the grab stays in force through switches,
// follows its key to where another layout has it, outlasts a keymap that lacks it, and is taken
// once a keymap with its key comes when it was made under one without.
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

namespace vell {
namespace {

using test::kTypistKeymap;
using test::sharedSway;
using test::turnUntil;
using test::UserKeyboardStandIn;

constexpr std::uint16_t kSpace = 49;
constexpr std::uint16_t kY = 16;

// The text of the keymap xkbcommon compiles for `layout`.
std::string keymapOf(const char* layout) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{nullptr, nullptr, layout, nullptr, nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string copy = text;
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return copy;
}

// Counts the key grab and ungrab requests any client makes, through the RECORD extension.
class GrabRequestRecorder {
  public:
    explicit GrabRequestRecorder(const std::string& display)
        : control_(XOpenDisplay(display.c_str())), data_(XOpenDisplay(display.c_str())) {
        if (control_ == nullptr || data_ == nullptr) return;
        XRecordRange* range = XRecordAllocRange();
        range->core_requests.first = X_GrabKey;
        range->core_requests.last = X_UngrabKey;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        if (context_ != 0)
            enabled_ = XRecordEnableContextAsync(data_, context_, &GrabRequestRecorder::seen,
                                                 reinterpret_cast<XPointer>(this)) != 0;
    }
    ~GrabRequestRecorder() {
        if (context_ != 0) {
            XRecordDisableContext(control_, context_);
            XSync(control_, False);
            XRecordFreeContext(control_, context_);
        }
        if (data_ != nullptr) XCloseDisplay(data_);
        if (control_ != nullptr) XCloseDisplay(control_);
    }
    GrabRequestRecorder(const GrabRequestRecorder&) = delete;
    GrabRequestRecorder& operator=(const GrabRequestRecorder&) = delete;

    bool enabled() const { return enabled_; }
    // The requests recorded so far: [0] grabs, [1] ungrabs.
    std::array<int, 2> counts() {
        // Whatever the server has sent before this round trip is read here.
        XSync(control_, False);
        XRecordProcessReplies(data_);
        return counts_;
    }

  private:
    static void seen(XPointer closure, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<GrabRequestRecorder*>(closure);
        if (data->category == XRecordFromClient && data->data != nullptr) {
            const int opcode = data->data[0];
            if (opcode == X_GrabKey) ++self->counts_[0];
            if (opcode == X_UngrabKey) ++self->counts_[1];
        }
        XRecordFreeData(data);
    }

    Display* control_;
    Display* data_;
    XRecordContext context_ = 0;
    bool enabled_ = false;
    std::array<int, 2> counts_{0, 0};
};

class XWaylandKeyboard : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::sharedSwayRunsXWayland() = true;
        if (!sharedSway().xDisplay().empty()) ::setenv("DISPLAY", sharedSway().xDisplay().c_str(), 1);
        test::userKeyboard();
    }

    void SetUp() override {
        if (sharedSway().xDisplay().empty()) GTEST_SKIP() << "this process's sway runs without XWayland";
        // The focused X11 window: XWayland gets the keys only while one of its windows has the focus.
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XStoreName(display_, window_, "Editor");
        XMapWindow(display_, window_);
        XFlush(display_);
        ASSERT_TRUE(turnUntil(
            main_,
            [&] {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(display_, &focus, &revert);
                return focus == window_;
            },
            30))
            << "sway never focused the X11 window";
        keyboard_ = std::make_unique<X11Keyboard>(main_);
        ASSERT_TRUE(keyboard_->isOpen());
        keyboard_->setOnGrabChanged([this](ShortcutKeys::GrabId, bool held) { changes_.push_back(held); });
    }

    void TearDown() override {
        keyboard_.reset();
        if (display_ != nullptr) XCloseDisplay(display_);
        g_main_context_unref(main_);
    }

    ShortcutKeys::GrabId grab(std::uint16_t keyCode) {
        const auto id =
            keyboard_->grab(keyCode, KeyEventFlag::option, [this](std::uint16_t code, std::uint64_t flags) {
                presses_.emplace_back(code, flags);
            });
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    // Lets the grabs' connection read what the server sent (keymap notices among them).
    void settle(double seconds = 0.3) {
        turnUntil(
            main_, [] { return false; }, seconds);
    }

    // Alt and `key` on `keyboard`; with `pause`, the connection reads the keyboard switch that the
    // Alt press brings before the key comes, as when a person types.
    void tapWithAlt(UserKeyboardStandIn& keyboard, const char* key, bool pause = true) {
        keyboard.press("Alt_L", true);
        if (pause) settle(0.15);
        keyboard.press(key, true);
        keyboard.press(key, false);
        keyboard.press("Alt_L", false);
    }

    std::size_t pressesAfter(const std::function<void()>& action) {
        const std::size_t before = presses_.size();
        action();
        turnUntil(
            main_, [&] { return presses_.size() > before; }, 3);
        settle(0.2);
        return presses_.size() - before;
    }

    GMainContext* main_ = g_main_context_new();
    Display* display_ = nullptr;
    Window window_ = 0;
    std::unique_ptr<X11Keyboard> keyboard_;
    std::vector<bool> changes_;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> presses_;
};

TEST_F(XWaylandKeyboard, TwoKeyboardsTypingInTurnNeitherMoveNorDropTheGrab) {
    const auto id = grab(kSpace);
    GrabRequestRecorder recorder(sharedSway().xDisplay());
    ASSERT_TRUE(recorder.enabled());
    // A second keyboard with the German layout: Space and Alt are where the user's has them.
    UserKeyboardStandIn second(keymapOf("de"));
    auto& user = test::userKeyboard();
    for (int round = 0; round < 4; ++round) {
        for (UserKeyboardStandIn* keyboard : {&second, &user}) {
            keyboard->press("a", true);
            keyboard->press("a", false);
            settle(0.1);
            EXPECT_EQ(pressesAfter([&] { tapWithAlt(*keyboard, "space"); }), 1u) << "round " << round;
        }
    }
    ASSERT_EQ(presses_.size(), 8u);
    EXPECT_EQ(presses_.front(), std::make_pair(kSpace, KeyEventFlag::option));
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(keyboard_->isHeld(id));
    // Each switch loaded a whole keymap, and nothing in it moved: no request touched the grab.
    EXPECT_EQ(recorder.counts(), (std::array<int, 2>{0, 0}));
}

TEST_F(XWaylandKeyboard, AGrabFollowsItsKeyToWhereTheOtherKeyboardsLayoutHasIt) {
    const auto id = grab(kY);
    // The German layout has Y where the US one has Z.
    UserKeyboardStandIn german(keymapOf("de"));
    auto& user = test::userKeyboard();
    GrabRequestRecorder recorder(sharedSway().xDisplay());
    ASSERT_TRUE(recorder.enabled());
    // Where the switch moves the key, Y waits until the old place was let go, which comes after the
    // new one was taken: on a loaded machine a fixed pause can end before the grab has moved.
    const auto tapOnceMoved = [&](UserKeyboardStandIn& keyboard) {
        const int ungrabs = recorder.counts()[1];
        keyboard.press("Alt_L", true);
        EXPECT_TRUE(turnUntil(
            main_, [&] { return recorder.counts()[1] > ungrabs; }, 20))
            << "the grab never moved";
        keyboard.press("y", true);
        keyboard.press("y", false);
        keyboard.press("Alt_L", false);
    };
    EXPECT_EQ(pressesAfter([&] { tapWithAlt(user, "y"); }), 1u);
    EXPECT_EQ(pressesAfter([&] { tapOnceMoved(german); }), 1u);
    EXPECT_EQ(pressesAfter([&] { tapWithAlt(german, "z"); }), 0u) << "that key gives Z there";
    EXPECT_EQ(pressesAfter([&] { tapOnceMoved(user); }), 1u);
    EXPECT_EQ(pressesAfter([&] { tapWithAlt(user, "z"); }), 0u);
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(keyboard_->isHeld(id));
}

TEST_F(XWaylandKeyboard, AProgramTypingWithAKeymapOfItsOwnLeavesTheGrabInForce) {
    const auto id = grab(kSpace);
    {
        UserKeyboardStandIn typist(kTypistKeymap);
        typist.press("h", true);
        typist.press("h", false);
        typist.press("i", true);
        typist.press("i", false);
        settle(0.5);
    }
    EXPECT_TRUE(changes_.empty()) << "a keymap without the key took nothing away";
    EXPECT_TRUE(keyboard_->isHeld(id));
    // The user's very first keys after it arrive, before the switch back can be read.
    EXPECT_EQ(pressesAfter([&] { tapWithAlt(test::userKeyboard(), "space", false); }), 1u);
    EXPECT_TRUE(changes_.empty());
}

// Whether the X server's keymap has a key for `keysym` now, read from the server afresh.
bool serverKeymapHas(Display* display, KeySym keysym) {
    int first = 0, last = 0, width = 0;
    XDisplayKeycodes(display, &first, &last);
    KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &width);
    if (keysyms == nullptr) return false;
    const bool found = std::find(keysyms, keysyms + (last - first + 1) * width, keysym) !=
                       keysyms + (last - first + 1) * width;
    XFree(keysyms);
    return found;
}

TEST_F(XWaylandKeyboard, AGrabMadeUnderAKeymapWithoutItsKeyIsTakenWhenAKeymapWithItComes) {
    // The grabs' connection starts while the typing program's keymap (no Space, no Alt) is the one
    // loaded, as when the application starts right after such a program typed.
    keyboard_.reset();
    UserKeyboardStandIn typist(kTypistKeymap);
    typist.press("h", true);
    typist.press("h", false);
    ASSERT_TRUE(turnUntil(
        main_, [&] { return !serverKeymapHas(display_, XK_space); }, 30))
        << "XWayland never loaded the typist's keymap";
    keyboard_ = std::make_unique<X11Keyboard>(main_);
    keyboard_->setOnGrabChanged([this](ShortcutKeys::GrabId, bool held) { changes_.push_back(held); });
    const auto id = grab(kSpace);
    EXPECT_FALSE(keyboard_->isHeld(id)) << "no key to hold on this keymap";
    settle();
    EXPECT_FALSE(keyboard_->isHeld(id));

    // The user's keyboard: its first key loads a keymap with Space and Alt, and the grab is taken.
    auto& user = test::userKeyboard();
    user.press("Alt_L", true);
    EXPECT_TRUE(turnUntil(
        main_, [&] { return keyboard_->isHeld(id); }, 30))
        << "the grab was never taken";
    EXPECT_EQ(changes_, std::vector<bool>{true});
    EXPECT_EQ(pressesAfter([&] {
                  user.press("space", true);
                  user.press("space", false);
                  user.press("Alt_L", false);
              }),
              1u);
    EXPECT_EQ(pressesAfter([&] { tapWithAlt(user, "space"); }), 1u);
}

} // namespace
} // namespace vell

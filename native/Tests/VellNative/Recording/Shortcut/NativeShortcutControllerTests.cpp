/*
 * Exercises the global shortcut controller against a real X server private to each test. A test
 * client fakes key presses through XTEST; the server hands a grabbed combination to the
 * controller, which calls onPressed while the test iterates the main context. The same client also
 * plays the competing application: it holds grabs to make registrations fail, and its own
 * successful grab proves that the controller let go of a combination. Changes to the modifier map
 * or layout then check that the grab follows the keymap. Nothing arrives unless the context runs,
 * so each check on presses iterates it first.
 */
#include "PrivateXServer.hpp"

#include "Recording/NativeShortcutController.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"

namespace vell {
namespace {

using test::PrivateXServer;
using test::TestClient;
using test::TestMainContext;

class NativeShortcutControllerTest : public ::testing::Test {
  protected:
    // The order of these members matters: the server must be up before DISPLAY names it, and
    // DISPLAY must be set before the controller is built. Destruction runs in reverse, so the
    // controller goes while its executor, context and server still exist.
    PrivateXServer server;
    test::ScopedEnvironment environment{{{"DISPLAY", server.name()}}};
    TestClient client{server.name()};
    TestMainContext context;
    MainExecutor executor{context.get()};
    NativeShortcutController controller{executor, context.get()};
    int presses = 0;

    void SetUp() override {
        controller.onPressed = [this] { ++presses; };
    }

    // Passes on a ShortcutError with the unavailable case. A registration that succeeds is
    // recorded as a failure, and another type of exception leaves the helper and fails the test.
    void expectUnavailable(const std::string& shortcut) {
        try {
            controller.registerShortcut(shortcut);
            ADD_FAILURE() << shortcut << " registered";
        } catch (const ShortcutError& error) {
            EXPECT_EQ(error.errorCase(), ShortcutErrorCase::unavailable);
        }
    }

    // Presses that reached onPressed after the client's key events settle.
    int pressesAfter(const std::function<void()>& keys) {
        // Counts the difference, so earlier presses do not matter: 3 before and 4 after gives 1.
        // runFor() uses its full half second even when a press comes early, so a duplicate is
        // counted too and an expected 0 has had time to be disproved.
        const int before = presses;
        keys();
        test::runFor(context.get());
        return presses - before;
    }
};

TEST_F(NativeShortcutControllerTest, FiresOncePerPressOnALaterTurnWhateverTheLockKeys) {
    controller.registerShortcut("Option+Space");
    EXPECT_EQ(controller.registeredShortcut(), "option+space");

    // The press is read and handed over by the main context, never inside the key handling.
    client.tap({XK_Alt_L}, XK_space);
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 1; }));

    struct LockState {
        const char* name;
        std::vector<KeySym> toggles;
    };
    for (const LockState& state :
         {LockState{"Caps Lock", {XK_Caps_Lock}}, LockState{"Num Lock", {XK_Num_Lock}},
          LockState{"both", {XK_Caps_Lock, XK_Num_Lock}}}) {
        SCOPED_TRACE(state.name);
        // A lock that is on adds its own bit to the modifiers of each key event, and an X grab
        // matches modifiers exactly, so the shortcut has to work with those bits as well. The
        // second loop taps the same keys again to switch the locks off before the next state.
        for (KeySym toggle : state.toggles)
            client.tap({}, toggle);
        EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);
        for (KeySym toggle : state.toggles)
            client.tap({}, toggle);
    }

    // Held down past the auto-repeat delay: the server repeats the key, but that is one press.
    EXPECT_EQ(pressesAfter([&] {
                  client.press(XK_Alt_L);
                  client.press(XK_space);
                  // The context runs while the key is still down, so repeated presses would reach
                  // the controller before the release and be counted.
                  test::runFor(context.get(), 1.5);
                  client.release(XK_space);
                  client.release(XK_Alt_L);
              }),
              1);

    // Other combinations of the key are not the shortcut.
    EXPECT_EQ(pressesAfter([&] { client.tap({}, XK_space); }), 0);
    // Shift makes this a different combination, although the shortcut's own modifier and key are
    // both down.
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L, XK_Shift_L}, XK_space); }), 0);
}

TEST_F(NativeShortcutControllerTest, RegisteringTheSameShortcutAgainChangesNothing) {
    controller.registerShortcut("Option+Space");
    // Case and blanks around the parts do not make a new shortcut. The single press counted below
    // shows that the repeated registrations did not add up.
    controller.registerShortcut("OPTION+SPACE");
    controller.registerShortcut(" option + space ");
    EXPECT_EQ(controller.registeredShortcut(), "option+space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);

    // Changing it releases the old combination for other applications.
    controller.registerShortcut("Ctrl+Shift+Period");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 0);
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Control_L, XK_Shift_L}, XK_period); }), 1);
    // The server refuses a grab that another client holds, so success here proves that the old
    // combination was released.
    EXPECT_TRUE(client.grab(XK_space, Mod1Mask));
}

TEST_F(NativeShortcutControllerTest, ATakenCombinationIsUnavailableAndThePreviousOneStillFires) {
    controller.registerShortcut("Option+Space");
    // Taken with exactly these modifiers, so Option+Space itself stays free for the controller.
    ASSERT_TRUE(client.grab(XK_space, ControlMask | Mod1Mask));

    expectUnavailable("Control+Option+Space");
    EXPECT_EQ(controller.registeredShortcut(), "option+space");
    EXPECT_TRUE(controller.hasHotKey());
    // The refused registration must leave the earlier grab working, not just its name in
    // registeredShortcut().
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Control_L, XK_Alt_L}, XK_space); }), 0);
}

TEST_F(NativeShortcutControllerTest, ATakenCombinationWithNothingToRestoreLeavesNoHotKeyUntilTheNextSuccess) {
    ASSERT_TRUE(client.grab(XK_space, ControlMask | Mod1Mask));
    // A grab of only the Num Lock variant is enough to refuse the whole combination.
    ASSERT_TRUE(client.grab(XK_x, Mod1Mask | Mod2Mask));

    expectUnavailable("Control+Option+Space");
    EXPECT_FALSE(controller.hasHotKey());
    EXPECT_EQ(controller.registeredShortcut(), std::nullopt);
    expectUnavailable("Option+X");
    EXPECT_FALSE(controller.hasHotKey());
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_x); }), 0);

    // Nothing of the refused combination stays grabbed: its other variants are free.
    EXPECT_TRUE(client.grab(XK_x, Mod1Mask));

    // The client still holds Control+Option+Space, but earlier refusals do not stop a free
    // combination from registering.
    controller.registerShortcut("Shift+Option+Space");
    EXPECT_EQ(controller.registeredShortcut(), "shift+option+space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Shift_L, XK_Alt_L}, XK_space); }), 1);
}

TEST_F(NativeShortcutControllerTest, UnsupportedTextsChangeNothing) {
    controller.registerShortcut("Option+Space");
    // In turn: no modifier, an unknown modifier, a key that is not accepted, and nothing but a
    // blank after the plus.
    for (const char* text : {"Space", "Hyper+Space", "Option+F1", "Option+ "}) {
        SCOPED_TRACE(text);
        try {
            controller.registerShortcut(text);
            ADD_FAILURE() << "registered";
        } catch (const ShortcutError& error) {
            // A text that cannot be a shortcut is told apart from one that another client holds,
            // which gives unavailable.
            EXPECT_EQ(error.errorCase(), ShortcutErrorCase::unsupported);
        }
    }
    EXPECT_EQ(controller.registeredShortcut(), "option+space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);
}

TEST_F(NativeShortcutControllerTest, CommandIsTheSuperModifier) {
    controller.registerShortcut("Cmd+Shift+Space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Super_L, XK_Shift_L}, XK_space); }), 1);
    // Alt in place of Super must not match, so Command and Option stay distinct.
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L, XK_Shift_L}, XK_space); }), 0);
}

TEST_F(NativeShortcutControllerTest, AKeymapChangeIsFollowed) {
    controller.registerShortcut("Option+Space");
    ASSERT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);

    client.moveAltToMod3();
    // Gives the controller time to read the change and grab Space with Mod3. Without this the tap
    // could come while the grab is still on Mod1.
    test::runFor(context.get());
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);
    // The old combination belongs to nobody now.
    EXPECT_TRUE(client.grab(XK_space, Mod1Mask));
}

// A whole keymap loaded at once (setxkbmap here; XWayland does so when another client's keymap
// reaches it) moves the key the grab is on: the grab follows it.
TEST_F(NativeShortcutControllerTest, AWholeKeymapLoadedIsFollowed) {
    // Xlib keeps a copy of the keymap for each connection, so a fresh connection is opened to read
    // the layout the server has now.
    const auto keycodeOf = [&](KeySym keysym) {
        Display* fresh = XOpenDisplay(server.name().c_str());
        const KeyCode keycode = XKeysymToKeycode(fresh, keysym);
        XCloseDisplay(fresh);
        return keycode;
    };
    // Sends keycodes directly, because the test is about physical keys: the client's tap() would
    // look the keysym up in its own copy of the keymap. Alt goes down first and comes up last.
    const auto tapCode = [&](KeyCode keycode) {
        Display* display = client.display();
        const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
        for (const auto& [code, down] : {std::pair(alt, True), std::pair(keycode, True),
                                         std::pair(keycode, False), std::pair(alt, False)})
            XTestFakeKeyEvent(display, code, down, CurrentTime);
        XSync(display, False);
    };
    controller.registerShortcut("Option+Y");
    const KeyCode usY = keycodeOf(XK_y);
    ASSERT_EQ(pressesAfter([&] { tapCode(usY); }), 1);

    const auto loaded = test::runProgram("/usr/bin/setxkbmap", {"-display", server.name(), "-layout", "de"});
    ASSERT_EQ(loaded.status, 0);
    const KeyCode deY = keycodeOf(XK_y);
    // If Y had stayed on the same key, the two checks below would contradict each other.
    ASSERT_NE(deY, usY) << "the German layout has Y where the US one has Z";
    test::runFor(context.get());
    EXPECT_EQ(pressesAfter([&] { tapCode(deY); }), 1);
    EXPECT_EQ(pressesAfter([&] { tapCode(usY); }), 0) << "that key gives Z now";
    EXPECT_TRUE(controller.isHotKeyAvailable());
}

TEST_F(NativeShortcutControllerTest, AHotKeyAKeymapChangeTakesAwayIsReportedAndTakenBackAtALaterChange) {
    std::vector<bool> changes;
    controller.onAvailabilityChanged = [&](bool available) { changes.push_back(available); };
    controller.registerShortcut("Option+Space");
    EXPECT_TRUE(controller.isHotKeyAvailable());
    // Another application holds Alt+Space for the keymap the user switches to.
    ASSERT_TRUE(client.grab(XK_space, Mod3Mask));

    client.moveAltToMod3();
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return !changes.empty(); }))
        << "the loss was not reported";
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_FALSE(controller.isHotKeyAvailable());
    // The shortcut stays registered though its grab is lost, which is what lets a later keymap
    // change take it back.
    EXPECT_EQ(controller.registeredShortcut(), "option+space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 0);
    EXPECT_TRUE(client.grab(XK_space, Mod1Mask)) << "nothing of the old keymap's grab is kept";
    // The probe's own grab has to go, or it would block the controller when Alt returns to Mod1.
    client.ungrab(XK_space, Mod1Mask);

    // Once the combination is free, the next keymap change takes it back.
    client.ungrab(XK_space, Mod3Mask);
    client.moveAltToMod1();
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return changes.size() == 2; }))
        << "the return was not reported";
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_TRUE(controller.isHotKeyAvailable());
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);
}

TEST_F(NativeShortcutControllerTest, RegisteringALostShortcutAgainTriesTheGrabAgain) {
    controller.registerShortcut("Option+Space");
    ASSERT_TRUE(client.grab(XK_space, Mod3Mask));
    client.moveAltToMod3();
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return !controller.isHotKeyAvailable(); }));

    // Registering the same text is not skipped once the hot key is lost: it tries the grab again
    // and fails while Mod3+Space is held. After the ungrab the same call succeeds without a keymap
    // change.
    expectUnavailable("Option+Space");
    client.ungrab(XK_space, Mod3Mask);
    controller.registerShortcut("Option+Space");
    EXPECT_TRUE(controller.isHotKeyAvailable());
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 1);
}

TEST_F(NativeShortcutControllerTest,
       WhenThePreviousShortcutCannotBeRestoredNoHotKeyStaysUntilTheNextSuccess) {
    controller.registerShortcut("Option+Space");
    // Another client holds both combinations on the layout that moves Alt to Mod3: there neither
    // the new combination nor the previous one can be grabbed.
    ASSERT_TRUE(client.grab(XK_space, Mod3Mask));
    ASSERT_TRUE(client.grab(XK_space, ControlMask | Mod3Mask));
    client.moveAltToMod3();
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return !controller.isHotKeyAvailable(); }));

    expectUnavailable("Control+Option+Space");
    EXPECT_FALSE(controller.hasHotKey());
    // The name of the previous shortcut is kept even though no hot key is held. With no earlier
    // registration it would be std::nullopt.
    EXPECT_EQ(controller.registeredShortcut(), "option+space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Alt_L}, XK_space); }), 0);

    // This combination does not use Alt, so neither of the client's Mod3 grabs stands in its way.
    controller.registerShortcut("Control+Shift+Space");
    EXPECT_EQ(pressesAfter([&] { client.tap({XK_Control_L, XK_Shift_L}, XK_space); }), 1);
}

TEST_F(NativeShortcutControllerTest, DestructionReleasesTheHotKey) {
    {
        NativeShortcutController other(executor, context.get());
        other.registerShortcut("Control+Option+Space");
        // The fixture's own controller has registered nothing, so this refusal comes from the grab
        // of `other`.
        EXPECT_FALSE(client.grab(XK_space, ControlMask | Mod1Mask));
    }
    // Retries for up to ten seconds, since the server may release the grab a moment after the
    // destructor returns.
    EXPECT_TRUE(client.grabOnceFree(XK_space, ControlMask | Mod1Mask));
}

TEST(NativeShortcutControllerWithoutDisplay, EveryRegistrationIsUnavailable) {
    test::ScopedEnvironment environment{{{"DISPLAY", std::nullopt}}};
    TestMainContext context;
    MainExecutor executor(context.get());
    NativeShortcutController controller(executor, context.get());
    try {
        controller.registerShortcut("Option+Space");
        ADD_FAILURE() << "registered";
    } catch (const ShortcutError& error) {
        EXPECT_EQ(error.errorCase(), ShortcutErrorCase::unavailable);
    }
    // An unsupported text still throws without a display; this check accepts either case of the
    // error.
    EXPECT_THROW(controller.registerShortcut("Space"), ShortcutError);
}

} // namespace
} // namespace vell

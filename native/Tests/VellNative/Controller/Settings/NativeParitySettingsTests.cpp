/*
 * Checks how a settings patch is cleaned, validated, applied, saved and answered. The plain tests
 * call the two normalizing functions directly, while the fixture tests send patches to a real
 * controller and compare its reply, its settings in memory and the settings file. Each update runs
 * as a task whose result lands in a shared Outcome, so a test can wait for it or act while it is
 * held up. Consent flows are parked in the fixture until the test agrees or cancels. Settings
 * files and earlier consents are written before start(), because the controller is meant to find
 * them there.
 */
#include "Base/UnicodeText.hpp"
#include "Legal/VellLegalController.hpp"
#include "Legal/VellLegalStore.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Startup/NativeLaunchAtLoginController.hpp"
#include "Store/TranscriptRecord.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <set>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;
using Controller = NativeParityController;

// The outcome of a task that may fail: its value, or its error's sentence.
struct Outcome {
    // Set last, so a test that sees it true can read the value or the error at once.
    bool done = false;
    std::optional<json> value;
    std::optional<std::string> error;
};

// The task and the outcome are taken by value and so live in the coroutine's frame. References
// would dangle, since begin() returns while this is still suspended.
Task<void> collect(Task<json> task, std::shared_ptr<Outcome> outcome) {
    try {
        json value = co_await task;
        outcome->value = std::move(value);
    } catch (const std::exception& error) {
        // The error ends here as text, so a failing update is something a test can compare instead
        // of an exception leaving the spawned coroutine.
        outcome->error = error.what();
    }
    outcome->done = true;
}

// Starts the task and returns without waiting, for tests that must do something while an update is
// held at a consent or behind another writer.
std::shared_ptr<Outcome> begin(Task<json> task) {
    auto outcome = std::make_shared<Outcome>();
    spawn(test::processExecutor(), collect(std::move(task), outcome));
    return outcome;
}

// Waits for the end, so it suits updates that need no answer from the test. One that stops at a
// consent would run into the time limit, because nothing here answers it.
std::shared_ptr<Outcome> finish(Task<json> task) {
    auto outcome = begin(std::move(task));
    EXPECT_TRUE(pumpUntil([&] { return outcome->done; })) << "the update never finished";
    return outcome;
}

// The shipped cleanup documents in small: a manifest and the four files the consent and the
// document delivery read.
void writeLegalResources(const fs::path& resources) {
    test::writePlaceholderLegalResources(
        resources, {"gemma-terms", "gemma-prohibited-use", "vell-cleanup", "gemma-notice"});
}

// The fixture and the controller share one legal controller, which lets a test answer the very
// flow an update is waiting for.
class SettingsTest : public test::ControllerFixture {
  protected:
    // The documents are written first, so they are on disk before the legal controller is created
    // over their folder.
    SettingsTest() {
        writeLegalResources(folder / "legal-resources");
        legal = VellLegalController::create(legalStore(), test::processExecutor());
        // Every flow is taken by the "page" and parked until the test answers it.
        legal->presentInApp = [this](const std::optional<json>& payload) {
            // A call without a payload shows no flow and is not counted. Entries stay in the list
            // after they are answered, so its size is the number of flows presented during the
            // test.
            if (payload) flows.push_back(*payload);
            return true;
        };
    }
    // Ends a flow that a test left parked, while the list its callback writes to still exists.
    ~SettingsTest() override { legal->cancelInApp(std::nullopt); }

    // Builds a new store over the same two folders at each call. What one store records is
    // therefore there for the legal controller's store to read.
    VellLegalStore legalStore() const { return VellLegalStore(folder / "legal-resources", folder / "legal"); }

    // The grammar directory lies inside the test's folder, where the tests can check whether the
    // documents were delivered.
    NativeParityController::Options settingsOptions() {
        NativeParityController::Options given = options();
        given.legalController = legal;
        given.grammarDirectory = folder / "grammar";
        return given;
    }

    // Records consent to three documents. The notice is not among them, although it is delivered
    // with them once cleanup is turned on.
    void acceptCleanupEarlier() {
        legalStore().record({{VellLegalRecord::Event::cleanupAccepted,
                              {"gemma-terms", "gemma-prohibited-use", "vell-cleanup"}}},
                            "Agree & Enable", "1.0", std::nullopt, std::nullopt, 0);
    }

    // Reads every document of the parked flow and agrees.
    void agreeToFlow() {
        // Requires exactly one flow, since front() would otherwise answer the wrong one or read an
        // empty list.
        ASSERT_EQ(flows.size(), 1u);
        const json& flow = flows.front();
        // Each document is reported by its key and its hash, both taken from the flow itself, and
        // the reviews come before the agreement.
        for (const json& document : flow["documents"])
            legal->reviewInApp(flow["id"], document["key"], document["sha256"]);
        EXPECT_TRUE(legal->completeInApp(flow["id"], true, true));
    }

    // For patches that must succeed. A failed one is reported here and yields a JSON null, so the
    // caller's comparisons fail too instead of reading an empty optional.
    json update(const json& patch) {
        auto outcome = finish(controller->updateSettings(patch));
        EXPECT_FALSE(outcome->error) << *outcome->error;
        return outcome->value.value_or(json());
    }

    // The file holds exactly the record in memory.
    void expectSavedAsInMemory() { EXPECT_EQ(storedSettings(), json(controller->settings.encode().value())); }

    std::shared_ptr<VellLegalController> legal;
    std::vector<json> flows;
};

// Terms are split at commas, trimmed, dropped when blank or longer than 80 characters, and then
// compared without regard to case or diacritics. The first spelling of a term is the one kept.
TEST(SettingsNormalization, VocabularyTermsAreTrimmedCappedByCharactersAndDeduplicatedByFoldedForm) {
    // Eighty visible characters but 160 code points. It must be kept, which shows that the limit
    // does not count code points or bytes.
    std::string accented80;
    for (int i = 0; i < 80; ++i)
        accented80 += "e\xcc\x81"; // e + COMBINING ACUTE ACCENT: one character, two code units
    const std::string accented81 = accented80 + "e\xcc\x81";
    // Two code points per character, neither of them a combining mark.
    std::string flags41;
    // Each flag is a pair of regional indicators. 41 flags make 82 code points, over the limit if
    // those were counted, yet the term is kept.
    for (int i = 0; i < 41; ++i)
        flags41 += "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
    // 41 flags and 40 more make 81 characters, one too many.
    std::string flags81 = flags41;
    for (int i = 0; i < 40; ++i)
        flags81 += "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
    struct Case {
        std::string text;
        // Caps the number of terms kept, not their length.
        std::size_t maximum;
        std::vector<std::string> expected;
    };
    // In the first row "Alpha" and "Ålpha" both fold to "alpha" and are dropped. With a maximum of
    // 3, the repeated "ONE" takes no place, so "three" still gets in and "four" does not. A term
    // that is too long is dropped whole, not shortened.
    const Case cases[] = {
        {" alpha ,Alpha,beta,,\xc3\x85lpha", 10, {"alpha", "beta"}},
        {"\n\tgamma\r\n,  , ,delta", 10, {"gamma", "delta"}},
        {accented80 + "," + accented81, 10, {accented80}},
        {flags81 + "," + flags41, 10, {flags41}},
        {std::string(81, 'x') + "," + std::string(80, 'y'), 10, {std::string(80, 'y')}},
        {"one,two,ONE,three,four", 3, {"one", "two", "three"}},
        {"one,two", 0, {}},
        {",,, ,", 10, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Controller::normalizedVocabulary(c.text, c.maximum), c.expected) << c.text;

    // Trimming removes whole characters only, as the shared trimming does: a space carrying a
    // combining mark stays, and so does one joined to a prefix character before it.
    for (const std::string piece :
         {" \xcc\x81x ", "x\xd8\x80 ", "x\xd8\x80\n", "\r\nword\r\n", "\xe3\x80\x80word\xc2\xa0",
          " \xe2\x80\x8dword", "word \xcc\x81 ", "e\xcc\x81 "})
        EXPECT_EQ(Controller::normalizedVocabulary(piece, 10),
                  std::vector<std::string>{UnicodeText::trimmed(piece)})
            << piece;
}

// Rules are compared by their whole source after trimming and folding, so "alpha" is a different
// rule from "Alpha, alfa" even though the longer one contains it.
TEST(SettingsNormalization, WordReplacementsKeepTheFirstUsableRuleOfEachFoldedSource) {
    const std::string lowerID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // Five of the fourteen entries survive. An entry is dropped if it is no object, if its source
    // or replacement is missing, blank or not text, or if its source holds nothing but commas. The
    // longest source is 500 characters and the longest replacement 160; one more drops the rule.
    const json items = json::array({
        {{"id", lowerID}, {"source", "  Alpha, alfa "}, {"replacement", " \xce\xb1 "}},
        {{"id", "not-a-uuid"}, {"source", "beta"}, {"replacement", "B"}},
        {{"source", "ALPHA, ALFA"}, {"replacement", "dropped: the same source in another case"}},
        {{"source", "\xc3\x85lpha, alfa "}, {"replacement", "dropped: the same source with a diacritic"}},
        {{"source", "alpha"}, {"replacement", "kept: the whole source differs"}},
        {{"source", "gamma"}, {"replacement", "  "}},
        {{"source", " , ,, "}, {"replacement", "only commas"}},
        {{"source", 7}, {"replacement", "number source"}},
        {{"source", "delta"}},
        "not an object",
        {{"source", std::string(501, 's')}, {"replacement", "too long a source"}},
        {{"source", std::string(500, 's')}, {"replacement", "longest source"}},
        {{"source", "epsilon"}, {"replacement", std::string(161, 'r')}},
        {{"source", "zeta"}, {"replacement", std::string(160, 'r')}},
    });
    const std::vector<VellWordReplacement> rules = Controller::normalizedWordReplacements(items);
    // Leaves the ids out, because those of rules without a valid one are random and cannot be
    // listed.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& rule : rules)
        kept.emplace_back(rule.source, rule.replacement);
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                        {"Alpha, alfa", "\xce\xb1"},
                        {"beta", "B"},
                        {"alpha", "kept: the whole source differs"},
                        {std::string(500, 's'), "longest source"},
                        {"zeta", std::string(160, 'r')},
                    }));
    // Stops here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(rules.size(), 5u);
    // Compared as parsed UUIDs, so the letter case of the text plays no part.
    EXPECT_EQ(rules[0].id, Uuid::parse(lowerID));
    EXPECT_FALSE(rules[1].id.isNil()) << "a text that is no UUID gets a new one";
    // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
    // digit is the version.
    EXPECT_EQ(rules[1].id.string()[14], '4') << "a random (version 4) UUID";
    std::set<std::string> ids;
    for (const auto& rule : rules)
        ids.insert(rule.id.string());
    EXPECT_EQ(ids.size(), rules.size()) << "every new id is its own";

    // Anything but an array gives no rules instead of an error.
    EXPECT_TRUE(Controller::normalizedWordReplacements(json::object()).empty());
    json many = json::array();
    // The sources all differ, so the loss of the last five comes from the cap of 10,000 and not
    // from duplicates.
    for (int i = 0; i < 10'005; ++i)
        many.push_back({{"source", "word" + std::to_string(i)}, {"replacement", "x"}});
    EXPECT_EQ(Controller::normalizedWordReplacements(many).size(), 10'000u);
}

// Sets the record in memory and reads the payload straight from it, with no patch and no saving
// involved.
TEST_F(SettingsTest, ThePayloadHasItsThirtySevenKeysFromTheRecord) {
    start(settingsOptions());
    controller->settings.personalVocabulary = {"alpha", "beta"};
    controller->settings.wordReplacements = {
        {*Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), "teh", "the"}};
    // No limit is an empty optional in the record and must show up as null in the payload.
    controller->settings.historyLimit.reset();
    controller->settings.appearance = VellSettings::Appearance::dark;
    controller->settings.grammarLevel = VellSettings::GrammarLevel::thorough;
    const json payload = controller->settingsPayload();
    // The exact count makes an added or lost key fail here, even one that is not checked by name
    // below.
    EXPECT_EQ(payload.size(), 37u);
    EXPECT_EQ(payload["model"], "native-high");
    EXPECT_EQ(payload["language"], "en");
    EXPECT_EQ(payload["vocabulary"], "alpha, beta");
    // The id was parsed from lower-case text and is written in upper case.
    EXPECT_EQ(
        payload["wordReplacements"],
        json::parse(R"([{"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","source":"teh","replacement":"the"}])"));
    EXPECT_EQ(payload["historyLimit"], nullptr);
    EXPECT_EQ(payload["theme"], "dark");
    // The payload carries a plain switch for cleanup: any level but off reads as true, so
    // "thorough" is not visible in this key.
    EXPECT_EQ(payload["grammar"], true);
    EXPECT_EQ(payload["dictationMode"], "live");
    EXPECT_EQ(payload["inputDevice"], nullptr);
    EXPECT_EQ(payload["inputDeviceName"], nullptr);
    EXPECT_EQ(payload["inputDeviceUID"], nullptr);

    // The identifier of the device the recorder would choose for the stored name, else null.
    controller->deviceCache().accept({AudioInputDevice("usb-a", 41, "Desk Mic", false),
                                      AudioInputDevice("usb-b", 42, "Desk Mic", false),
                                      AudioInputDevice(std::nullopt, 7, "Built-in", true)},
                                     std::nullopt);
    // Two devices share this name, and the stored UID decides between them: "usb-b" leads to
    // identifier 42, not to 41, which is listed first.
    controller->settings.preferredInputDeviceID = "Desk Mic";
    controller->settings.preferredInputDeviceUID = "usb-b";
    EXPECT_EQ(controller->settingsPayload()["inputDevice"], 42);
    EXPECT_EQ(controller->settingsPayload()["inputDeviceUID"], "usb-b");
    controller->settings.preferredInputDeviceUID.reset();
    controller->settings.preferredInputDeviceID.reset();
    EXPECT_EQ(controller->settingsPayload()["inputDevice"], nullptr) << "no stored name, no device";
}

// Each row starts from its own record, applies one patch and checks the reply, the memory and the
// file against each other.
TEST_F(SettingsTest, PatchesAreValidatedAppliedSavedAndAnsweredAsThePayload) {
    start(settingsOptions());
    // The device rows rely on this list: one name shared by two devices, one device without a UID
    // and one name that is unique.
    controller->deviceCache().accept({AudioInputDevice("usb-a", 41, "Desk Mic", false),
                                      AudioInputDevice("usb-b", 42, "Desk Mic", false),
                                      AudioInputDevice(std::nullopt, 7, "Built-in", true),
                                      AudioInputDevice("usb-h", 9, "USB Headset", false)},
                                     std::nullopt);
    // Fields set directly like this skip the rules a patch goes through. Here a start sound is
    // chosen without the feedback switch or style being adjusted to it.
    VellSettings withSounds;
    withSounds.recordingStartSound = "glass";
    VellSettings withDevice;
    withDevice.preferredInputDeviceID = "Desk Mic";
    withDevice.preferredInputDeviceUID = "usb-a";
    // Feedback is on with a style while no sound is chosen, which the row that turns the style off
    // starts from.
    VellSettings feedbackOn({.soundFeedback = true, .soundFeedbackStyle = "classic"});
    VellSettings autoPasteOn;
    autoPasteOn.autoPaste = true;

    // In the sound rows, a style sent alone brings its own four sounds, but a style sent with a
    // named sound leaves the others as they were. Turning feedback off keeps the chosen sounds,
    // and setting the last sound to none turns feedback off.
    struct Case {
        const char* name;
        VellSettings before;
        // Keys are judged one by one: an unknown key, a wrong type or an unknown value is ignored
        // without an error, and the rest of the patch still applies.
        json patch;
        // Lists just the keys a row is about, including some the patch did not name but that must
        // follow from it.
        json expected; // payload keys that must hold these values afterwards
    };
    // Limits of 250, "100" and 100.5 all end at 500, while 1000 and null are taken as sent.
    // Choosing whisper-small forces the final mode and no live display even when the same patch
    // asks for live. "live" is accepted as an older name for the parakeet-tdt-0.6b-v2 profile. A
    // shared device name gets a UID only when the identifier in the patch fits: 42 picks "usb-b",
    // 99 picks none.
    const Case cases[] = {
        {"empty", {}, json::object(), json::object()},
        {"case-only shortcut", {}, {{"shortcut", "option+SPACE"}}, {{"shortcut", "Option+Space"}}},
        {"limit 250", {}, {{"historyLimit", 250}}, {{"historyLimit", 500}}},
        {"limit 1000", {}, {{"historyLimit", 1000}}, {{"historyLimit", 1000}}},
        {"limit null", {}, {{"historyLimit", nullptr}}, {{"historyLimit", nullptr}}},
        {"limit as text", {}, {{"historyLimit", "100"}}, {{"historyLimit", 500}}},
        {"limit 100.5", {}, {{"historyLimit", 100.5}}, {{"historyLimit", 500}}},
        {"whisper-small with live",
         {},
         {{"selectedQualityID", "whisper-small"},
          {"dictationMode", "live"},
          {"liveTranscriptDisplay", "compact"}},
         {{"selectedQualityID", "whisper-small"},
          {"dictationMode", "final"},
          {"liveTranscriptDisplay", "off"}}},
        {"older profile name",
         {},
         {{"selectedQualityID", "live"}, {"liveTranscriptDisplay", "expanded"}},
         {{"selectedQualityID", "parakeet-tdt-0.6b-v2"},
          {"dictationMode", "live"},
          {"liveTranscriptDisplay", "expanded"}}},
        {"unknown profile",
         {},
         {{"selectedQualityID", "whisper-tiny"}},
         {{"selectedQualityID", "parakeet-tdt-0.6b-v2"}}},
        {"style off, all sounds none",
         feedbackOn,
         {{"soundFeedbackStyle", "off"}},
         {{"soundFeedback", false}, {"soundFeedbackStyle", "off"}}},
        {"style off with a sound stays off",
         withSounds,
         {{"soundFeedbackStyle", "off"}},
         {{"soundFeedback", false}, {"soundFeedbackStyle", "off"}, {"recordingStartSound", "glass"}}},
        {"style soft gives its sounds",
         {},
         {{"soundFeedbackStyle", "soft"}},
         {{"soundFeedback", true},
          {"soundFeedbackStyle", "soft"},
          {"recordingStartSound", "glass"},
          {"recordingStopSound", "tink"},
          {"recordingCancelSound", "pop"},
          {"recordingErrorSound", "ping"}}},
        {"style classic replaces the sounds and stays classic",
         withSounds,
         {{"soundFeedbackStyle", "classic"}},
         {{"soundFeedback", true},
          {"soundFeedbackStyle", "classic"},
          {"recordingStartSound", "pop"},
          {"recordingStopSound", "tink"},
          {"recordingCancelSound", "glass"},
          {"recordingErrorSound", "ping"}}},
        {"style with a named sound keeps the sound",
         {},
         {{"soundFeedbackStyle", "classic"}, {"recordingStartSound", "submarine"}},
         {{"soundFeedbackStyle", "classic"}, {"recordingStartSound", "submarine"}, {"recordingStopSound", "none"}}},
        {"switch off keeps the sounds",
         withSounds,
         {{"soundFeedback", false}},
         {{"soundFeedback", false}, {"soundFeedbackStyle", "off"}, {"recordingStartSound", "glass"}}},
        {"sounds set to none",
         withSounds,
         {{"recordingStartSound", "none"}},
         {{"soundFeedback", false}, {"soundFeedbackStyle", "off"}}},
        {"unknown sound",
         {},
         {{"recordingStopSound", "Glass"}, {"recordingErrorSound", "beep"}},
         {{"recordingStopSound", "none"}, {"recordingErrorSound", "none"}, {"soundFeedback", false}}},
        {"a sound turns feedback on",
         {},
         {{"recordingCancelSound", "pop"}},
         {{"soundFeedback", true}, {"soundFeedbackStyle", "soft"}}},
        {"auto paste dismisses its prompt",
         {},
         {{"autoPaste", true}, {"autoPastePromptDismissed", false}},
         {{"autoPaste", true}, {"autoPastePromptDismissed", true}}},
        {"auto paste on already", autoPasteOn, json::object(), {{"autoPastePromptDismissed", true}}},
        {"wrong types and values ignored",
         {},
         {{"autoPaste", "yes"},
          {"theme", "Dark"},
          {"grammarModel", "huge-cleanup"},
          {"cancelShortcut", "Banana"},
          {"recordingWidgetStyle", 1},
          {"unknownKey", true}},
         {{"autoPaste", false},
          {"theme", "system"},
          {"grammarModel", "light-cleanup"},
          {"cancelShortcut", "Option+X"},
          {"recordingWidgetStyle", "waveform"}}},
        {"plain values",
         {},
         {{"cancelShortcut", "Escape"},
          {"keepClipboardCopy", false},
          {"appendTrailingSpace", true},
          {"formatOutput", true},
          {"removeFillerWords", false},
          {"autoStopAfterSilence", false},
          {"automaticallyCleanHistory", false},
          {"showRecordingWidget", false},
          {"recordingWidgetStyle", "icon"},
          {"recordingWidgetPosition", "top"},
          {"liveTranscriptPosition", "widget"},
          {"developerOptions", true},
          {"spellModeArmed", true},
          {"theme", "light"},
          {"grammar", false}},
         {{"cancelShortcut", "Escape"},
          {"keepClipboardCopy", false},
          {"appendTrailingSpace", true},
          {"formatOutput", true},
          {"removeFillerWords", false},
          {"autoStopAfterSilence", false},
          {"automaticallyCleanHistory", false},
          {"showRecordingWidget", false},
          {"recordingWidgetStyle", "icon"},
          {"recordingWidgetPosition", "top"},
          {"liveTranscriptPosition", "widget"},
          {"developerOptions", true},
          {"spellModeArmed", true},
          {"theme", "light"},
          {"grammar", false}}},
        {"lists",
         {},
         {{"vocabulary", " alpha ,Alpha,beta,,\xc3\x85lpha"},
          {"wordReplacements", json::array({{{"source", "teh"}, {"replacement", "the"}},
                                            {{"source", "TEH"}, {"replacement", "x"}}})}},
         {{"vocabulary", "alpha, beta"}}},
        {"empty device name",
         withDevice,
         {{"inputDeviceName", ""}},
         {{"inputDeviceName", nullptr}, {"inputDeviceUID", nullptr}}},
        {"empty device name with a UID",
         withDevice,
         {{"inputDeviceName", ""}, {"inputDeviceUID", "usb-z"}},
         {{"inputDeviceName", nullptr}, {"inputDeviceUID", "usb-z"}}},
        {"two devices of one name",
         {},
         {{"inputDeviceName", "Desk Mic"}, {"inputDevice", 99}},
         {{"inputDeviceName", "Desk Mic"}, {"inputDeviceUID", nullptr}}},
        {"two devices, one chosen by identifier",
         {},
         {{"inputDeviceName", "Desk Mic"}, {"inputDevice", 42}},
         {{"inputDeviceName", "Desk Mic"}, {"inputDeviceUID", "usb-b"}, {"inputDevice", 42}}},
        {"the only device of a name",
         {},
         {{"inputDeviceName", "USB Headset"}},
         {{"inputDeviceUID", "usb-h"}, {"inputDevice", 9}}},
        {"a device without UID",
         {},
         {{"inputDeviceName", "Built-in"}, {"inputDevice", 7}},
         {{"inputDeviceUID", nullptr}, {"inputDevice", 7}}},
        {"device cleared",
         withDevice,
         {{"inputDevice", nullptr}},
         {{"inputDeviceName", nullptr}, {"inputDeviceUID", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole record in memory, so no row depends on the one before it. The file
        // still holds the previous row's result until the update saves.
        controller->settings = c.before;
        const json answered = update(c.patch);
        // The reply must be the full payload of the settings as they now are, not an echo of the
        // patch.
        EXPECT_EQ(answered, controller->settingsPayload());
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(answered[key], value) << key;
        expectSavedAsInMemory();
    }

    // The empty patch saves the record unchanged.
    controller->settings = VellSettings();
    update(json::object());
    EXPECT_EQ(controller->settings, VellSettings());
    EXPECT_EQ(controller->activeShortcut, "Option+Space") << "a case-only change registers nothing";
    // Word replacements as stored: the first of two sources that differ only in case.
    controller->settings = VellSettings();
    // Checked apart from the table because the surviving rule gets a random id, which a fixed
    // expected value could not hold.
    update({{"wordReplacements", json::array({{{"source", "teh"}, {"replacement", "the"}},
                                              {{"source", "TEH"}, {"replacement", "x"}}})}});
    ASSERT_EQ(storedSettings()["wordReplacements"].size(), 1u);
    EXPECT_EQ(storedSettings()["wordReplacements"][0]["replacement"], "the");
}

// Saving is half of an update; this test follows the new values into the parts of the controller
// that act on them.
TEST_F(SettingsTest, TheSavedSettingsReachTheCancelShortcutSpellModeHistoryAndCleanupWorker) {
    start(settingsOptions());
    // The lambda captures nothing and takes the store by value, so the coroutine keeps it alive
    // across its suspensions.
    auto append = [](std::shared_ptr<VellDataStore> store, int count) -> Task<void> {
        for (int i = 0; i < count; ++i) {
            TranscriptRecord::Fields fields;
            fields.id = Uuid::random();
            fields.text = "entry " + std::to_string(i);
            fields.qualityID = "parakeet-tdt-0.6b-v2";
            TranscriptRecord stored =
                co_await store->appendTranscript(TranscriptRecord(std::move(fields)), std::nullopt);
            (void)stored;
        }
    };
    // Five more than the limit of 100 set below, yet under the default of 500, so nothing is
    // trimmed while they are added.
    test::runOnMain(append(controller->dataStore, 105));
    auto count = [](std::shared_ptr<VellDataStore> store) -> Task<std::size_t> {
        std::vector<TranscriptRecord> history = co_await store->history();
        co_return history.size();
    };

    // Taken before the update, because the check is that arming spell mode replaces it.
    const Uuid token = controller->spellModeRequest;
    // Set by hand as if a cleanup model had been prepared. The update must clear it, since cleanup
    // is off in these settings.
    controller->grammarPreparedModelID = "light-cleanup";
    update({{"cancelShortcut", "Control+Option+K"},
            {"spellModeArmed", true},
            {"automaticallyCleanHistory", false},
            {"historyLimit", 100}});
    EXPECT_EQ(controller->cancelShortcutMonitor->shortcut(), "Control+Option+K");
    EXPECT_NE(controller->spellModeRequest, token) << "a dictation started before keeps the old token";
    EXPECT_FALSE(controller->grammarPreparedModelID) << "cleanup is off";
    EXPECT_EQ(test::runOnMain(count(controller->dataStore)), 105u) << "trimming is off";

    // The patch does not name the limit. Turning trimming on applies the 100 saved earlier, and
    // the five surplus records go.
    update({{"automaticallyCleanHistory", true}});
    EXPECT_EQ(test::runOnMain(count(controller->dataStore)), 100u);
}

// With the consent already on record, the switch takes effect within the update itself and no flow
// is presented.
TEST_F(SettingsTest, CleanupAcceptedEarlierTurnsOnAtGentleWithoutAskingAndDeliversTheDocuments) {
    acceptCleanupEarlier();
    start(settingsOptions());
    // The level has to start at off, or finding it at gentle later would prove nothing.
    ASSERT_EQ(controller->settings.grammarLevel, VellSettings::GrammarLevel::off);
    const json answered = update({{"grammar", true}});
    EXPECT_TRUE(flows.empty()) << "nothing was shown";
    EXPECT_EQ(legal->reader(), nullptr);
    EXPECT_EQ(answered["grammar"], true);
    EXPECT_EQ(controller->settings.grammarLevel, VellSettings::GrammarLevel::gentle);
    EXPECT_EQ(storedSettings()["grammarLevel"], "gentle");
    // Four files arrive although three documents were accepted: the notice comes along as
    // Notice.txt.
    for (const char* file : {"vell-cleanup.txt", "gemma-terms.txt", "gemma-prohibited-use.txt", "Notice.txt"})
        EXPECT_TRUE(fs::exists(folder / "grammar" / file)) << file;

    // A level already above gentle stays.
    controller->settings.grammarLevel = VellSettings::GrammarLevel::thorough;
    // The patch can say no more than on. Setting gentle regardless would lower a level chosen
    // earlier.
    update({{"grammar", true}});
    EXPECT_EQ(storedSettings()["grammarLevel"], "thorough");
}

// A declined consent is an answer, not a failure: the update succeeds, cleanup ends up off and the
// other keys are saved.
TEST_F(SettingsTest, DecliningTheConsentInTheAppSavesCleanupOffWithTheRestOfThePatch) {
    start(settingsOptions());
    controller->settings.grammarLevel = VellSettings::GrammarLevel::gentle; // as if accepted once
    // Uses begin() and not finish(), because the update stays unfinished until the test answers
    // the flow below.
    auto outcome =
        begin(controller->updateSettings({{"grammar", true}, {"autoPaste", true}, {"theme", "dark"}}));
    // No consent is on record, so the question comes up even though the level in memory is already
    // gentle.
    ASSERT_TRUE(pumpUntil([&] { return flows.size() == 1; }));
    EXPECT_EQ(flows[0]["mode"], "cleanup");
    EXPECT_FALSE(outcome->done) << "the update waits for the answer";
    legal->cancelInApp(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
    ASSERT_FALSE(outcome->error) << *outcome->error;
    EXPECT_EQ((*outcome->value)["grammar"], false);
    const json stored = storedSettings();
    EXPECT_EQ(stored["grammarLevel"], "off");
    EXPECT_EQ(stored["autoPaste"], true);
    // The record calls this "appearance"; the patch and the payload call it "theme".
    EXPECT_EQ(stored["appearance"], "dark");
    EXPECT_FALSE(fs::exists(folder / "grammar")) << "no documents without a consent";
}

// The shortcut is registered before the later steps of a patch. When one of them fails, nothing is
// saved or changed in memory, but the registration remains.
TEST_F(SettingsTest, AFailedStepLeavesTheSettingsButKeepsTheShortcutAlreadyRegistered) {
    // Makes sure a settings file exists, so its exact contents can be compared after each failure.
    writeSettings({{"autoPaste", false}});
    start(settingsOptions());
    const std::string before = test::readFile(settingsFile());
    const VellSettings inMemory = controller->settings;

    // Launch at login from a copy that is not installed: the new shortcut of the same patch is
    // already registered on the X server and stays.
    auto outcome = finish(controller->updateSettings(
        {{"shortcut", "Control+Shift+Space"}, {"launchAtLogin", true}, {"autoPaste", true}}));
    EXPECT_EQ(outcome->error, std::string(LaunchAtLoginError::appNotInstalledDescription));
    // The active shortcut now differs from the stored one, which the next two checks show to be
    // unchanged.
    EXPECT_EQ(controller->activeShortcut, "Control+Shift+Space");
    EXPECT_EQ(controller->settings, inMemory);
    EXPECT_EQ(test::readFile(settingsFile()), before);
    // A real key press from the test's own X client shows that the combination is grabbed, not
    // merely noted in a field.
    client->tap({XK_Control_L, XK_Shift_L}, XK_space);
    EXPECT_TRUE(pumpUntil([&] { return !logRecords("shortcut_received").empty(); }));

    // A combination another client holds: the shortcut controller's error, nothing saved.
    ASSERT_TRUE(client->grab(XK_K, ControlMask | Mod1Mask));
    // The other client already holds this grab, so registration fails first and autoPaste from the
    // same patch is not applied either.
    outcome = finish(controller->updateSettings({{"shortcut", "Control+Option+K"}, {"autoPaste", true}}));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, "That shortcut is already being used by another app. Choose a different one.");
    EXPECT_EQ(controller->settings, inMemory);
    EXPECT_EQ(test::readFile(settingsFile()), before);
}

// Writers take turns on one lock for the whole update, including the wait for a consent, so each
// begins from the result of the one before.
TEST_F(SettingsTest, OverlappingWritersWaitTheirTurnAndEveryChangeIsSaved) {
    start(settingsOptions());
    // The first update waits at the consent while holding the settings; a second update and the
    // page's shortcut command arrive meanwhile.
    auto first = begin(controller->updateSettings({{"grammar", true}, {"autoPaste", true}}));
    // The others may start only once the first is parked at its consent, which is what guarantees
    // that it holds the lock.
    ASSERT_TRUE(pumpUntil([&] { return flows.size() == 1; }));
    auto second = begin(controller->updateSettings({{"removeFillerWords", false}, {"theme", "dark"}}));
    // Has two steps of its own: registering the shortcut needs no turn, but saving it does, so the
    // command stays unfinished.
    auto shortcut = begin(controller->invoke("set_shortcut", {{"shortcut", "Control+Shift+Space"}}));
    // Gives both waiting writers time to run, so that finding them unfinished shows they are
    // blocked and not merely unstarted.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(second->done);
    EXPECT_FALSE(shortcut->done);
    EXPECT_EQ(controller->activeShortcut, "Control+Shift+Space") << "the command registers at once";

    // A second consent meanwhile answers false at once: nothing deadlocks on the first.
    auto other = std::make_shared<bool>(true);
    // The answer begins as true, so reading false afterwards proves the request was answered. As
    // above, both arguments are copies that the coroutine keeps alive.
    auto ask = [](std::shared_ptr<VellLegalController> legal, std::shared_ptr<bool> answer) -> Task<void> {
        *answer = co_await legal->requestCleanup(false);
    };
    Task<void> asked = ask(legal, other);
    spawn(test::processExecutor(), asked);
    ASSERT_TRUE(pumpUntil([&] { return asked.isDone(); }));
    EXPECT_FALSE(*other);

    // Lets the first update finish and release the lock, after which the two waiting writers
    // follow.
    agreeToFlow();
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done && shortcut->done; }));
    EXPECT_FALSE(first->error) << *first->error;
    EXPECT_FALSE(second->error) << *second->error;
    EXPECT_FALSE(shortcut->error) << *shortcut->error;
    // The file must hold what all three writers asked for. Had one saved a copy of the settings
    // taken before its turn, it would have undone an earlier change.
    const json stored = storedSettings();
    EXPECT_EQ(stored["grammarLevel"], "gentle");
    EXPECT_EQ(stored["autoPaste"], true);
    EXPECT_EQ(stored["removeFillerWords"], false);
    EXPECT_EQ(stored["appearance"], "dark");
    EXPECT_EQ(stored["shortcut"], "Control+Shift+Space");
    expectSavedAsInMemory();
    // The second patch does not mention autoPaste, so a true value here can only come from the
    // first update.
    EXPECT_EQ((*second->value)["autoPaste"], true) << "the second update began from the first's result";
    // A lock still held at this point would block every later writer.
    EXPECT_FALSE(controller->settingsLock.isLocked());
}

} // namespace
} // namespace vell

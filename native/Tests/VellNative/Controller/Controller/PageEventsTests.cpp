// The events the controller pushes to the page: the catalogue's payload checks, and real flows
// seen by a page that listens for every event name.

#include "Controller/NativeParityPageEventPayloads.hpp"
#include "Page/NativeParityWebView.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Updates/VellUpdateController.hpp"

#include "EventPage.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace vell {
namespace {

using json = nlohmann::json;
using test::acceptedOnboarding;
using test::pumpFor;
using test::pumpUntil;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;

// A transcript payload that fits the catalogue; cases below change one thing.
json goodTranscript() {
    // The fields depend on each other, so changing one can make the payload unfit. total_ms is the
    // sum of the three stage times (120 + 3 + 40 = 163), rewritten goes with the "applied"
    // correction, auto_paste with "pasteCommandSent", and a history_id with no unsaved warning.
    // Each call makes a new id, so two payloads from here are not equal.
    return json{{"text", "Hello there."},
                {"raw_text", "hello there"},
                {"formatted_text", "Hello there."},
                {"rewritten", true},
                {"correction", "applied"},
                {"language", "en"},
                {"transcribe_ms", 120},
                {"vocabulary_ms", 3},
                {"vocabulary_correction", "unchanged"},
                {"grammar_ms", 40},
                {"total_ms", 163},
                {"duration_ms", 2300},
                {"replacement_applied", false},
                {"auto_paste", true},
                {"delivery_reason", "pasteCommandSent"},
                {"grammar_model", "gemma-3-1b"},
                {"history_id", Uuid::random().string()},
                {"history_warning", nullptr},
                {"clipboard_warning", nullptr}};
}

json transcriptWith(const json& changes) {
    // Keys in changes replace those of the good transcript, and new keys are added, which is how
    // the "extra" case gets its unknown key. Nothing is recomputed: total_ms set to 160 leaves the
    // stage times adding up to 163. A key cannot be removed this way, only set to null.
    json payload = goodTranscript();
    for (const auto& [key, value] : changes.items())
        payload[key] = value;
    return payload;
}

TEST(PageEventCatalogue, EveryNameHasAnEntryAndPayloadsAreCheckedAgainstIt) {
    // A set drops duplicates, so a name listed twice leaves it smaller than the expected count.
    // Adding an event to the catalogue means raising that count too.
    std::set<std::string> names;
    for (const char* name : PageEvent::all) {
        names.insert(name);
        // A null payload is wrong for some events and right for others, so only the "no such
        // event" answer matters here. The comparison is on the exact text, which must stay in step
        // with what payloadProblem returns for an unknown name.
        const auto problem = PageEvent::payloadProblem(name, json());
        EXPECT_NE(problem, std::optional<std::string>("no such event")) << name;
    }
    EXPECT_EQ(names.size(), 23u) << "a name is listed twice";

    // fits says whether payloadProblem should find nothing wrong. A nullptr payload in the table
    // becomes JSON null, which is how an event without data is written.
    struct Case {
        const char* event;
        json payload;
        bool fits;
    };
    // The warning with its reason filled in. The table accepts it only together with a null
    // history_id, and rejects the bare historyUnsavedWarning even then.
    const std::string unsaved = PageEvent::historyUnsavedWarningBecause(
        "Couldn\u2019t save /data/history.json: No space left on device.");
    // Most accepted payloads have a close neighbour that must be refused, so a check that grows
    // too loose or too strict fails here. For example "not_determined" fits and "notDetermined"
    // does not, and the lost audio text fits after "Switched to Headset. Keep speaking." but not
    // after "Keep speaking." alone. When a rule in the catalogue changes, change both sides of its
    // pair.
    const std::vector<Case> cases = {
        {"no-such-event", nullptr, false},
        {PageEvent::recordingPreparing, Controller::checkingAccessText, true},
        {PageEvent::recordingPreparing, "Starting\u2026", false},
        {PageEvent::microphonePermission, "not_determined", true},
        {PageEvent::microphonePermission, "notDetermined", false},
        {PageEvent::recordingStarted, nullptr, true},
        {PageEvent::recordingStarted, json::object(), false},
        {PageEvent::recordingInputStatus, "Listening through USB Mic.", true},
        {PageEvent::recordingInputStatus, "Switched to Headset. Keep speaking.", true},
        {PageEvent::recordingInputStatus,
         "Switched to Headset. Keep speaking. " + *Controller::lostAudioText(4.4), true},
        {PageEvent::recordingInputStatus, "Keep speaking. " + *Controller::lostAudioText(4.4), false},
        {PageEvent::recordingInputStatus, PageEvent::sleepingInputText, true},
        {PageEvent::recordingInputStatus,
         "Microphone paused while this Mac sleeps. Quendle kept the audio received so far.", false},
        {PageEvent::micLevel, 0, true},
        {PageEvent::micLevel, 0.42, true},
        {PageEvent::micLevel, nullptr, false},
        {PageEvent::micLevel, std::nan(""), false},
        {PageEvent::recordingTranscribing, nullptr, true},
        {PageEvent::recordingTranscribing, Controller::preparingSpeechModelText, true},
        {PageEvent::recordingSilenceTimeout,
         "Quendle didn\u2019t detect speech for 30 seconds, so it stopped without creating a transcript. "
         "Check your microphone or speak a little closer, then try again.",
         true},
        {PageEvent::recordingSafetyStop, Controller::recordingLimitText, true},
        {PageEvent::recordingError, "", false},
        {PageEvent::autoPastePermission, {{"accessibility", true}, {"canAutoPaste", true}}, true},
        {PageEvent::autoPastePermission, {{"accessibility", true}, {"canAutoPaste", false}}, false},
        {PageEvent::autoPastePermission, {{"accessibility", true}}, false},
        {PageEvent::historyChanged, {{"revision", 7}}, true},
        {PageEvent::historyChanged, {{"revision", -1}}, false},
        {PageEvent::historyChanged, {{"revision", 1.5}}, false},
        {PageEvent::inputDevicesChanged, json::array(), true},
        {PageEvent::inputDevicesChanged,
         json::array({{{"index", 3},
                       {"name", "USB Mic"},
                       {"uid", "alsa_input.usb"},
                       {"default", true},
                       {"channels", 1},
                       {"sample_rate", 48000},
                       {"virtual", false},
                       {"available", true}}}),
         true},
        {PageEvent::inputDevicesChanged, json::array({{{"index", 3}, {"name", "USB Mic"}}}), false},
        {PageEvent::updateStatus, {{"configured", false}}, true},
        {PageEvent::updateStatus, nullptr, false},
        {PageEvent::legalFlow, nullptr, true},
        {PageEvent::legalFlow, {{"id", "x"}}, true},
        {PageEvent::legalFlow, "flow", false},
        {PageEvent::transcript, goodTranscript(), true},
        // Saved after a restore from the backup; and a failed save, which has no id.
        {PageEvent::transcript, transcriptWith({{"history_warning", PageEvent::historyRecoveredWarning}}),
         true},
        {PageEvent::transcript, transcriptWith({{"history_id", nullptr}, {"history_warning", unsaved}}),
         true},
        {PageEvent::transcript, transcriptWith({{"history_id", nullptr}}), false},
        // A paste after which the user's clipboard could not be given back; never for a copy.
        {PageEvent::transcript,
         transcriptWith({{"clipboard_warning", PageEvent::clipboardNotRestoredWarning}}), true},
        {PageEvent::transcript,
         transcriptWith({{"clipboard_warning", PageEvent::clipboardNotRestoredWarning},
                         {"auto_paste", false},
                         {"delivery_reason", "noDestination"}}),
         false},
        {PageEvent::transcript, transcriptWith({{"clipboard_warning", "Something else."}}), false},
        {PageEvent::transcript, transcriptWith({{"history_warning", unsaved}}), false},
        {PageEvent::transcript,
         transcriptWith({{"history_id", nullptr}, {"history_warning", PageEvent::historyUnsavedWarning}}),
         false},
        {PageEvent::transcript, transcriptWith({{"history_id", "not-an-id"}}), false},
        {PageEvent::transcript, transcriptWith({{"history_id", "a3bb189e-8bf9-3888-9912-ace4e6543002"}}),
         false}, // lower case
        {PageEvent::transcript, transcriptWith({{"total_ms", 160}}), false},
        {PageEvent::transcript, transcriptWith({{"correction", "tooShort"}}), false},
        {PageEvent::transcript, transcriptWith({{"correction", "too_short"}, {"rewritten", false}}), true},
        {PageEvent::transcript, transcriptWith({{"correction", "unchanged"}}), false}, // rewritten true
        {PageEvent::transcript, transcriptWith({{"auto_paste", false}}), false},
        {PageEvent::transcript, transcriptWith({{"auto_paste", false}, {"delivery_reason", "focusChanged"}}),
         true},
        // The keys went but the text was never read: a copy.
        {PageEvent::transcript, transcriptWith({{"auto_paste", false}, {"delivery_reason", "pasteNotRead"}}),
         true},
        {PageEvent::transcript, transcriptWith({{"delivery_reason", "pasteNotRead"}}), false},
        {PageEvent::transcript, transcriptWith({{"language", "de"}}), false},
        {PageEvent::transcript, transcriptWith({{"extra", 1}}), false},
    };
    // The expectations are not fatal, so one run reports every case that disagrees. The message
    // shows the problem found, or "fits" when there was none. JSON text has no NaN, so the NaN
    // level is printed as null, just like the case before it.
    for (const Case& c : cases) {
        const auto problem = PageEvent::payloadProblem(c.event, c.payload);
        EXPECT_EQ(!problem, c.fits) << c.event << " " << c.payload.dump() << ": " << problem.value_or("fits");
    }
}

// The tests call start() first, then openPage(), then act on the controller and read the result
// with take(). Taking also empties the page's list, so a later take() shows only what came after
// the earlier one.
class PageEventsTest : public test::ControllerFixture {
  protected:
    // The page of the main window, listening for every event name and recording each as
    // [event, payload] in the order it arrives.
    void openPage() {
        // The names are copied from the catalogue, so an event added there is listened for here
        // without a change.
        view = std::make_unique<test::EventPage>(
            controller, folder.path(),
            std::vector<std::string>(PageEvent::all.begin(), PageEvent::all.end()));
        // Tests must not send anything before this wait ends, as the page may not be listening
        // yet. ASSERT_TRUE returns from the enclosing function on failure, so this helper has to
        // return void.
        ASSERT_TRUE(pumpUntil([&] { return !logRecords("interface_ready").empty(); }))
            << "the page never finished loading";
    }

    json page(const std::string& body) { return view->call(body); }
    // What the page received since the last call, each payload checked against the catalogue.
    json take() {
        // Reading and clearing happen in one script. Script in a page runs to its end before
        // another handler starts, so no event can slip in between the two and be lost.
        const json got = page("const got = window.got; window.got = []; return got;");
        for (const json& event : got)
            EXPECT_EQ(PageEvent::payloadProblem(event[0].get<std::string>(), event[1]), std::nullopt)
                << event.dump();
        return got;
    }
    // Waits until the page holds `count` events, then takes them.
    json take(std::size_t count) {
        // The wait ends at count or more, so the result can be longer than asked for. After a
        // timeout the test carries on with whatever arrived, so callers check the size before they
        // index into it.
        EXPECT_TRUE(pumpUntil([&] { return page("return window.got.length;").get<std::size_t>() >= count; },
                              std::chrono::seconds(60)))
            << "the page received " << page("return window.got;").dump();
        return take();
    }

    // A member of the derived class is destroyed before those of its base, so the page goes before
    // the fixture members it was built from.
    std::unique_ptr<test::EventPage> view;
};

// A cancel while starting: the level drops to zero first, then the two cancel events.
TEST_F(PageEventsTest, ACancelSendsLevelZeroThenCancellingThenCancelled) {
    start();
    controller->requestOnboarding = acceptedOnboarding;
    openPage();
    // The session is begun by hand and given to the controller, so there is a start to cancel
    // without a real recording being made.
    Controller::SessionCoordinator session;
    session.begin(controller->settings);
    controller->setSessionCoordinator(session);

    controller->cancelRecording();
    // json::array is needed: a plain braced list of [string, value] pairs would be turned into an
    // object, losing the order this test is about.
    EXPECT_EQ(take(3),
              json::array({json{PageEvent::micLevel, 0}, json{PageEvent::recordingCancelling, nullptr},
                           json{PageEvent::recordingCancelled, nullptr}}));
    // take() without a count does not wait, so the cancel task is first left to finish and the
    // loop then runs a little longer. A late event would be in the list by then.
    ASSERT_TRUE(pumpUntil([&] { return !controller->cancellationTask; }));
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(take(), json::array()) << "nothing follows the cancel";
}

// Each awaited write reaches the page as exactly one event, with a larger revision each time.
TEST_F(PageEventsTest, EachAwaitedHistoryWriteSendsOneLargerRevision) {
    start();
    openPage();
    // The store and text are taken by value, so the coroutine keeps its own copies while it is
    // suspended. The string passed in below is a temporary.
    auto append = [](std::shared_ptr<VellDataStore> store, std::string text) -> Task<void> {
        TranscriptRecord::Fields fields;
        fields.id = Uuid::random();
        fields.text = std::move(text);
        fields.qualityID = "parakeet-tdt-0.6b-v2";
        (void)co_await store->appendTranscript(TranscriptRecord(std::move(fields)), 500);
    };
    // The catalogue refuses negative revisions, so any valid first one, even 0, is larger than
    // this.
    std::int64_t previous = -1;
    for (int i = 0; i < 3; ++i) {
        test::runOnMain(append(controller->dataStore, "entry " + std::to_string(i)));
        const json got = take(1);
        ASSERT_EQ(got.size(), 1u) << got.dump();
        ASSERT_EQ(got[0][0], PageEvent::historyChanged);
        // Only growth is required, not steps of one: 4 then 9 passes, 4 then 4 fails.
        const std::int64_t revision = got[0][1]["revision"].get<std::int64_t>();
        EXPECT_GT(revision, previous);
        previous = revision;
        // Gives a second event for the same write time to arrive. Without the pause it could be
        // counted with the next write instead.
        pumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(take(), json::array()) << "one event per write";
    }
}

// Events outside a dictation: the permission refresh (both words, in order), an update change,
// an error, and a level the meter could not measure, which reads as silence.
TEST_F(PageEventsTest, StateEventsArriveInOrderAndFitTheCatalogue) {
    start();
    openPage();
    controller->refreshSystemPermissions();
    // The version is set before onChange() is called, so the status that goes out can be compared
    // with payload() below.
    controller->updates->availableVersion = "2.0.1";
    controller->updates->onChange();
    controller->emitRecordingError("The microphone stopped.");
    // NaN cannot be written as JSON and the catalogue refuses both it and null as a level, so the
    // page has to receive 0.
    controller->registerLevel(std::numeric_limits<double>::quiet_NaN());
    controller->registerLevel(0.5);

    // Six events: two from the permission refresh, then one each from the update, the error and
    // the two levels.
    const json got = take(6);
    ASSERT_EQ(got.size(), 6u) << got.dump();
    // Whether access is granted depends on the machine running the test, so it is asked for rather
    // than assumed. Both fields take the same value, as the catalogue refuses accessibility
    // without canAutoPaste.
    const bool trusted = NativePermissionCoordinator::isAccessibilityTrusted();
    EXPECT_EQ(got[0], (json{PageEvent::microphonePermission, "granted"}));
    EXPECT_EQ(got[1], (json{PageEvent::autoPastePermission,
                            {{"accessibility", trusted}, {"canAutoPaste", trusted}}}));
    EXPECT_EQ(got[2], (json{PageEvent::updateStatus, controller->updates->payload()}));
    EXPECT_EQ(got[3], (json{PageEvent::recordingError, "The microphone stopped."}));
    EXPECT_EQ(got[4], (json{PageEvent::micLevel, 0}));
    EXPECT_EQ(got[5], (json{PageEvent::micLevel, 0.5}));
}

} // namespace
} // namespace vell

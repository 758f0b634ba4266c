// The shipped main-window page, loaded as the build installs it into a real web view: what it shows
// for the application's events and answers, and what it asks of the application.

#include "VellNative/Page/WebShell/WebShellTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/VellError.hpp"
#include "Page/NativeParityWebBridge.hpp"
#include "Page/NativeParityWebView.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vell {
namespace {

using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;

// Stands in for the application's controller, whose routes are not all built: it answers each
// command from a table the test fills and records what the page asked. A route is keyed as
// "native_request", its method and its path without the query.
class ScriptedPageHost final : public NativeParityBridgeHost {
  public:
    // Keeps the arguments whole beside the shortened key, so a test can count calls by key and
    // still check the full path with its query, the method and the body.
    struct Invocation {
        std::string key;
        json arguments;
    };

    // Commands other than "native_request" are their own key. For a request,
    // "/history?q=x&limit=50" with GET becomes "native_request GET /history". A path without "?"
    // stays whole, because find gives npos and substr then takes everything. A missing method
    // counts as GET and a missing path as empty. An identifier in the path stays in the key, so
    // "DELETE /history" and "DELETE /history/<id>" are scripted and counted apart.
    static std::string keyOf(const std::string& command, const json& arguments) {
        if (command != "native_request") return command;
        const std::string path = arguments.value("path", "");
        return "native_request " + arguments.value("method", "GET") + " " + path.substr(0, path.find('?'));
    }

    // A failure is looked up before an answer, so a test can lay a refusal over a scripted answer
    // and take it away again without restoring anything. A key found in neither table answers
    // null, which the page sees as a success without a value. The parameters are taken by value,
    // so the coroutine owns them for as long as it runs.
    Task<json> invoke(std::string command, json arguments) override {
        // The same key serves the record and both tables, so a test names a route the same way
        // when it scripts it and when it counts it.
        const std::string key = keyOf(command, arguments);
        // Recorded before the outcome is chosen, so refused and unscripted commands are counted
        // like answered ones. Tests rely on this when they expect a call that was refused.
        invocations.push_back({key, arguments});
        if (const auto failure = failures.find(key); failure != failures.end())
            throw VellError(failure->second);
        if (const auto answer = answers.find(key); answer != answers.end()) co_return answer->second;
        co_return nullptr;
    }
    // Held weakly, so the host does not keep the bridge alive after the view lets go of it. The
    // fixture's emit locks it for each event and fails the test if the bridge is gone.
    void attach(const std::shared_ptr<NativeParityWebBridge>& bridge) override { attached = bridge; }
    // A counter and not a flag, because openPage loads the page twice and must tell the second
    // load from the first.
    void interfaceDidFinishLoading() override { ++finishedLoads; }

    // Gives copies in the order the page asked, and an empty list for a key that was not asked.
    // Comparing the whole list therefore checks the number of calls, their order and their
    // arguments at once.
    std::vector<json> argumentsOf(const std::string& key) const {
        std::vector<json> found;
        for (const auto& invocation : invocations)
            if (invocation.key == key) found.push_back(invocation.arguments);
        return found;
    }

    // Read anew at each command, so a test may change an entry while the page is open; the page
    // sees the change when it asks again.
    std::map<std::string, json> answers;
    // The text becomes the message of the VellError that invoke throws. An entry stays in force
    // until the test erases it.
    std::map<std::string, std::string> failures;
    // Grows for the whole test, apart from the clearing between the two loads in openPage. Counts
    // are totals, so a test that waits for one more call takes the count first.
    std::vector<Invocation> invocations;
    std::weak_ptr<NativeParityWebBridge> attached;
    int finishedLoads = 0;
};

// Collects the page's script errors, refused loads and policy violations from the first moment
// of each document.
constexpr const char* kErrorCollector = R"JS(
window.__pageErrors = [];
window.addEventListener("error", function (e) {
  window.__pageErrors.push(e.message ? e.message + " @" + e.lineno : "load failed: " + (e.target && (e.target.src || e.target.href)));
}, true);
window.addEventListener("unhandledrejection", function (e) {
  window.__pageErrors.push("unhandled rejection: " + (e.reason && e.reason.message));
});
document.addEventListener("securitypolicyviolation", function (e) {
  window.__pageErrors.push("policy: " + e.violatedDirective + " " + e.blockedURI);
});
)JS";

// Each call parses a fresh value, so a test can change its copy without touching another's. The
// values are picked up again in the expectations: "autoPaste" is true, "theme" is dark and device
// 42 is "USB <Mic>". Names and replacements with angle brackets would turn into elements if the
// page put them in as markup.
json settingsFixture() {
    return json::parse(R"({
        "shortcut": "Ctrl+Alt+Space", "cancelShortcut": "Escape", "model": "native-high",
        "selectedQualityID": "parakeet-tdt-0.6b-v2", "dictationMode": "live", "autoPaste": true,
        "autoPastePromptDismissed": true, "keepClipboardCopy": false, "appendTrailingSpace": true,
        "formatOutput": false, "removeFillerWords": true, "launchAtLogin": false, "soundFeedback": true,
        "soundFeedbackStyle": "soft", "recordingStartSound": "glass", "recordingStopSound": "pop",
        "recordingCancelSound": "none", "recordingErrorSound": "submarine", "autoStopAfterSilence": true,
        "automaticallyCleanHistory": false, "historyLimit": null, "showRecordingWidget": true,
        "recordingWidgetStyle": "waveform", "recordingWidgetPosition": "bottom",
        "liveTranscriptDisplay": "compact", "liveTranscriptPosition": "widget", "developerOptions": false,
        "grammar": false, "grammarModel": "light-cleanup", "spellModeArmed": false,
        "vocabulary": "Quendle, Kubernetes", "wordReplacements": [{"id": "0F8C3C1E-9D5B-4C1B-8F7E-2A1B3C4D5E6F",
        "source": "new line", "replacement": "<br>"}], "language": "en", "theme": "dark",
        "inputDevice": 42, "inputDeviceName": "USB <Mic>", "inputDeviceUID": "usb-1"})");
}

// Three traps in one text. Put in as markup, the img would fail to load and set window.__pwned,
// and the b would become an element. Escaped once too often, the "&" and "<" would no longer read
// the same. The tests check the text, the element counts and __pwned separately.
constexpr const char* kHostileText = R"(<img src=x onerror="window.__pwned=1">Hello & <b>bye</b>)";

// All three transcript fields hold the same text, so a test of the list does not depend on which
// of them the page shows. The application name carries a script element, which the first test
// looks for as an inline script in the document.
json historyItem(const std::string& id, const std::string& transcript) {
    return json{{"id", id},
                {"timestamp", "2026-12-14T06:00:00Z"},
                {"application", "<script>Editor</script>"},
                {"language", "en"},
                {"transcript", transcript},
                {"raw_transcript", transcript},
                {"formatted_transcript", transcript},
                {"duration_ms", 1200},
                {"model", "parakeet-tdt-0.6b-v2"},
                {"manually_edited", false}};
}

// Every test gets its own host, window and web view. The order within a test is fixed: change the
// scripted answers that matter at start-up, call openPage, then act with click, page or emit and
// read back with text, hidden and argumentsOf.
class WebPageTest : public ::testing::Test {
  protected:
    // Prepares the answers and the window but does not open the page, so a test body can still
    // change what the page will be told while it starts.
    void SetUp() override {
        test::ensureGtk();
        host_ = std::make_shared<ScriptedPageHost>();
        // The starting state is an application that is set up but has no speech model: onboarding
        // is complete, the microphone is granted, and the chosen model stands at 37% of its
        // download. Commands left out here answer null; "legal_flow_status" is one of them, so no
        // legal dialog waits at load unless a test scripts it.
        host_->answers = {
            {"native_onboarding_complete", true},
            {"live_dictation_status", json::parse(R"({"status": "not_downloaded", "downloaded": false,
                "download_percent": 0, "size_mb": 550, "message": "Download Best Quality to start dictating.",
                "speech_start_block_reason": null})")},
            {"active_shortcut", "Ctrl+Alt+Space"},
            {"user_display_name", "Ada"},
            {"microphone_permission_status", "granted"},
            {"auto_paste_permission_status", {{"accessibility", true}, {"canAutoPaste", true}}},
            {"cancel_shortcut_permission_status", false},
            {"update_status",
             json::parse(R"({"configured": false, "automatic_checks": false, "can_check": false,
                "available_version": null, "install_deferred": false, "current": "0.1.0"})")},
            {"native_request GET /settings", settingsFixture()},
            {"native_request PUT /settings", settingsFixture()},
            {"native_request GET /devices", json::parse(R"([{"index": 42, "name": "USB <Mic>", "uid": "usb-1",
                "default": false, "channels": 1, "sample_rate": 48000, "virtual": false, "available": true}])")},
            {"native_request GET /health",
             json::parse(R"({"status": "ok", "version": "0.1.0", "recording": false,
                "model_state": "ready", "model_percent": 100, "grammar_state": "disabled", "grammar_percent": 0,
                "memory_pressure": "normal", "microphone_status": "Ready", "mic_available": true,
                "resident_mb": 80, "machine_memory_mb": 16000, "speech_runtime_state": "unloaded"})")},
            {"native_request GET /models/speech-status", json::parse(R"([
                {"id": "parakeet-tdt-0.6b-v2", "kind": "whisper", "label": "Best <quality>", "detail": "English",
                 "languages": "English", "selected": true, "downloaded": false, "can_download": true,
                 "download_status": "downloading", "download_percent": 37, "size_mb": 550,
                 "speech_start_block_reason": null, "supports_live_captions": true},
                {"id": "whisper-small", "kind": "whisper", "label": "Fast", "detail": "Many languages",
                 "languages": "", "selected": false, "downloaded": false, "can_download": true,
                 "download_status": "error", "download_percent": 0, "size_mb": 550, "message": "No network.",
                 "speech_start_block_reason": null, "supports_live_captions": false}])")},
            {"native_request GET /models/status", json::parse(R"([
                {"id": "native-high", "kind": "whisper", "label": "High quality"},
                {"id": "light-cleanup", "kind": "grammar", "label": "Light Cleanup", "downloaded": false,
                 "size_mb": 800, "can_download": true, "availability": "available", "download_status": "idle",
                 "download_percent": 0, "worker_ready": false, "cleanup_enabled": false}])")},
            {"native_request GET /history",
             {{"items",
               json::array({historyItem(kFirstID, kHostileText), historyItem(kSecondID, "Second entry")})},
              {"total", 2}}},
            {"native_request GET /history/stats", json::parse(R"({"total": 2, "words": 9, "spoken_ms": 2400,
                "avg_transcribe_ms": 90, "avg_total_ms": 120, "corrected": 0, "unhelpful": 0,
                "applications": [{"name": "<i>Editor</i>", "count": 2}]})")},
            {"native_request GET /history/insights", json::parse(R"({"summary": {}, "days": [], "hours": [],
                "active_days": 1, "best_day_words": 9, "peak_hour": null, "window_ends_at": "x"})")},
        };
        // Made anew for each test and destroyed by hand in TearDown, since window_ is a plain
        // pointer that frees nothing itself.
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // A default size counts only until the window is resized; the test of small windows sets
        // its own sizes later.
        gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
    }

    // Pending work runs first, while the view and the host still exist. The view is then released
    // before the window that contains its widget, and a last round lets the main loop work off
    // what the destruction queued.
    void TearDown() override {
        pumpFor(std::chrono::milliseconds(50));
        view_.reset();
        gtk_widget_destroy(window_);
        pumpFor(std::chrono::milliseconds(50));
    }

    // Loads the installed page, then loads it again with the error collector in place, and waits
    // until its start-up requests went out and were answered.
    void openPage() {
        // The first load proves that the page opens as installed. The second is the one the tests
        // look at, because a user script takes effect only in documents loaded after it was added.
        // Answers must be scripted before this call if they are to shape the start-up.
        NativeParityWebView::Options options;
        options.resourceFolder = std::filesystem::path(VELL_APP_DIR) / "share";
        // Whatever the web view logs as an error fails the running test, even if every expectation
        // about the page holds.
        options.logError = [](const std::string& line) { ADD_FAILURE() << line; };
        // The view gets the same host object the test holds, so what the page asks shows up in
        // host_ and a changed answer reaches the page.
        view_ = std::make_unique<NativeParityWebView>(host_, executor_, std::move(options));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
        ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads >= 1; })) << "the page never loaded";

        // The view's widget is the WebKit view itself, so the cast needs no search through child
        // widgets.
        WebKitWebView* web = WEBKIT_WEB_VIEW(view_->widget());
        // Injection at document start puts the listeners in place before any script of the page
        // runs, so an error in the first line is caught too. The two null lists mean the script is
        // neither limited to nor barred from particular addresses.
        WebKitUserScript* script =
            webkit_user_script_new(kErrorCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(web), script);
        // The content manager holds its own reference after the add, so the one from the creation
        // is given back here.
        webkit_user_script_unref(script);
        // Start-up requests of the first load must not satisfy the wait for the second one, so the
        // record is emptied just before the reload.
        host_->invocations.clear();
        webkit_web_view_reload(web);
        ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads >= 2; })) << "the page never reloaded";
        // This request is taken as the sign that the start-up sequence has run through. A finished
        // load alone would be too early, because the page's requests and their answers come after
        // it.
        ASSERT_TRUE(pumpUntil([&] {
            return !host_->argumentsOf("native_request POST /models/prepare").empty();
        })) << "the page never finished starting";
        // The wait above ends when the request arrives at the host, which is before its answer is
        // back in the page and shown.
        settle();
    }

    // Lets replies and the page's promise chains run out.
    void settle() { pumpFor(std::chrono::milliseconds(300)); }

    // Runs the text as the body of a function in the page, so it needs a return to give a value. A
    // script error fails the test with the script in the message, but the test goes on with a null
    // result. The streamed *call.error is evaluated only when the expectation fails, which is when
    // there is an error to read.
    json page(const std::string& body) {
        const test::PageCall call = test::callInPage(view_->widget(), body);
        EXPECT_FALSE(call.error) << *call.error << "\nin: " << body;
        return call.json ? json::parse(*call.json) : json();
    }
    // dump() turns the id into a quoted and escaped string literal for the script. textContent
    // also covers hidden elements and joins neighbours without a space, which is why expectations
    // read like "MicrophoneNot recording". A missing element makes the script throw, so the test
    // fails and the placeholder names the id.
    std::string text(const std::string& id) {
        const json value = page("return document.getElementById(" + json(id).dump() + ").textContent;");
        return value.is_string() ? value.get<std::string>() : "<missing " + id + ">";
    }
    // True when the element or an ancestor carries the hidden attribute, so a control in a closed
    // tab counts as hidden. Hiding by style alone is not noticed. A missing id fails the test
    // inside page() and then reads as not hidden.
    bool hidden(const std::string& id) {
        return page("const n = document.getElementById(" + json(id).dump() +
                    "); return n.hidden || n.closest('[hidden]') !== null;") == true;
    }
    // Clicks the first match through the DOM, which works for elements that are out of view or
    // covered but does nothing on a disabled button. The wait afterwards lets the handler, its
    // commands and their answers finish, so callers can check the result on the next line.
    void click(const std::string& selector) {
        ASSERT_EQ(page("const n = document.querySelector(" + json(selector).dump() +
                       "); if (!n) return false; n.click(); return true;"),
                  true)
            << selector;
        settle();
    }
    // The array exists only in documents loaded after openPage added the collector. It gathers
    // from the start of the document and is not emptied, so one check at the end of a test covers
    // everything before it.
    json pageErrors() { return page("return window.__pageErrors;"); }

    // Sends an event the way the application does, through the bridge the view attached to the
    // host. It needs an open page; before that the weak pointer is empty and the first assertion
    // fails.
    void emit(const std::string& event, const json& payload) {
        // The lock keeps the bridge alive for the length of the call.
        auto bridge = host_->attached.lock();
        ASSERT_TRUE(bridge);
        // A false result fails here with the event's name, so an event that was not sent is not
        // mistaken for one the page ignored.
        ASSERT_TRUE(bridge->emit(event, payload)) << event;
        settle();
    }

    // The identifiers appear in the answers, in the data-id selectors and in the route keys, so
    // they must match letter for letter, upper case included.
    static constexpr const char* kFirstID = "6B0C8A3E-1F2D-4E5F-8A9B-0C1D2E3F4A5B";
    static constexpr const char* kSecondID = "7C1D9B4F-2E3F-4F60-9BAC-1D2E3F405B6C";
    // Absent from the default history, so its appearance in the list proves that the page fetched
    // the list again.
    static constexpr const char* kThirdID = "8D2EAC50-3F40-4071-ACBD-2E3F40516C7D";

    // Declared before view_ and so destroyed after it, because members go in reverse order and the
    // view is constructed with this executor.
    MainExecutor executor_;
    std::shared_ptr<ScriptedPageHost> host_;
    GtkWidget* window_ = nullptr;
    // Null until openPage; every helper that talks to the page goes through it.
    std::unique_ptr<NativeParityWebView> view_;
};

TEST_F(WebPageTest, LoadsWithoutScriptErrorsAndEverySectionRendersTheApplicationsAnswers) {
    // The default answers are used as they are, so this test also guards the fixture the others
    // build on.
    openPage();
    // Checked before anything is clicked, so an error reported here belongs to the start-up and
    // not to a later step.
    EXPECT_EQ(pageErrors(), json::array());
    EXPECT_EQ(text("shortcut-line"), "Shortcut: Ctrl+Alt+Space");
    EXPECT_EQ(text("greeting"), "Hello, Ada.");
    EXPECT_TRUE(hidden("welcome"));
    EXPECT_TRUE(hidden("legal-flow"));
    // Taken from the "theme" entry of the settings answer.
    EXPECT_EQ(page("return document.documentElement.dataset.theme;"), "dark");
    // A device name with markup is an option's text, and the stored device is chosen.
    EXPECT_EQ(
        page("const s = document.getElementById('setting-inputDeviceName');"
             "return [s.value, s.options[s.selectedIndex].textContent, s.querySelectorAll('mic').length];"),
        json::parse(R"(["42", "USB <Mic>", 0])"));
    // The value is read from the field itself, since textContent does not give what an input
    // holds.
    EXPECT_EQ(page("return document.getElementById('setting-vocabulary').value;"), "Quendle, Kubernetes");

    // Without a speech model the page says so where dictation starts, and leads to the models.
    EXPECT_FALSE(hidden("model-hint"));
    // The sentence is the "message" of the scripted live_dictation_status, shown unchanged.
    EXPECT_EQ(text("model-hint-text"), "Download Best Quality to start dictating.");
    click("#model-hint-open");
    EXPECT_FALSE(hidden("tab-models"));

    // Each section is opened once so that it fetches and draws its data. The checks below can then
    // read all of them while the dictation tab is open, because text() also reads hidden sections.
    for (const char* tab : {"models", "settings", "history", "system", "dictation"})
        click(std::string(".tab[data-tab=\"") + tab + "\"]");
    settle();
    EXPECT_EQ(pageErrors(), json::array());
    // The number is the "download_percent" of the model whose status is "downloading". The other
    // model has failed, and its "No network." message is looked for below.
    EXPECT_NE(text("speech-models").find("Downloading 37%"), std::string::npos) << text("speech-models");
    EXPECT_NE(text("speech-models").find("Best <quality>"), std::string::npos);
    EXPECT_NE(text("speech-models").find("No network."), std::string::npos);
    EXPECT_NE(text("grammar-models").find("Light Cleanup"), std::string::npos);
    // Label and value stand in neighbouring elements, so their texts run together. The figure is
    // "machine_memory_mb" as the health answer gives it.
    EXPECT_NE(text("health").find("Memory of this computer16000 MB"), std::string::npos) << text("health");
    EXPECT_NE(text("history-stats").find("<i>Editor</i> (2)"), std::string::npos) << text("history-stats");
    // The statistics name an application "<i>Editor</i>" and the history one
    // "<script>Editor</script>". Either would raise this count if it were inserted as markup; the
    // page's own scripts have a src and are left out.
    EXPECT_EQ(page("return document.querySelectorAll('i, script:not([src])').length;"), 0);
    EXPECT_EQ(text("updates").find("Not configured in this build") != std::string::npos, true);

    // A model download shows progress but no event reports it: the page asks again.
    const std::size_t before = host_->argumentsOf("native_request GET /models/speech-status").size();
    ASSERT_TRUE(pumpUntil(
        [&] { return host_->argumentsOf("native_request GET /models/speech-status").size() > before; },
        std::chrono::seconds(10)))
        << "a running download was not polled";
}

// What the application says of a stall that lost audio and of an entry a full disk kept out.
const std::string kSwitchedAfterLoss =
    "Switched to USB Mic. Keep speaking. About 4 seconds of audio were lost while the microphone stalled.";
// Shared by the dictation and the history test, which send it as "history_warning". The dictation
// test expects it back word for word, with the path and the curly apostrophe.
const std::string kUnsavedWarning =
    "Your words were delivered. Quendle could not save this entry to History. Couldn\u2019t save "
    "/home/user/.local/share/com.vell.app/native/history-backup.json: No space left on device. Quendle will "
    "try again with your next dictation and when it quits.";

// The steps run on one page in sequence, so each starts from what the one before left behind.
// Moving a step can change what it proves: the empty warning expected of the second transcript
// means something only because the first one showed a warning.
TEST_F(WebPageTest, DictationEventsChangeWhatThePageShowsAndTranscriptsStayText) {
    // With the model present the idle status reads "Ready to listen", which the cancelled step at
    // the end of the table expects. Without it the page would ask for a download instead.
    host_->answers["live_dictation_status"]["downloaded"] = true;
    openPage();
    // One event, and the text one element must show afterwards. Events that change two elements
    // take two steps, as "recording-started" does for the status and the button.
    struct Step {
        const char* event;
        json payload;
        const char* element;
        std::string shown;
    };
    // The first transcript gives a different text in each field: "plain", "raw" and the formatted
    // one. Only the formatted text satisfies the expectation, so this step also fixes which field
    // the page shows.
    const std::vector<Step> steps = {
        {"recording-preparing", "Starting dictation…", "dictation-detail", "Starting dictation…"},
        {"recording-started", nullptr, "dictation-status", "Listening"},
        {"recording-started", nullptr, "toggle-listening", "Stop and transcribe"},
        {"recording-input-status", "Listening through <USB Mic>.", "dictation-detail",
         "Listening through <USB Mic>."},
        {"recording-input-status", kSwitchedAfterLoss, "dictation-detail", kSwitchedAfterLoss},
        {"live-transcript", "<b>partial</b> words", "live-caption", "<b>partial</b> words"},
        {"recording-stopping", nullptr, "dictation-status", "Finishing your recording…"},
        {"recording-transcribing",
         "Preparing the speech model. First use can take a few minutes; you can cancel.", "dictation-note",
         "Preparing the speech model. First use can take a few minutes; you can cancel."},
        {"transcript",
         {{"text", "plain"},
          {"raw_text", "raw"},
          {"formatted_text", kHostileText},
          {"auto_paste", false},
          {"history_id", nullptr},
          {"history_warning", kUnsavedWarning}},
         "transcript",
         kHostileText},
        {"transcript", {{"formatted_text", "again"}, {"history_warning", nullptr}}, "transcript-warning", ""},
        {"transcript",
         {{"formatted_text", "pasted"},
          {"auto_paste", true},
          {"clipboard_warning", "Pasted, but Quendle could not put back what your clipboard held before."},
          {"history_warning", nullptr}},
         "transcript-warning",
         "Pasted, but Quendle could not put back what your clipboard held before."},
        // A cleanup that died or ran out of time is not passed over in silence.
        {"transcript",
         {{"formatted_text", "as spoken"},
          {"auto_paste", true},
          {"correction", "failed"},
          {"rewritten", false}},
         "transcript-detail",
         "Pasted into the active application. Writing cleanup stopped before it finished; the text is as "
         "transcribed."},
        // The keys went, but the application never took the text.
        {"transcript",
         {{"formatted_text", "not taken"},
          {"auto_paste", false},
          {"delivery_reason", "pasteNotRead"},
          {"correction", "unchanged"},
          {"rewritten", false}},
         "transcript-detail",
         "Copied to the clipboard. Not pasted: the application did not take the text. It stays on the "
         "clipboard to paste."},
        {"recording-error", "Quendle couldn’t open <the microphone>.", "dictation-error",
         "Quendle couldn’t open <the microphone>."},
        {"recording-cancelled", nullptr, "dictation-status", "Ready to listen"},
    };
    for (const Step& step : steps) {
        // emit waits for the page to settle, so the element can be read at once.
        emit(step.event, step.payload);
        // Compared for equality and not searched, so leftovers from an earlier step or added words
        // fail too.
        EXPECT_EQ(text(step.element), step.shown) << step.event;
        // These checks must run now, because the next transcript replaces the text, the detail and
        // the warning.
        if (std::string(step.event) == "transcript" && step.shown == kHostileText) {
            // No child elements means the whole text went in as one piece of text; a matching
            // textContent alone would not rule out extra elements.
            EXPECT_EQ(page("return document.getElementById('transcript').children.length;"), 0);
            // This payload has "auto_paste" false and no "delivery_reason", which gives the plain
            // sentence. With a reason such as "pasteNotRead" the page adds why it did not paste.
            EXPECT_EQ(text("transcript-detail"), "Copied to the clipboard.");
            EXPECT_EQ(text("transcript-warning"), kUnsavedWarning);
            test::savePageSnapshot(view_->widget(), "history-unsaved-warning");
        }
        if (std::string(step.event) == "recording-input-status" && step.shown == kSwitchedAfterLoss)
            test::savePageSnapshot(view_->widget(), "audio-lost-in-a-stall");
    }
    // Losing microphone access is said where dictation starts, and unsaid when it comes back.
    emit("microphone-permission", "denied");
    EXPECT_EQ(text("dictation-error"),
              "Quendle cannot use the microphone. Allow it in the microphone settings.");
    // The message must go by itself when access returns, without a new dictation.
    emit("microphone-permission", "granted");
    EXPECT_EQ(text("dictation-error"), "");

    // The level is a fraction of one, shown as a width in percent: 0.5 gives "50%".
    emit("mic-level", 0.5);
    EXPECT_EQ(page("return document.getElementById('mic-level').style.width;"), "50%");
    // Made after all the texts with markup have been shown, so one check covers the captions,
    // transcripts and errors alike. The application icon is the one img that may be there.
    EXPECT_EQ(page("return [window.__pwned === undefined, document.querySelectorAll('img:not(.app-icon), "
                   "b').length];"),
              json::parse("[true, 0]"));
    EXPECT_EQ(pageErrors(), json::array());
}

// The page follows the application's events and not its own clicks. The first click leaves the
// button as it was; it is the "recording-started" event in between that turns the second click
// into a stop.
TEST_F(WebPageTest, TheRecordingButtonAsksToStartOrStopByWhatThePageShows) {
    openPage();
    click("#toggle-listening");
    emit("recording-started", nullptr);
    click("#toggle-listening");
    click("#cancel-recording");
    // The whole list is compared, so a doubled or missing request fails as well as a wrong intent.
    EXPECT_EQ(host_->argumentsOf("toggle_listening"),
              (std::vector<json>{{{"intent", "start"}}, {{"intent", "stop"}}}));
    // Cancelling goes out as its own command and does not appear among the intents above.
    EXPECT_EQ(host_->argumentsOf("cancel_recording").size(), 1u);
}

// The two documents differ on purpose. The first is far too long for its box and has to be
// scrolled, the second fits and has a link. The flags decide whether the page asks for the
// agreement and the age, and mode, title and action can be replaced by the caller.
json legalFlow(const std::string& mode, bool agreement, bool adult) {
    // 400 lines, each with a b element in its text, so the end lies well below the visible part
    // and any markup taken literally would show up.
    std::string longText;
    for (int line = 0; line < 400; ++line)
        longText += "Clause " + std::to_string(line) + ": <b>terms</b> apply.\n";
    // "key" and "sha256" are what the page sends back when a document has been read, so each
    // document has its own pair: "0" with "aa11" and "1" with "bb22".
    return json{{"id", "0D6F1C2B-3A4B-4C5D-8E9F-A0B1C2D3E4F5"},
                {"mode", mode},
                {"title", "Before you start"},
                {"message", "Review the <Terms>."},
                {"action", "Agree & Continue"},
                {"agreementRequired", agreement},
                {"adultRequired", adult},
                {"documents", json::array({
                                  {{"key", "0"},
                                   {"id", "vell-terms"},
                                   {"title", "Terms"},
                                   {"label", "Terms"},
                                   {"version", "1"},
                                   {"effectiveDate", "2026-01-01"},
                                   {"sha256", "aa11"},
                                   {"text", longText}},
                                  {{"key", "1"},
                                   {"id", "vell-privacy"},
                                   {"title", "Privacy"},
                                   {"label", "Privacy"},
                                   {"version", "2"},
                                   {"effectiveDate", "2026-02-01"},
                                   {"sha256", "bb22"},
                                   {"text", "Short <privacy> notice."},
                                   {"url", "https://example.com/privacy"}},
                              })}};
}

// Acceptance needs three things at once: every document reported as read and accepted by the
// application, and both boxes ticked. The test reaches the state step by step and checks the
// button after each.
TEST_F(WebPageTest, TheLegalFlowNeedsEveryDocumentReadToItsEndBeforeItCanBeAccepted) {
    openPage();
    // Agreement and age are both required here, so both rows are shown and both count for the
    // button.
    const json flow = legalFlow("onboarding", true, true);
    // The page must send this identifier with each review, completion and save, so the application
    // can tell which flow is meant.
    const std::string id = flow["id"];
    emit("legal-flow", flow);
    EXPECT_FALSE(hidden("legal-flow"));
    EXPECT_EQ(text("legal-message"), "Review the <Terms>.");
    EXPECT_EQ(text("legal-confirm"), "Agree & Continue");
    // Reads the button afresh at each call, since its state is expected to change several times.
    const auto confirmDisabled = [&] {
        return page("return document.getElementById('legal-confirm').disabled;") == true;
    };
    // Both boxes ticked, yet nothing has been read to its end: the long first document is on
    // screen, but not its end.
    click("#legal-agree");
    // With both boxes ticked from here on, unread documents are the only thing left to hold the
    // button back.
    click("#legal-adult");
    EXPECT_TRUE(confirmDisabled());
    // Showing a document whose end is out of view must not be reported as reading it.
    EXPECT_TRUE(host_->argumentsOf("legal_review").empty());
    EXPECT_EQ(text("legal-progress"),
              "Scroll to the end of each document to continue. 0 of 2 documents at end.");

    // A report the application refuses does not count; reaching the end again reports again.
    const std::string toEnd =
        "const t = document.getElementById('legal-text'); t.scrollTop = t.scrollHeight; "
        "t.dispatchEvent(new Event('scroll')); return null;";
    // Scripted before the scroll, because the report goes out as soon as the end is reached.
    host_->failures["legal_review"] = "A legal document could not be verified.";
    // The scroll event is dispatched by hand as well. On the second run the text already stands at
    // its end, so setting scrollTop changes nothing and would bring no event of its own.
    page(toEnd);
    settle();
    EXPECT_EQ(text("legal-error"), "A legal document could not be verified.");
    // Still 0 of 2: the count follows the application's acceptance and not the scroll position.
    EXPECT_EQ(text("legal-progress"),
              "Scroll to the end of each document to continue. 0 of 2 documents at end.");
    // From here the review falls through to the unscripted null answer, which the page takes as
    // accepted.
    host_->failures.clear();
    page(toEnd);
    settle();
    const json firstReview = {{"id", id}, {"key", "0"}, {"sha256", "aa11"}};
    // Exactly two equal reports: the refused one and its repetition. One would mean the page gave
    // up after the refusal, three that it reported one arrival at the end more than once.
    EXPECT_EQ(host_->argumentsOf("legal_review"), (std::vector<json>{firstReview, firstReview}));
    EXPECT_TRUE(confirmDisabled());
    EXPECT_EQ(text("legal-progress"),
              "Scroll to the end of each document to continue. 1 of 2 documents at end.");
    // The short one counts as read once shown.
    click("#legal-documents li:nth-child(2) button");
    // The third report comes from merely opening the second document, whose text fits its box and
    // so has its end on screen.
    EXPECT_EQ(host_->argumentsOf("legal_review").size(), 3u);
    EXPECT_EQ(text("legal-text"), "Short <privacy> notice.");
    EXPECT_EQ(text("legal-progress"),
              "End reached for all required documents. Choose whether to agree below.");
    // Both documents are read and both boxes were ticked at the start, so the button opens without
    // a further click.
    EXPECT_FALSE(confirmDisabled());
    // Unticking after the reading is done must close the button again, and ticking it must not ask
    // for the documents a second time.
    click("#legal-adult");
    EXPECT_TRUE(confirmDisabled());
    click("#legal-adult");
    EXPECT_FALSE(confirmDisabled());

    // A refused completion keeps the flow open with the application's reason.
    host_->failures["legal_complete"] = "A legal document could not be verified.";
    // The refusal has to leave everything as it stands, so that the same button can be pressed
    // again once the cause is gone.
    click("#legal-confirm");
    EXPECT_NE(text("legal-error").find("A legal document could not be verified."), std::string::npos);
    EXPECT_FALSE(hidden("legal-flow"));
    host_->failures.clear();
    click("#legal-confirm");
    // Only the last call is compared, because the refused attempt is recorded too.
    EXPECT_EQ(host_->argumentsOf("legal_complete").back(),
              (json{{"id", id}, {"agree", true}, {"adult", true}}));

    click("#legal-save");
    // The second document is still the open one, so saving names its key "1" and not the first
    // document's.
    EXPECT_EQ(host_->argumentsOf("legal_save"), (std::vector<json>{{{"id", id}, {"key", "1"}}}));
    click("#legal-open-url");
    // The address is the one given with the open document. The page hands it to the application as
    // a command.
    EXPECT_EQ(host_->argumentsOf("open_url"), (std::vector<json>{{{"url", "https://example.com/privacy"}}}));

    // A null payload is how the application says that no flow is left; the page closes the dialog
    // on it.
    emit("legal-flow", nullptr);
    EXPECT_TRUE(hidden("legal-flow"));
    EXPECT_EQ(pageErrors(), json::array());
}

// Covers a flow that began before the page could listen for events. The page learns of it by
// asking for legal_flow_status at start-up, so the answer has to be scripted before openPage.
TEST_F(WebPageTest, AFlowWaitingAtLoadIsShownAndCancelledByItsID) {
    // Neither agreement nor age is required, so both rows must stay hidden and the button must not
    // wait for reading.
    json flow = legalFlow("speech", false, false);
    flow["title"] = "High quality — model information";
    // The word comes back in the progress sentence below, which is built with the flow's own
    // action.
    flow["action"] = "Download";
    host_->answers["legal_flow_status"] = flow;
    openPage();
    EXPECT_FALSE(hidden("legal-flow"));
    EXPECT_TRUE(hidden("legal-agree-row"));
    EXPECT_TRUE(hidden("legal-adult-row"));
    // A notice needs no reading: the button is ready at once.
    EXPECT_EQ(page("return document.getElementById('legal-confirm').disabled;"), false);
    EXPECT_EQ(text("legal-title"), "High quality — model information");
    EXPECT_EQ(text("legal-progress"),
              "Full notices are available here. Download records their presentation.");
    test::savePageSnapshot(view_->widget(), "speech-notice-flow");
    click("#legal-cancel");
    // Cancelling names the flow by its identifier, even though it reached the page as an answer
    // and not as an event.
    EXPECT_EQ(host_->argumentsOf("legal_cancel"),
              (std::vector<json>{{{"id", "0D6F1C2B-3A4B-4C5D-8E9F-A0B1C2D3E4F5"}}}));
}

// The same click is tried twice, with the legal request answered first false and then true. Only
// the second may record the onboarding as complete.
TEST_F(WebPageTest, OnboardingStartsTheLegalRequestAndFinishesOnlyWhenAccepted) {
    // Without this the default answer says that onboarding is done, and the welcome stays hidden.
    host_->answers["native_onboarding_complete"] = false;
    host_->answers["legal_onboarding"] = false;
    openPage();
    EXPECT_FALSE(hidden("welcome"));
    click("#welcome-start");
    // A false answer is not an error but a refusal to go on: nothing is recorded and the welcome
    // stays for another try.
    EXPECT_TRUE(host_->argumentsOf("complete_native_onboarding").empty());
    EXPECT_FALSE(hidden("welcome"));
    // The host reads its table at each command, so the change takes effect with the next click.
    host_->answers["legal_onboarding"] = true;
    click("#welcome-start");
    // The page records the finished onboarding (once per load; the test loads it twice).
    EXPECT_GE(host_->argumentsOf("complete_native_onboarding").size(), 1u);
    EXPECT_TRUE(hidden("welcome"));
}

// Each action shows the application's rejection where the user looks, as the application gave it.
TEST_F(WebPageTest, ARejectedCommandShowsTheApplicationsText) {
    // No failure is scripted yet, so the page starts normally and each refusal below comes from
    // the case's own action.
    openPage();
    click(".tab[data-tab=\"settings\"]");
    // "key" is the entry in the failures table and "action" the script that sets the command off.
    // "notice" is the element that must show the refusal, and "after" stays empty where the page
    // adds nothing of its own.
    struct Case {
        const char* key;
        const char* action; // script run in the page
        const char* notice;
        const char* after = ""; // what the page adds to the application's text
    };
    const std::vector<Case> cases = {
        {"export_history", "document.getElementById('export-history').click()", "export-notice"},
        // A refused setting answers beside its own control, and says it stayed as it was.
        {"native_request PUT /settings",
         "const c = document.getElementById('setting-autoPaste'); c.checked = !c.checked; "
         "c.dispatchEvent(new Event('change'))",
         "notice-autoPaste", "\nThis setting was not changed."},
        // A refused shortcut says which one stays in force.
        {"set_shortcut", "document.getElementById('shortcut-save').click()", "shortcut-notice",
         "\nThe dictation shortcut is still Ctrl+Alt+Space."},
        {"native_request POST /models/download",
         "document.querySelector('#speech-models button.primary').click()", "speech-models-notice"},
        {"write_diagnostics", "document.getElementById('write-diagnostics').click()", "diagnostics-notice"},
        {"legal_library", "document.getElementById('legal-library').click()", "legal-notice"},
        {"toggle_listening", "document.getElementById('toggle-listening').click()", "dictation-error"},
    };
    // Failures stay scripted from one case to the next, which does no harm because each case uses
    // another key and looks at its own notice.
    for (const Case& c : cases) {
        // The sentence contains the key, so a text left over from another case cannot pass. The
        // "<in>" would vanish from textContent if the page treated the message as markup.
        const std::string sentence = std::string("Quendle does not support ") + c.key + " <in> this build.";
        host_->failures[c.key] = sentence;
        // The action has no value of its own; the added return hands back an explicit null.
        page(std::string(c.action) + "; return null;");
        settle();
        EXPECT_EQ(text(c.notice), sentence + c.after) << c.key;
    }
    // The action switched the box from true to false before the save was refused. Finding it
    // ticked shows that the page went back to the stored value.
    EXPECT_EQ(page("return document.getElementById('setting-autoPaste').checked;"), true)
        << "the refused box shows the saved value again";
    EXPECT_EQ(pageErrors(), json::array());
}

// Goes through the life of the list in one session: show, edit, refused deletion, search, reload,
// export and clearing. The refused deletion leaves the first entry in the answers, and the reload
// further down replaces the answer as a whole.
TEST_F(WebPageTest, HistoryShowsEntriesAsTextAndEditsDeletesAndExportsThroughTheApplication) {
    // This path must come back twice: in the "Saved to" line and as the argument when the file is
    // to be revealed.
    host_->answers["export_history"] = "/home/user/Downloads/vell-history-2026-12-14T06-00-00Z.csv";
    openPage();
    click(".tab[data-tab=\"history\"]");
    // Checks order and text together: entries appear as the answer lists them, and the first keeps
    // its markup as text. The braces make a JSON array of two strings.
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#history-list .transcript')).map(n => "
                   "n.textContent);"),
              (json{kHostileText, "Second entry"}));
    EXPECT_EQ(page("return document.querySelectorAll('#history-list img, #history-list b, #history-list "
                   "script').length;"),
              0);
    // The range counts the entries shown, and the total comes from the answer's own "total" field.
    EXPECT_EQ(text("history-total"), "Showing 1–2 of 2.");

    // The first button among the entry's actions opens its editor. The selector goes by data-id,
    // so the other entry stays untouched.
    click(std::string("#history-list li[data-id=\"") + kSecondID + "\"] .actions button");
    // Sets the field directly and sends no input event, so saving must read the field at the
    // moment of the click.
    page(std::string("document.querySelector('#history-list li[data-id=\"") + kSecondID +
         "\"] textarea').value = 'Edited <text>'; return null;");
    click(std::string("#history-list li[data-id=\"") + kSecondID + "\"] .editor button.primary");
    // The body holds the transcript and nothing else: an edit must not send the entry's other
    // fields back.
    EXPECT_EQ(host_->argumentsOf(std::string("native_request PUT /history/") + kSecondID),
              (std::vector<json>{{{"path", std::string("/history/") + kSecondID},
                                  {"method", "PUT"},
                                  {"body", {{"transcript", "Edited <text>"}}}}}));

    const std::string deleteKey = std::string("native_request DELETE /history/") + kFirstID;
    host_->failures[deleteKey] = "The history could not be changed.";
    // The entry's deletion goes out with this one click. Clearing the whole history, further down,
    // takes a second one.
    click(std::string("#history-list li[data-id=\"") + kFirstID + "\"] button.danger");
    EXPECT_EQ(host_->argumentsOf(deleteKey).size(), 1u);
    // Looked for inside the list, because the refusal belongs beside the entry that could not be
    // deleted.
    EXPECT_NE(text("history-list").find("The history could not be changed."), std::string::npos);

    // A search goes out as the list's query.
    page("const s = document.getElementById('history-search'); s.value = 'café & co'; "
         "s.dispatchEvent(new Event('input')); return null;");
    // Waits and does not look once, since the request need not follow the typing at once.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // The key leaves the query out, so the recorded path is searched instead. In it "é" is
            // the two bytes %C3%A9, the space %20 and the "&" %26; an unescaped "&" would end the
            // search text early and start another parameter.
            for (const json& arguments : host_->argumentsOf("native_request GET /history"))
                if (arguments["path"] == "/history?q=caf%C3%A9%20%26%20co&limit=50&offset=0") return true;
            return false;
        },
        std::chrono::seconds(10)));

    // "history-changed" reloads the list and the statistics.
    const std::size_t lists = host_->argumentsOf("native_request GET /history").size();
    emit("history-changed", {{"revision", 3}});
    ASSERT_TRUE(pumpUntil([&] { return host_->argumentsOf("native_request GET /history").size() > lists; },
                          std::chrono::seconds(10)));

    // A transcript whose entry a full disk kept back changes no history file, yet reloads the
    // list, where the entry is marked; an entry that was saved has no mark.
    json unsaved = historyItem(kThirdID, "Kept back <entry>");
    // This field alone marks an entry as not yet saved. The second entry lacks it and must stay
    // without a mark.
    unsaved["unsaved"] = true;
    // Replaced before the event is sent, so that the reload the event causes already finds the new
    // list.
    host_->answers["native_request GET /history"] = {
        {"items", json::array({unsaved, historyItem(kSecondID, "Second entry")})}, {"total", 2}};
    // "history-changed" is deliberately not sent: the transcript event has to bring about the
    // reload by itself.
    emit("transcript", {{"formatted_text", "Kept back <entry>"},
                        {"history_id", nullptr},
                        {"history_warning", kUnsavedWarning}});
    const std::string keptMark = std::string("#history-list li[data-id=\"") + kThirdID + "\"] .unsaved";
    // The mark can appear only after the request, its answer and the redraw, so the wait is for
    // the element and not for the request.
    ASSERT_TRUE(pumpUntil(
        [&] { return page("return !!document.querySelector(" + json(keptMark).dump() + ");") == true; },
        std::chrono::seconds(10)));
    EXPECT_EQ(page("return document.querySelector(" + json(keptMark).dump() + ").textContent;"),
              "Not saved to History yet. Quendle will try again with your next dictation and when it quits.");
    // One mark for two entries: the saved one has none.
    EXPECT_EQ(page("return document.querySelectorAll('#history-list .unsaved').length;"), 1);

    // No change event is sent, so the export must take the format from the field when the button
    // is clicked.
    page("document.getElementById('export-format').value = 'csv'; return null;");
    click("#export-history");
    EXPECT_EQ(host_->argumentsOf("export_history"), (std::vector<json>{{{"fmt", "csv"}}}));
    EXPECT_EQ(text("export-result"), "Saved to /home/user/Downloads/vell-history-2026-12-14T06-00-00Z.csv");
    click("#export-reveal");
    // The page hands back the very path the application gave, not one it put together from the
    // text shown.
    EXPECT_EQ(host_->argumentsOf("reveal_in_finder"),
              (std::vector<json>{{{"path", "/home/user/Downloads/vell-history-2026-12-14T06-00-00Z.csv"}}}));

    click("#history-clear");
    // The first click only leads to the confirmation. Key matching is exact, so the refused
    // deletion of a single entry does not count here.
    EXPECT_TRUE(host_->argumentsOf("native_request DELETE /history").empty());
    click("#history-clear-confirm");
    EXPECT_EQ(host_->argumentsOf("native_request DELETE /history").size(), 1u);
    EXPECT_EQ(pageErrors(), json::array());
}

// Shortcuts are stored in the application's words; the page names keys as this desktop does and
// offers only shortcuts the application accepts.
TEST_F(WebPageTest, ShortcutsShowThisDesktopsKeyNamesAndAreChosenFromTheAcceptedOnes) {
    // The settings are changed as a whole and put in for both reading and saving. Otherwise the
    // answer to a save would carry the default shortcuts and not the ones under test.
    json settings = settingsFixture();
    settings["shortcut"] = "Option+Space";
    settings["cancelShortcut"] = "Option+X";
    host_->answers["native_request GET /settings"] = settings;
    host_->answers["native_request PUT /settings"] = settings;
    // Kept in line with the settings, because the line on the dictation tab is drawn from this
    // command.
    host_->answers["active_shortcut"] = "Option+Space";
    openPage();
    // The stored word "Option" is shown as "Alt"; the page translates for display and keeps the
    // stored form for what it sends.
    EXPECT_EQ(text("shortcut-line"), "Shortcut: Alt+Space");
    click(".tab[data-tab=\"settings\"]");
    // Gives the ticked modifiers in stored words and then the chosen key, for example [["Option"],
    // "Space"]. Both pickers have the same structure, so one reader serves them.
    const auto picked = [&](const std::string& id) {
        return page("const p = document.getElementById(" + json(id).dump() +
                    ");"
                    "return [Array.from(p.querySelectorAll('input:checked')).map(b => b.dataset.modifier),"
                    " p.querySelector('select').value];");
    };
    EXPECT_EQ(picked("shortcut-picker"), json::parse(R"([["Option"], "Space"])"));
    EXPECT_EQ(picked("setting-cancelShortcut"), json::parse(R"([["Option"], "X"])"));
    // What a person reads there names no key of another platform.
    EXPECT_EQ(
        page("return /Option|Command|Control\\+/.test(document.getElementById('tab-settings').innerText);"),
        false)
        << page("return document.getElementById('tab-settings').innerText;");
    // The labels use this desktop's words, while the data-modifier attributes read above keep the
    // stored ones.
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#shortcut-picker label')).map(l => "
                   "l.textContent.trim());"),
              json::parse(R"(["Ctrl", "Alt", "Shift", "Super"])"));

    // Ctrl is added and K chosen: the stored form is set, and the page says which it set.
    page("const p = document.getElementById('shortcut-picker');"
         "const ctrl = p.querySelector('input[data-modifier=Control]'); ctrl.checked = true;"
         "ctrl.dispatchEvent(new Event('change', {bubbles: true}));"
         "p.querySelector('select').value = 'K'; return null;");
    click("#shortcut-save");
    // Option was ticked first and Control added later, yet the result is "Control+Option+K": the
    // order does not follow the ticking.
    EXPECT_EQ(host_->argumentsOf("set_shortcut"), (std::vector<json>{{{"shortcut", "Control+Option+K"}}}));
    EXPECT_EQ(text("shortcut-notice"), "Shortcut set to Ctrl+Alt+K.");

    // A key without a modifier is no shortcut: the page says what to do and asks nothing.
    page("for (const b of document.querySelectorAll('#shortcut-picker input')) b.checked = false; return "
         "null;");
    click("#shortcut-save");
    // Still the one call from before, so the incomplete shortcut was stopped in the page and not
    // sent to be refused.
    EXPECT_EQ(host_->argumentsOf("set_shortcut").size(), 1u);
    EXPECT_EQ(text("shortcut-notice"), "Tick at least one of Ctrl, Alt, Shift and Super to go with the key.");

    // The cancel shortcut may be Esc alone, which takes no modifier.
    page("const s = document.querySelector('#setting-cancelShortcut select'); s.value = 'Escape';"
         "s.dispatchEvent(new Event('change', {bubbles: true})); return null;");
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#setting-cancelShortcut input')).every(b => "
                   "b.disabled && !b.checked);"),
              true);
    // The save button has no id of its own and is found as the element right after the picker.
    click("#setting-cancelShortcut + button");
    // The body names just the changed setting, so a save cannot overwrite others with values the
    // page read earlier.
    EXPECT_EQ(host_->argumentsOf("native_request PUT /settings").back()["body"],
              (json{{"cancelShortcut", "Escape"}}));
    EXPECT_EQ(pageErrors(), json::array());
}

// Pasting and the cancel shortcut are no rights to grant on this desktop: the page offers no
// control that would do nothing, and the sound settings only when a program for them is there.
TEST_F(WebPageTest, PermissionsOfferOnlyControlsThatDoSomethingHere) {
    // Scripted before the page opens, so the button is judged in the state without a settings
    // program first.
    host_->answers["microphone_settings_available"] = false;
    openPage();
    click(".tab[data-tab=\"system\"]");
    // innerText leaves out what is not displayed, unlike text(). A control that exists but is
    // hidden would therefore not fail the search below.
    const std::string shown = page("return document.getElementById('tab-system').innerText;");
    for (const char* gone :
         {"Accessibility settings", "Input monitoring", "Allow pasting", "Allow the cancel shortcut"})
        EXPECT_EQ(shown.find(gone), std::string::npos) << gone;
    // The button exists on the page but is hidden by the answer above, so it can return when the
    // answer changes.
    EXPECT_TRUE(hidden("open-microphone-settings"));
    EXPECT_NE(
        text("permissions").find("Cancel shortcutNot available: the cancel shortcut needs an X11 session."),
        std::string::npos)
        << text("permissions");
    // Follows from "canAutoPaste" being true in the default answers.
    EXPECT_NE(text("permissions").find("Paste into applicationsAvailable"), std::string::npos);

    // The page is not told of the change. Leaving the tab and coming back makes it ask again,
    // which is what the two clicks are for.
    host_->answers["microphone_settings_available"] = true;
    click(".tab[data-tab=\"dictation\"]");
    click(".tab[data-tab=\"system\"]");
    EXPECT_FALSE(hidden("open-microphone-settings"));
    click("#open-microphone-settings");
    EXPECT_EQ(host_->argumentsOf("open_microphone_settings").size(), 1u);
    EXPECT_EQ(pageErrors(), json::array());
}

// Each changed field has a plain wording to reach: an empty microphone status reads "Not
// recording" and the memory pressure "warning" reads "High".
TEST_F(WebPageTest, ModelsAndHealthSpeakPlainlyAndTheVersionIsShownOnce) {
    // Works on a copy and puts it back whole, so the fields not named here keep their default
    // values.
    json health = host_->answers["native_request GET /health"];
    // The percentage in the same answer stays at 100. While the state is idle no download figure
    // may be shown, which the check for "model download" below relies on.
    health["model_state"] = "idle";
    health["microphone_status"] = "";
    health["memory_pressure"] = "warning";
    host_->answers["native_request GET /health"] = health;
    // Differs from the "0.1.0" in the health answer, so the text shows which of the two the page
    // uses.
    host_->answers["update_status"]["current"] = "1.0.0";
    openPage();
    click(".tab[data-tab=\"models\"]");
    // The chosen model is not downloaded, so it is not "In use".
    EXPECT_EQ(
        page(
            "return Array.from(document.querySelectorAll('#speech-models .badge')).map(b => b.textContent);"),
        json::parse(R"(["Chosen, not downloaded yet"])"));
    // A failed download reads as a failure, whichever the model.
    EXPECT_EQ(
        page("return Array.from(document.querySelectorAll('#speech-models .notice')).map(n => n.className);"),
        json::parse(R"(["notice error"])"));

    click(".tab[data-tab=\"system\"]");
    const std::string facts = text("health");
    // Label and value are joined without a space, so each string ties a value to its own line;
    // "High" found elsewhere would not do.
    for (const char* fact :
         {"Speech modelNot downloaded", "Speech model in memoryNot loaded",
          "Writing modelWriting cleanup is off", "MicrophoneNot recording", "Memory pressureHigh"})
        EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in " << facts;
    EXPECT_EQ(facts.find("Version"), std::string::npos) << facts;
    EXPECT_EQ(facts.find("model download"), std::string::npos)
        << "no percentage while nothing downloads: " << facts;
    // Counts the word in either case over the whole visible tab, so a second line with the version
    // fails even if it is worded differently.
    EXPECT_EQ(
        page("return (document.getElementById('tab-system').innerText.match(/version/gi) || []).length;"), 1);
    EXPECT_NE(text("updates").find("Installed version1.0.0"), std::string::npos);
    EXPECT_EQ(pageErrors(), json::array());
}

// In a Wayland session the keys are the desktop's: the texts say so, give the command by the path
// of the running executable, and health names the session and what serves it.
class WaylandSessionPage : public WebPageTest {
  protected:
    // Takes the place of openPage in these tests, because all three answers are read while the
    // page starts. Other answers must be changed before this call. A null activeShortcut stands
    // for an application that has no keys of its own to name.
    void openWith(const json& session, const json& facilities, const json& activeShortcut) {
        // The session and its facilities are added to the default health answer, so the rest of
        // the health section is drawn as in the other tests.
        json health = host_->answers["native_request GET /health"];
        health["desktop_session"] = session;
        health["desktop_facilities"] = facilities;
        host_->answers["native_request GET /health"] = health;
        host_->answers["active_shortcut"] = activeShortcut;
        openPage();
    }
};

TEST_F(WaylandSessionPage, WhereTheDesktopRunsTheCommandItsKeysAreDescribedAndTheCommandHasItsFullPath) {
    // Shortcuts are served by "second-start" here: the desktop runs the application's command, and
    // the page must describe that command instead of naming keys.
    openWith({{"clipboard", "wlr-data-control"},
              {"paste_keystroke", "virtual-keyboard"},
              {"frontmost_app", "wlr-foreign-toplevel"}},
             {{"shortcuts", "second-start"},
              {"paste_keystroke", "virtual-keyboard"},
              {"session", "wayland"},
              {"command", "/home/ada/My Apps/Quendle/bin/VellNative"},
              {"shortcuts_reason",
               "the portal's global shortcuts go to kde.portal, a backend not meant for GNOME"}},
             nullptr);
    EXPECT_EQ(text("shortcut-line"),
              "Shortcut: the keys bound to Quendle’s command in the desktop’s keyboard "
              "settings (Settings, Shortcut, says how).");
    // The path contains a space, so it is put in single quotes and can be pasted as one word. A
    // path without spaces is shown bare, as the next test expects.
    EXPECT_EQ(text("toggle-command"), "'/home/ada/My Apps/Quendle/bin/VellNative' --toggle-dictation");
    EXPECT_EQ(text("cancel-command"), "'/home/ada/My Apps/Quendle/bin/VellNative' --cancel-dictation");
    // The command already has its full path, so no hint on finding its folder is needed.
    EXPECT_EQ(text("command-folder-hint"), "");
    click(".tab[data-tab=\"system\"]");
    EXPECT_NE(text("permissions")
                  .find("Cancel shortcutThrough the desktop: bind a key to Quendle’s cancel command"),
              std::string::npos)
        << text("permissions");
    // Each facility is given by an internal word and must appear in plain ones: "wlr-data-control"
    // becomes "Wayland data control". The reason for the way shortcuts are served follows in
    // brackets.
    const std::string facts = text("health");
    for (const char* fact :
         {"Desktop sessionWayland",
          "ShortcutsThe desktop’s keyboard settings run Quendle’s command (the portal's global shortcuts go "
          "to kde.portal, a backend not meant for GNOME)",
          "ClipboardWayland data control", "Paste key pressWayland virtual keyboard",
          "Frontmost applicationWayland toplevel list"})
        EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in " << facts;
    EXPECT_EQ(pageErrors(), json::array());
}

TEST_F(WaylandSessionPage, WhereAPortalBindsTheKeysThePageSaysTheDesktopHoldsThem) {
    // The desktop's remote control was refused: the page says so and asks again only when told to.
    host_->answers["auto_paste_permission_status"] = {{"accessibility", false}, {"canAutoPaste", false}};
    // Here the desktop holds the keys through its portal and the application knows them, so the
    // shortcut line names keys again.
    openWith({{"clipboard", "x11-selection"},
              {"paste_keystroke", "remote-desktop-portal"},
              {"frontmost_app", "x11-ewmh"}},
             {{"shortcuts", "global-shortcuts-portal"},
              {"paste_keystroke", "remote-desktop-portal"},
              {"session", "wayland"},
              {"command", "/opt/Quendle/bin/VellNative"}},
             "Control+Option+Space");
    // The stored form "Control+Option+Space" is translated as elsewhere, and the rest says where
    // the keys can be changed, since the application does not hold them.
    EXPECT_EQ(text("shortcut-line"), "Shortcut: Ctrl+Alt+Space, as the desktop binds it (its shortcut settings "
                                     "can change it; on KDE Plasma, System Settings, Shortcuts, Quendle).");
    // Where the desktop binds the keys, the note on binding the command is not for this desktop.
    EXPECT_EQ(page("return document.getElementById('command-note').hidden;"), true);
    // The notes for the two ways of binding exclude each other: one is hidden and the other shown.
    EXPECT_EQ(page("return document.getElementById('portal-shortcut-note').hidden;"), false);
    // The transcript itself arrives normally; only "delivery_reason" says that the paste could not
    // be made.
    emit("transcript", {{"text", "Hello"}, {"auto_paste", false}, {"delivery_reason", "accessibilityUnavailable"}});
    EXPECT_NE(text("transcript-detail").find("Not pasted: the desktop’s remote control was refused or ended."),
              std::string::npos)
        << text("transcript-detail");
    // Checked after a failed paste, the moment when asking unprompted would be most likely. The
    // request must wait for the button below.
    EXPECT_TRUE(host_->argumentsOf("request_auto_paste_permission").empty());
    EXPECT_EQ(text("toggle-command"), "/opt/Quendle/bin/VellNative --toggle-dictation");
    click(".tab[data-tab=\"system\"]");
    EXPECT_NE(
        text("permissions").find("Cancel shortcutAvailable: the desktop’s shortcut settings hold its keys."),
        std::string::npos)
        << text("permissions");
    EXPECT_NE(text("permissions").find("Paste into applicationsNot allowed: the desktop’s remote control was refused"),
              std::string::npos)
        << text("permissions");
    // A fatal check, because click() works on hidden buttons too and would otherwise make the next
    // expectation pass for a button nobody can see.
    ASSERT_FALSE(hidden("ask-remote-control"));
    click("#ask-remote-control");
    // One click, one request. Together with the empty list above this shows that the click is the
    // only cause.
    EXPECT_EQ(host_->argumentsOf("request_auto_paste_permission").size(), 1u);
    const std::string facts = text("health");
    for (const char* fact :
         {"Desktop sessionWayland", "ShortcutsThe desktop’s global shortcuts",
          "Paste key pressThe desktop’s remote desktop portal", "Frontmost applicationX11 active window"})
        EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in " << facts;
    EXPECT_EQ(pageErrors(), json::array());
}

// The desktop bound the shortcut with no key (KRunner holds Alt+Space on Plasma): the page and
// Health say so and how to give it one; given one in the desktop's settings, the page names the
// desktop's keys.
TEST_F(WaylandSessionPage, AShortcutTheDesktopGaveNoKeyIsSaidUntilTheDesktopGivesOne) {
    // One text in three places: the answer about the desktop's shortcut, the health facilities and
    // the expectations. The page must pass it on unchanged.
    const std::string unbound = "The desktop bound Quendle’s dictation shortcut without a key, so no key starts a "
                                "dictation: Alt+Space is most likely another shortcut’s (on KDE Plasma, KRunner’s).";
    // Null keys with a reason describe a shortcut that is bound but has no key. The second half of
    // the test swaps the two.
    host_->answers["desktop_shortcut"] = {{"keys", nullptr}, {"unbound", unbound}};
    openWith({{"clipboard", "wlr-data-control"}, {"paste_keystroke", "remote-desktop-portal"}, {"frontmost_app", "x11-ewmh"}},
             {{"shortcuts", "global-shortcuts-portal"},
              {"paste_keystroke", "remote-desktop-portal"},
              {"session", "wayland"},
              {"command", "/opt/Quendle/bin/VellNative"},
              {"shortcuts_unbound", unbound}},
             nullptr);
    // The reason takes the place of the whole line, without the usual "Shortcut:" in front.
    EXPECT_EQ(text("shortcut-line"), unbound);
    // Health's Shortcuts line says it too.
    click(".tab[data-tab=\"system\"]");
    EXPECT_NE(text("health").find("ShortcutsThe desktop’s global shortcuts. " + unbound), std::string::npos)
        << text("health");
    // Both answers are changed before the event, because the event carries no data and the page
    // has to ask again.
    host_->answers["active_shortcut"] = "Option+Space";
    host_->answers["desktop_shortcut"] = {{"keys", "Meta+Ctrl+D"}, {"unbound", nullptr}};
    // Sent with the system tab open; the line on the dictation tab must be renewed all the same.
    emit("shortcut-changed", nullptr);
    // The desktop's own "Meta+Ctrl+D" wins over the application's "Option+Space", which would have
    // read "Alt+Space".
    EXPECT_EQ(text("shortcut-line"), "Shortcut: Meta+Ctrl+D, as the desktop binds it (its shortcut settings can "
                                     "change it; on KDE Plasma, System Settings, Shortcuts, Quendle).");
    EXPECT_EQ(pageErrors(), json::array());
}

TEST_F(WebPageTest, TheDictationTabSaysWhatIsMissingShowsTheLastDictationAndTrustsRecordedTerms) {
    // Settings were reset, but the terms were accepted before.
    host_->answers["native_onboarding_complete"] = false;
    // Terms accepted earlier are enough to pass the welcome without a click, although the
    // onboarding itself reads as unfinished.
    host_->answers["legal_status"] = true;
    openPage();
    // The default answers have no downloaded model, so the status names the missing step and does
    // not offer to listen.
    EXPECT_EQ(text("dictation-status"), "Download a speech model to start");
    // The last dictation is the first entry of the history answer, whose text carries markup and
    // must stay text here too.
    EXPECT_EQ(text("transcript"), kHostileText);
    // rfind with position 0 can match only at the start, so this checks the beginning and leaves
    // the rest of the line open.
    EXPECT_EQ(text("transcript-detail").rfind("From your history: ", 0), 0u) << text("transcript-detail");
    EXPECT_EQ(page("return window.__pwned === undefined;"), true);
    EXPECT_TRUE(hidden("welcome"));
    // The page records the finished onboarding (once per load; the test loads it twice).
    EXPECT_GE(host_->argumentsOf("complete_native_onboarding").size(), 1u);

    // With the model there the page is ready; a refused start shows on the dictation tab.
    host_->answers["live_dictation_status"]["downloaded"] = true;
    // No event reports the new model here. Going to another tab and back makes the page read the
    // dictation status again.
    click(".tab[data-tab=\"history\"]");
    click(".tab[data-tab=\"dictation\"]");
    EXPECT_EQ(text("dictation-status"), "Ready to listen");
    // The error is sent with another tab open, so the next check shows that the page itself
    // switches to the dictation tab.
    click(".tab[data-tab=\"settings\"]");
    emit("recording-error", "Download Best Quality before you start dictating.");
    EXPECT_FALSE(hidden("tab-dictation"));
    EXPECT_EQ(text("dictation-error"), "Download Best Quality before you start dictating.");
    EXPECT_EQ(pageErrors(), json::array());
}

// Thirteen documents sit in one column, and the dialog keeps its height from one to the next.
// The legal library: thirteen documents, short and long by turns.
json libraryFlow() {
    // Built on the ordinary flow for its identifier and texts; only the documents are replaced.
    json flow = legalFlow("library", false, false);
    json documents = json::array();
    for (int i = 0; i < 13; ++i) {
        std::string body;
        // Even numbers get 3 lines and odd ones 300, so neighbours in the list always differ in
        // length.
        for (int line = 0; line < (i % 2 == 0 ? 3 : 300); ++line)
            body += "Line " + std::to_string(line) + "\n";
        // Keys run from "0" to "12" and differ, as the page names documents by them. There is no
        // link and no effective date, so the page must manage without both.
        documents.push_back({{"key", std::to_string(i)},
                             {"id", "doc-" + std::to_string(i)},
                             {"title", "Third-party notice " + std::to_string(i)},
                             {"label", "Third-party notice " + std::to_string(i)},
                             {"version", "1"},
                             {"sha256", "aa"},
                             {"text", body}});
    }
    flow["documents"] = documents;
    return flow;
}

// The dialog would jump under the pointer if its height followed the text. The height with the
// short first document is the measure for the others.
TEST_F(WebPageTest, TheLegalLibraryListsManyDocumentsInOneColumnAtOneHeight) {
    openPage();
    emit("legal-flow", libraryFlow());
    // Gives the dialog's height and the number of different left edges among the document buttons.
    // One left edge means one column.
    const auto measure = [&] {
        return page("const d = document.querySelector('#legal-flow .dialog');"
                    "const tabs = Array.from(document.querySelectorAll('#legal-documents li'));"
                    "return [d.offsetHeight, new Set(tabs.map(t => t.offsetLeft)).size];");
    };
    const json first = measure();
    EXPECT_EQ(first[1], 1) << "every document's button in one column";
    // nth-child counts from 1, so these are documents 1, 6 and 11: long, short and long. With the
    // short document 0 as the first measure, changes in both directions are covered.
    for (int i : {2, 7, 12}) {
        click("#legal-documents li:nth-child(" + std::to_string(i) + ") button");
        // The pair is compared as a whole, so the single column must hold as well as the height.
        EXPECT_EQ(measure(), first) << "document " << i;
    }
    EXPECT_EQ(pageErrors(), json::array());
}

// Defines reachProblems(nodes): for each control shown, what keeps the user from it once it is
// scrolled into view (every scroll container between it and the page scrolls): outside the
// window, cut off by a box that hides its overflow, or under another element (the sticky bar).
constexpr const char* kReachability = R"JS(
window.describeNode = (n) => n.id ? "#" + n.id
  : n.tagName.toLowerCase() + (n.className ? "." + String(n.className).trim().split(/\s+/).join(".") : "") +
    (n.textContent.trim() ? " \"" + n.textContent.trim().slice(0, 30) + "\"" : "");
window.reachProblems = (nodes) => {
  const problems = [];
  const width = document.documentElement.clientWidth, height = document.documentElement.clientHeight;
  for (const n of nodes) {
    if (n.getClientRects().length === 0 || getComputedStyle(n).visibility === "hidden") continue;
    n.scrollIntoView({ block: "center", inline: "center" });
    const r = n.getBoundingClientRect();
    const where = `[${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}]`;
    let problem = null;
    if (r.width < 1 || r.height < 1) problem = "has no size";
    else if (r.left < -0.5 || r.top < -0.5 || r.right > width + 0.5 || r.bottom > height + 0.5)
      problem = `lies outside the ${width}x${height} window`;
    for (let a = n.parentElement; !problem && a && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const box = a.getBoundingClientRect();
      const left = box.left + a.clientLeft, top = box.top + a.clientTop;
      if (r.left < left - 0.5 || r.top < top - 0.5 || r.right > left + a.clientWidth + 0.5 ||
          r.bottom > top + a.clientHeight + 0.5)
        problem = "is cut off by " + describeNode(a);
    }
    if (!problem) {
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || (hit !== n && !n.contains(hit))) problem = "is under " + (hit ? describeNode(hit) : "nothing");
    }
    if (problem) problems.push(describeNode(n) + " " + where + " " + problem);
  }
  return problems;
};
)JS";

// A tiling desktop gives the window half the screen whatever its minimum, and a laptop's screen
// less its panel and title bar is lower than the window's usual size: at those sizes every tab,
// every section's controls and the terms' "Agree & Continue" can still be scrolled into view and
// clicked, the terms' text keeps room to be read, and nothing is wider than the window.
TEST_F(WebPageTest, AtTheSizeATilingDesktopOrASmallScreenGivesEveryControlAndTheTermsCanBeReached) {
    host_->answers["native_onboarding_complete"] = false; // the welcome's button too
    openPage();
    // Defines the helper in the open page once. Resizing does not reload the document, so it stays
    // available for every size below.
    page(std::string(kReachability) + "return null;");
    // The name appears in the trace of a failure and in the file name of each snapshot.
    struct WindowSize {
        const char* name;
        int width;
        int height;
    };
    // The first width is half of 1280. The last size is small in both directions, where controls
    // are most likely to be cut off or covered.
    const WindowSize sizes[] = {{"tiled-half-of-1280x720", 640, 700},
                                {"1280x720-less-panel-and-title-bar", 1280, 651},
                                {"smallest-window", 400, 320}};
    const json termsFlow = legalFlow("onboarding", true, true);
    // The comment above speaks of this button by its label, so the test makes sure that the flow
    // really carries it.
    ASSERT_EQ(termsFlow["action"], "Agree & Continue");
    for (const WindowSize& size : sizes) {
        // Adds the size to every failure message in this round; the tab or the flow is added
        // further in.
        SCOPED_TRACE(size.name);
        // The request takes effect later, through the main loop, so the page cannot be measured
        // right after it.
        gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
        // Waits until the page itself reports exactly the size asked for. A window that refuses to
        // shrink that far ends the test here and is not measured at a wrong size.
        ASSERT_TRUE(pumpUntil([&] {
            return page("return [innerWidth, innerHeight];") == json{size.width, size.height};
        })) << page("return [innerWidth, innerHeight];");
        // Returns the names of whatever is too wide and not a yes or no, so a failure says where
        // to look. Cards and dialogs may exceed their box by one pixel for rounding. The single
        // elements past the right edge are listed only if the page as a whole can scroll sideways.
        const auto noSideways = [&] {
            return page("const wider = Array.from(document.querySelectorAll('.card, .dialog'))"
                        "  .filter(n => n.getClientRects().length && n.scrollWidth > n.clientWidth + 1)"
                        "  .map(describeNode);"
                        "const width = document.documentElement.clientWidth;"
                        "if (document.documentElement.scrollWidth > width)"
                        "  wider.push('the page, past its right edge: ' + Array.from(document.body.querySelectorAll('*'))"
                        "    .filter(n => n.getBoundingClientRect().right > width + 0.5).map(describeNode).join(', '));"
                        "return wider;");
        };
        for (const char* tab : {"dictation", "models", "settings", "history", "system"}) {
            SCOPED_TRACE(tab);
            // Opening the tab first matters, because the reachability check skips controls that
            // are not displayed.
            click(std::string(".tab[data-tab=\"") + tab + "\"]");
            // Each control is scrolled to the middle and must be the element hit at its own
            // centre, with half a pixel allowed at the edges. Controls of closed tabs have no
            // boxes and are passed over. An empty list means that nothing is out of reach.
            EXPECT_EQ(page("return reachProblems(document.querySelectorAll("
                           "'.tab, #welcome button, main :is(button, input, select, textarea)'));"),
                      json::array());
            EXPECT_EQ(noSideways(), json::array());
            // The check above leaves the page scrolled to its last control; the snapshot is to
            // show the tab from the top.
            page("scrollTo(0, 0); return null;");
            test::savePageSnapshot(view_->widget(), std::string(size.name) + "-" + tab);
        }

        // The terms are the flow with boxes and a long first document, the library the one with
        // many buttons. They strain the dialog in different ways.
        for (const auto& [name, flow] : {std::pair{"terms", termsFlow}, {"library", libraryFlow()}}) {
            SCOPED_TRACE(name);
            emit("legal-flow", flow);
            // The text box is included with the controls, because it has to be reached to be
            // scrolled to its end.
            EXPECT_EQ(page("return reachProblems(document.querySelectorAll("
                           "'#legal-flow :is(button, input, #legal-text)'));"),
                      json::array());
            EXPECT_EQ(noSideways(), json::array());
            // 100 pixels of height is the least that counts as readable here. On the smallest
            // window, 320 high, the rest of the dialog has to give way to it.
            EXPECT_GE(page("return document.getElementById('legal-text').clientHeight;").get<int>(), 100)
                << "the text has no room to be read";
            // The check scrolled boxes inside the dialog as well, so every element in it is set
            // back to the top, not just the dialog.
            page("for (const n of document.querySelectorAll('#legal-flow, #legal-flow *')) n.scrollTop = 0;"
                 "return null;");
            test::savePageSnapshot(view_->widget(), std::string(size.name) + "-" + name,
                                   WEBKIT_SNAPSHOT_REGION_VISIBLE);
            // The flow is closed before the next round, as the open dialog would lie over the tabs
            // and each of them would be reported as covered.
            emit("legal-flow", nullptr);
        }
    }
    EXPECT_EQ(pageErrors(), json::array());
}

// The page may only use the application's names: a misspelt one would be rejected at run time.
TEST(WebPageScript, EveryCommandRouteAndEventThePageNamesIsTheApplications) {
    // Reads the script as plain text from the source folder and searches it; no page is opened, so
    // names in rarely used branches are checked too.
    const std::string script = test::readFile(std::filesystem::path(VELL_WEB_SOURCE_DIR) / "app.js");
    // An empty text would give no uses at all, so the test stops here with a clear cause.
    ASSERT_FALSE(script.empty());
    // What the application accepts, kept by hand. The check goes one way: the page need not use
    // every name here, but a name it does use must be in the list.
    const std::set<std::string> commands = {"legal_flow_status",
                                            "legal_review",
                                            "legal_complete",
                                            "legal_cancel",
                                            "legal_save",
                                            "legal_status",
                                            "legal_onboarding",
                                            "legal_library",
                                            "native_onboarding_complete",
                                            "complete_native_onboarding",
                                            "native_request",
                                            "cancel_recording",
                                            "toggle_listening",
                                            "preview_recording_sound",
                                            "live_dictation_status",
                                            "download_live_dictation",
                                            "cancel_live_dictation_download",
                                            "remove_live_dictation",
                                            "active_shortcut",
                                            "shortcut_recovery_message",
                                            "desktop_shortcut",
                                            "set_shortcut",
                                            "user_display_name",
                                            "accessibility_ok",
                                            "auto_paste_permission_status",
                                            "open_accessibility_settings",
                                            "cancel_shortcut_permission_status",
                                            "request_cancel_shortcut_permission",
                                            "open_input_monitoring_settings",
                                            "request_auto_paste_permission",
                                            "microphone_ok",
                                            "microphone_permission_status",
                                            "open_microphone_settings",
                                            "microphone_settings_available",
                                            "export_history",
                                            "reveal_in_finder",
                                            "write_diagnostics",
                                            "open_support_logs",
                                            "clear_support_logs",
                                            "update_status",
                                            "set_automatic_update_checks",
                                            "check_for_updates",
                                            "open_url"};
    // Paths ending in "/" take an identifier after them.
    const std::set<std::string> routes = {"GET /health",
                                          "GET /settings",
                                          "PUT /settings",
                                          "GET /devices",
                                          "GET /models/status",
                                          "GET /models/speech-status",
                                          "POST /models/prepare",
                                          "GET /models/presets",
                                          "POST /models/download",
                                          "DELETE /models/download/",
                                          "GET /history",
                                          "GET /history/stats",
                                          "POST /history/application-icons",
                                          "GET /history/insights",
                                          "PUT /history/",
                                          "DELETE /history",
                                          "DELETE /history/",
                                          "POST /record/prepare",
                                          "POST /record/start",
                                          "POST /record/stop"};
    // Unlike commands and routes, events are compared in both directions: a listener missing in
    // the page fails just as an unknown name does.
    const std::set<std::string> events = {"shortcut-changed",
                                          "recording-preparing",
                                          "microphone-permission",
                                          "recording-started",
                                          "recording-input-status",
                                          "recording-caption-preparing",
                                          "recording-caption-ready",
                                          "mic-level",
                                          "live-transcript",
                                          "recording-caption-fallback",
                                          "recording-stopping",
                                          "recording-silence-timeout",
                                          "recording-transcribing",
                                          "recording-safety-stop",
                                          "transcript",
                                          "recording-error",
                                          "recording-cancelling",
                                          "recording-cancelled",
                                          "auto-paste-permission",
                                          "input-devices-changed",
                                          "history-changed",
                                          "update-status",
                                          "legal-flow"};

    // The string literals that open each use of `helper(`; none for a use whose first argument is
    // not a literal. Every use names its command, route or event literally, so that all of them are
    // checked here: the only other uses are the helpers' own definitions (and the API's listen).
    const auto uses = [&](const std::string& helper) {
        // One entry for each use. An empty optional stands for a first argument that is not a
        // literal, and a filled one holds at least one string, so front() may be called on it
        // without a further check.
        std::vector<std::optional<std::vector<std::string>>> found;
        const std::string opening = helper + "(";
        // The search goes on one character after each hit, so a helper call inside another one's
        // arguments is found as well.
        for (std::size_t at = script.find(opening); at != std::string::npos;
             at = script.find(opening, at + 1)) {
            // Skips longer names that merely end like the helper: "recall(" is no use of "call(".
            // A dot in front is let through. The cast is needed because isalnum is undefined for
            // negative values, which bytes beyond ASCII can have as char.
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(script[at - 1])) || script[at - 1] == '_'))
                continue;
            std::size_t cursor = at + opening.size();
            // Reading one past the last character is allowed in a std::string and gives a zero, so
            // a match at the very end counts as not a literal.
            if (script[cursor] != '"') {
                found.emplace_back();
                continue;
            }
            std::vector<std::string> literals;
            // Collects literals as long as they follow one another with exactly a comma and one
            // space. For request("GET", "/history?" + query) it takes "GET" and "/history?" and
            // stops at the plus sign.
            while (script[cursor] == '"') {
                // The literal runs to the next double quote, and the cursor then stands just
                // behind it.
                const std::size_t close = script.find('"', cursor + 1);
                literals.push_back(script.substr(cursor + 1, close - cursor - 1));
                cursor = close + 1;
                if (script.compare(cursor, 2, ", ") != 0) break;
                cursor += 2;
            }
            found.emplace_back(std::move(literals));
        }
        return found;
    };
    std::vector<std::string> usedCommands, usedRoutes, usedEvents;
    // Counts the uses without a literal. It is set back before each helper, since each has its own
    // number to expect.
    int variables = 0;
    for (const auto& use : uses("call"))
        use ? usedCommands.push_back(use->front()) : void(++variables);
    // Exact on purpose: a second use that takes its name from a variable would escape the checks
    // below, so it fails here.
    EXPECT_EQ(variables, 1) << "a command named by a variable";
    variables = 0;
    for (const auto& use : uses("request")) {
        if (!use) {
            ++variables;
            continue;
        }
        // A route needs both its method and the start of its path as literals. With the method
        // alone, the access to the second element below would go past the end.
        ASSERT_GE(use->size(), 2u) << use->front();
        std::string path = (*use)[1];
        // A path to which a query is added ends in "?", so "/history?" is compared as "/history".
        // A final "/" stays, because it marks the routes that take an identifier.
        if (path.ends_with("?")) path.pop_back();
        usedRoutes.push_back(use->front() + " " + path);
    }
    EXPECT_EQ(variables, 1) << "a route named by a variable";
    variables = 0;
    for (const auto& use : uses("listen"))
        use ? usedEvents.push_back(use->front()) : void(++variables);
    // Two are expected here, one more than for the other helpers, because the API's own listen is
    // matched as well.
    EXPECT_EQ(variables, 2) << "an event named by a variable";
    // Lower bounds against a search that finds too little: if the script's way of calling changed,
    // the loops below would otherwise pass with next to nothing to check.
    EXPECT_GT(usedCommands.size(), 30u);
    EXPECT_GT(usedRoutes.size(), 12u);
    // Turned into a set first, so several listeners for one event count once.
    EXPECT_EQ(std::set<std::string>(usedEvents.begin(), usedEvents.end()), events)
        << "every event has a listener";
    // Every use is checked by itself, and the name in the message points to the misspelt one.
    for (const std::string& command : usedCommands)
        EXPECT_TRUE(commands.contains(command)) << command;
    for (const std::string& route : usedRoutes)
        EXPECT_TRUE(routes.contains(route)) << route;
}

} // namespace
} // namespace vell

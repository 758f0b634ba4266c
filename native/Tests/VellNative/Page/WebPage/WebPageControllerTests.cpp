// The shipped page over the real dictation controller, with its data in private folders: what the
// page does with the commands the controller has, and that it keeps working around the ones it
// lacks.

#include "Legal/VellLegalController.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/SpeechModelInstallSteps.hpp"
#include "Models/WhisperModelInstaller.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityWebView.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Store/VellDataStore.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"
#include "VellNative/Page/HistoryPayloads/HistoryPayloadsTestSupport.hpp"

#include <map>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;

// Gathers script errors, unhandled promise rejections and content policy violations in
// window.__pageErrors, which the tests expect to be still empty at their end. Listening in the
// capture phase also catches failed resource loads, whose error events do not bubble up to the
// window.
constexpr const char* kCollector = R"JS(
window.__pageErrors = [];
window.addEventListener("error", function (e) { window.__pageErrors.push(String(e.message)); }, true);
window.addEventListener("unhandledrejection", function (e) {
  window.__pageErrors.push("unhandled rejection: " + (e.reason && e.reason.message));
});
document.addEventListener("securitypolicyviolation", function (e) {
  window.__pageErrors.push("policy: " + e.violatedDirective);
});
)JS";

// Shows the page in a real WebKit view inside a GTK window, on the controller of the base fixture.
// A test calls start() before openPage(), because the view is built on the controller. Files and
// states that the page should meet on its first load are put in place before openPage().
class WebPageControllerTest : public test::ControllerFixture {
  protected:
    ~WebPageControllerTest() override {
        // The view goes before its window, and the main loop then gets 50 ms for what the teardown
        // left queued. The base fixture is still alive at this point, since its destructor runs
        // after this one.
        view_.reset();
        if (window_) gtk_widget_destroy(window_);
        pumpFor(std::chrono::milliseconds(50));
    }

    // Runs the text as a function body in the page, so it needs a return and may use await. A
    // script error is recorded as a failure without stopping the test, and the caller then gets
    // what a script without a result gives: a null value.
    json page(const std::string& body) {
        const test::PageCall call = test::callInPage(view_->widget(), body);
        EXPECT_FALSE(call.error) << *call.error << "\nin: " << body;
        return call.json ? json::parse(*call.json) : json();
    }
    // dump() turns the id into a quoted script string. An id that is not in the document makes the
    // script throw, which page() reports; it does not pass silently as empty text.
    std::string text(const std::string& id) {
        const json value = page("return document.getElementById(" + json(id).dump() + ").textContent;");
        return value.is_string() ? value.get<std::string>() : "";
    }

    // Loads the installed page, then again with the error collector, and waits until the page has
    // heard from the controller.
    void openPage() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
        NativeParityWebView::Options options;
        options.resourceFolder = std::filesystem::path(VELL_APP_DIR) / "share";
        // Any error the view logs fails the running test.
        options.logError = [](const std::string& line) { ADD_FAILURE() << line; };
        view_ =
            std::make_unique<NativeParityWebView>(controller, test::processExecutor(), std::move(options));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
        // Three conditions together: the document is complete, the collector is there, which the
        // first load did not have, and the shortcut line is filled, which takes an answer from the
        // controller.
        const auto ready = [&] {
            return page("return document.readyState === 'complete' && Array.isArray(window.__pageErrors) && "
                        "document.getElementById('shortcut-line').textContent !== '';") == true;
        };
        ASSERT_TRUE(pumpUntil([&] { return page("return document.readyState;") == "complete"; }));
        WebKitWebView* web = WEBKIT_WEB_VIEW(view_->widget());
        WebKitUserScript* script =
            webkit_user_script_new(kCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // A user script takes effect only in documents loaded after it was added, hence the reload
        // below.
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(web), script);
        // The content manager keeps a reference of its own, so this one can go.
        webkit_user_script_unref(script);
        webkit_web_view_reload(web);
        // Pumping between two looks lets the reload proceed without asking the page continually.
        ASSERT_TRUE(pumpUntil([&] {
            pumpFor(std::chrono::milliseconds(50));
            return ready();
        }));
        // Gives the page time for what it still does after the first answer, so that late errors
        // are collected too.
        pumpFor(std::chrono::milliseconds(500));
    }

    // Loads the page again, as after its web process ended, and waits until the new document
    // has heard from the controller.
    void reloadPage() {
        // Marks the old window object. The old document also counts as complete and has its
        // shortcut line filled, so only the missing mark proves that the new one is answering.
        page("window.__previous = true; return null;");
        webkit_web_view_reload(WEBKIT_WEB_VIEW(view_->widget()));
        ASSERT_TRUE(pumpUntil([&] {
            pumpFor(std::chrono::milliseconds(50));
            return page("return window.__previous === undefined && document.readyState === 'complete' && "
                        "document.getElementById('shortcut-line').textContent !== '';") == true;
        }));
        pumpFor(std::chrono::milliseconds(500));
    }
    void snapshot(const std::string& name) { test::savePageSnapshot(view_->widget(), name); }

    // --- The page's requests and the user's paths through it.
    void click(const std::string& selector) {
        // The script returns false for a selector without a match, so the failure can name it. A
        // fatal assertion in a helper leaves only the helper; the calling test goes on.
        ASSERT_EQ(page("const n = document.querySelector(" + json(selector).dump() +
                       "); if (!n) return false; n.click(); return true;"),
                  true)
            << selector;
    }
    // True when the element or one of its ancestors has the hidden attribute. Styles are not
    // looked at.
    bool hidden(const std::string& id) {
        return page("const n = document.getElementById(" + json(id).dump() +
                    "); return n.hidden || n.closest('[hidden]') !== null;") == true;
    }
    // One "native_request" as the page sends it: {"value": ...} or {"error": its text}.
    json ask(const std::string& arguments) {
        // The arguments are script source, not JSON, so a test can pass an expression that builds
        // the request. A rejected promise is caught and returned as a value; otherwise page()
        // would count an expected refusal as a failure.
        return page("try { return {value: await window.__VELL_NATIVE__.invoke('native_request', " +
                    arguments + ")}; } catch (e) { return {error: e.message}; }");
    }
    // Asks the store directly, past the page, so a test can tell what was stored from what is
    // merely shown.
    std::vector<TranscriptRecord> history() { return test::runOnMain(controller->dataStore->history()); }

    // Null until openPage() runs. GTK keeps a toplevel window until it is destroyed explicitly,
    // which the destructor does.
    GtkWidget* window_ = nullptr;
    std::unique_ptr<NativeParityWebView> view_;
};

// Moves the guard out of the coroutine. As a local it would be gone when the coroutine ends, and
// the lock with it; in the shared object it lasts until the caller releases it. The lock is held
// by reference and has to outlive the task.
Task<void> holdLock(AsyncLock& lock, std::shared_ptr<AsyncLock::Guard> into) {
    *into = co_await lock.acquire();
}

// Follows a shortcut from the picker through the controller into the settings file and back to the
// page, then does the same with one that is refused.
TEST_F(WebPageControllerTest, ThePageRunsOnTheRealControllerAndSetsTheShortcutInTheSettingsFile) {
    start();
    openPage();
    // Whatever the controller cannot answer yet, the page carries on without a script error.
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
    EXPECT_FALSE(page("return document.getElementById('welcome').hidden;") == true)
        << "a first start welcomes";

    // Ctrl, Alt and J chosen in the page: the settings file keeps the application's words.
    page("const p = document.getElementById('shortcut-picker');"
         "for (const b of p.querySelectorAll('input')) b.checked = ['Control', "
         "'Option'].includes(b.dataset.modifier);"
         "p.querySelector('select').value = 'J';"
         "document.getElementById('shortcut-save').click(); return null;");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-notice") == "Shortcut set to Ctrl+Alt+J."; },
                          std::chrono::seconds(20)))
        << text("shortcut-notice");
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");
    // The shortcut line is a separate element from the notice, so it gets its own wait.
    ASSERT_TRUE(
        pumpUntil([&] { return text("shortcut-line") == "Shortcut: Ctrl+Alt+J"; }, std::chrono::seconds(20)));

    // A combination another client holds is refused as the controller worded it, and changes nothing.
    ASSERT_TRUE(client->grab(XK_k, ControlMask | ShiftMask));
    // The other X client already has this combination, and X grants a key grab to one client at a
    // time, so the controller's attempt has to fail.
    page("const p = document.getElementById('shortcut-picker');"
         "for (const b of p.querySelectorAll('input')) b.checked = ['Control', "
         "'Shift'].includes(b.dataset.modifier);"
         "p.querySelector('select').value = 'K';"
         "document.getElementById('shortcut-save').click(); return null;");
    ASSERT_TRUE(pumpUntil(
        [&] {
            return text("shortcut-notice") == std::string(ShortcutError::unavailableDescription) +
                                                  "\nThe dictation shortcut is still Ctrl+Alt+J.";
        },
        std::chrono::seconds(20)))
        << text("shortcut-notice");
    // Read after the refusal has been shown, so a wrong value written on the way would be seen
    // here.
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");

    // The controller's events reach the page.
    controller->emit("recording-error", "Quendle can’t hear <your microphone>.");
    // The angle brackets must arrive as text. Inserted as markup, the words between them would
    // become an element and be missing from textContent.
    ASSERT_TRUE(pumpUntil([&] { return text("dictation-error") == "Quendle can’t hear <your microphone>."; },
                          std::chrono::seconds(20)));
    // Checked last, so that it covers all that happened since the page was loaded.
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// --- The page's requests on the real controller.

TEST_F(WebPageControllerTest, RequestsFromThePageAnswerTheirOwnPromisesAlsoWhenTheyEndOutOfOrder) {
    start();
    openPage();
    // The method is accepted in lower case, and the answer equals the controller's own settings
    // payload.
    EXPECT_EQ(ask("{path: '/settings', method: 'get'}"), (json{{"value", controller->settingsPayload()}}));
    EXPECT_EQ(ask("{path: '/settings', method: 'PATCH'}"),
              (json{{"error", "Quendle does not support PATCH /settings in this build."}}));
    // A request without a path is refused as invalid.
    EXPECT_EQ(ask("{method: 'GET'}"), (json{{"error", "Quendle received an invalid request."}}));
    // A body that is plain text does not stop this request; its answer is an empty object.
    EXPECT_EQ(ask("{path: '/record/start', method: 'POST', body: 'x'}"), (json{{"value", json::object()}}));
    // A body nested far deeper than the bridge reads is refused, not left unanswered.
    EXPECT_EQ(ask("(() => { let body = {autoPaste: true}; for (let i = 0; i < 5000; ++i) body = {a: body};"
                  "  return {path: '/settings', method: 'PUT', body}; })()"),
              (json{{"error", NativeParityError::invalidArgumentsText}}));
    // The refused body had autoPaste set to true at its innermost level, so this shows that none
    // of it was applied.
    EXPECT_EQ(controller->settings.autoPaste, false);

    // A settings writer holds the lock: the page's change waits, and a later read answers first.
    auto writer = std::make_shared<AsyncLock::Guard>();
    // Takes the settings lock in the place of another writer. Until release() a PUT has to wait,
    // while a GET is still answered.
    test::runOnMain(holdLock(controller->settingsLock, writer));
    // Sends the PUT before the GET and notes each answer as its promise resolves. Neither promise
    // is awaited or returned, so page() comes back while the PUT is still held up.
    page("window.__order = []; const n = window.__VELL_NATIVE__;"
         "n.invoke('native_request', {path: '/settings', method: 'PUT', body: {autoPaste: true}})"
         "  .then((v) => window.__order.push(['put', v.autoPaste]));"
         "n.invoke('native_request', {path: '/settings'}).then((v) => window.__order.push(['get', "
         "v.autoPaste]));"
         "return null;");
    ASSERT_TRUE(pumpUntil([&] { return page("return window.__order.length;") == 1; }));
    // Time in which a PUT that ignored the lock would appear as a second entry.
    pumpFor(std::chrono::milliseconds(200));
    // The GET was sent after the PUT and still reads false: a change that is waiting is not
    // visible early.
    EXPECT_EQ(page("return window.__order;"), json::parse(R"([["get", false]])"));
    // Lets the PUT go on. Its own promise then gets true, so the two answers were not mixed up.
    writer->release();
    ASSERT_TRUE(pumpUntil([&] { return page("return window.__order.length;") == 2; }));
    EXPECT_EQ(page("return window.__order;"), json::parse(R"([["get", false], ["put", true]])"));
    EXPECT_EQ(storedSettings()["autoPaste"], true);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// --- A user's paths through the page on the real controller.

TEST_F(WebPageControllerTest, ASettingChangedInThePageIsSavedAndHistoryEditsAndDeletesReachTheStore) {
    // Written before start(), so the controller finds two entries when it opens the history.
    const std::vector<TranscriptRecord> records = test::historyFixture(2);
    test::writeHistoryFile(dataDirectory(), records);
    start();
    openPage();

    click(".tab[data-tab=\"settings\"]");
    // The controls are not there as soon as the tab is clicked, so the test waits for one before
    // it changes any.
    ASSERT_TRUE(
        pumpUntil([&] { return page("return !!document.getElementById('setting-theme');") == true; }));
    const bool filler = controller->settings.removeFillerWords;
    // Setting a control from a script fires no change event, so the events are dispatched by hand.
    // The filler box is flipped from whatever it was, so the test does not depend on the default.
    page("const c = document.getElementById('setting-removeFillerWords'); c.checked = !c.checked;"
         "c.dispatchEvent(new Event('change'));"
         "const t = document.getElementById('setting-theme'); t.value = 'dark';"
         "t.dispatchEvent(new Event('change')); return null;");
    // Both changes were made in one go and both have to be in the file at the end, so neither save
    // may undo the other. The file need not exist before the first save, hence the check before
    // reading it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return fs::exists(settingsFile()) && storedSettings()["removeFillerWords"] == !filler &&
                   storedSettings()["appearance"] == "dark";
        },
        std::chrono::seconds(20)))
        << test::readFile(settingsFile()) << "\n"
        << text("settings-notice");
    EXPECT_EQ(controller->settings.removeFillerWords, !filler);

    click(".tab[data-tab=\"history\"]");
    // Rows are found by the record's id in data-id, independent of their place in the list.
    const std::string first = "#history-list li[data-id=\"" + records[0].id().string() + "\"]";
    const std::string second = "#history-list li[data-id=\"" + records[1].id().string() + "\"]";
    ASSERT_TRUE(pumpUntil(
        [&] { return page("return !!document.querySelector(" + json(second).dump() + ");") == true; }));
    click(second + " .actions button");
    ASSERT_TRUE(pumpUntil([&] {
        return page("return !!document.querySelector(" + json(second + " textarea").dump() + ");") == true;
    }));
    // The spaces at the ends have to be trimmed before the text is stored, while the angle
    // brackets have to stay as typed.
    page("document.querySelector(" + json(second + " textarea").dump() +
         ").value = '  Edited <in> the page. ';"
         "return null;");
    click(second + " .editor button.primary");
    // Looks for the edited text in the store and by id, so a change shown only in the page does
    // not satisfy the wait.
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const TranscriptRecord& record : history())
                if (record.id() == records[1].id()) return record.text() == "Edited <in> the page.";
            return false;
        },
        std::chrono::seconds(20)))
        << text("history-notice");

    click(first + " button.danger");
    ASSERT_TRUE(pumpUntil([&] { return history().size() == 1; }, std::chrono::seconds(20)))
        << text("history-notice");
    // The entry left is the edited one, so the delete reached the row it was clicked in.
    EXPECT_EQ(history()[0].id(), records[1].id());
    // The list follows the store.
    ASSERT_TRUE(pumpUntil(
        [&] { return page("return !document.querySelector(" + json(first).dump() + ");") == true; }));
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// Walks through the first start: welcome, both documents read to their end, boxes ticked,
// confirmation. Acceptance is checked before and after, in the legal store as well as in the
// settings.
TEST_F(WebPageControllerTest, TheWelcomeAcceptedInThePageRecordsTheTermsAndFinishesTheOnboarding) {
    // The two documents of the onboarding, as the application ships them.
    test::writePlaceholderLegalResources(folder / "legal-resources", {"vell-terms", "vell-privacy"});
    start();
    openPage();
    // Fatal, because the steps that follow need the welcome to be on screen.
    ASSERT_FALSE(hidden("welcome"));
    EXPECT_FALSE(controller->legalStore().onboardingAccepted());

    click("#welcome-start");
    ASSERT_TRUE(pumpUntil([&] { return !hidden("legal-flow"); }, std::chrono::seconds(20)));
    const json tabs = page("return document.querySelectorAll('#legal-documents li').length;");
    ASSERT_EQ(tabs, 2);
    for (int tab = 1; tab <= 2; ++tab) {
        click("#legal-documents li:nth-child(" + std::to_string(tab) + ") button");
        // A text short enough to fit does not scroll, and then the browser sends no scroll event.
        // Dispatching one makes the page check the position in either case.
        page("const t = document.getElementById('legal-text'); t.scrollTop = t.scrollHeight;"
             "t.dispatchEvent(new Event('scroll')); return null;");
        // Lets the page take in the scroll before the next document is opened.
        pumpFor(std::chrono::milliseconds(300));
    }
    // The flow may show only some of the boxes, so a box is ticked only if its row is visible.
    for (const std::string box : {"legal-agree", "legal-adult"})
        if (!hidden(box + "-row")) click("#" + box);
    ASSERT_TRUE(pumpUntil([&] {
        return page("return document.getElementById('legal-confirm').disabled;") == false;
    })) << text("legal-progress");
    EXPECT_TRUE(controller->legalStore().records().empty()) << "nothing is recorded before the confirmation";
    click("#legal-confirm");

    ASSERT_TRUE(pumpUntil([&] { return hidden("welcome"); }, std::chrono::seconds(20)))
        << text("welcome-notice");
    EXPECT_TRUE(hidden("legal-flow"));
    EXPECT_TRUE(controller->legalStore().onboardingAccepted());
    EXPECT_FALSE(controller->legalStore().records().empty());
    // The file is written on its own schedule, so it is waited for and not read just once.
    ASSERT_TRUE(pumpUntil(
        [&] { return fs::exists(settingsFile()) && storedSettings()["onboardingComplete"] == true; }));
    EXPECT_TRUE(controller->settings.onboardingComplete);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// An application folder without the voice-activity model: the Dictation page says so from the
// start, with what to do, and Health has the same line.
TEST_F(WebPageControllerTest, AMissingSpeechDetectorIsSaidBeforeAnyDictation) {
    start();
    openPage();
    // The warning has to name the full path of the folder, which here lies inside the test's own
    // folder.
    const std::string folderShown = (folder / "Quendle/share/SpeechDetection").string();
    ASSERT_TRUE(pumpUntil([&] { return !hidden("detector-warning"); }, std::chrono::seconds(20)));
    const std::string warning = text("detector-warning");
    EXPECT_NE(warning.find("The voice-activity model is missing from " + folderShown), std::string::npos)
        << warning;
    EXPECT_NE(warning.find("scripts/run"), std::string::npos) << warning;
    snapshot("speech-detector-missing");

    click(".tab[data-tab=\"system\"]");
    ASSERT_TRUE(pumpUntil([&] {
        return page("return [...document.querySelectorAll('#health dt')].some((n) => n.textContent === "
                    "'Speech detector');") == true;
    }));
    // Health is a list of terms and descriptions: the entry is found by its label, and the element
    // after it holds the message. Comparing it with the whole warning keeps the two places in
    // step.
    EXPECT_EQ(page("const dt = [...document.querySelectorAll('#health dt')].find((n) => n.textContent === "
                   "'Speech detector'); return dt.nextElementSibling.textContent;"),
              warning);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// The terms accepted in a flow the welcome did not start (the onboarding a model download asks
// for before anything else): the welcome goes as soon as the flow ends, without a reload.
TEST_F(WebPageControllerTest, TermsAcceptedInAnotherFlowHideTheWelcomeAtOnce) {
    test::writePlaceholderLegalResources(folder / "legal-resources", {"vell-terms", "vell-privacy"});
    start();
    openPage();
    ASSERT_FALSE(hidden("welcome"));

    // Starts the flow from the controller's side instead of with the welcome's button. The task is
    // kept in a variable because its end and its result are checked below.
    Task<bool> onboarding = controller->legalController()->requestOnboarding();
    spawn(test::processExecutor(), onboarding);
    ASSERT_TRUE(pumpUntil([&] { return !hidden("legal-flow"); }, std::chrono::seconds(20)));
    // The same steps as in a flow started by the welcome: open each document, scroll it to its
    // end, tick the boxes shown.
    for (int tab = 1; tab <= 2; ++tab) {
        click("#legal-documents li:nth-child(" + std::to_string(tab) + ") button");
        page("const t = document.getElementById('legal-text'); t.scrollTop = t.scrollHeight;"
             "t.dispatchEvent(new Event('scroll')); return null;");
        pumpFor(std::chrono::milliseconds(300));
    }
    for (const std::string box : {"legal-agree", "legal-adult"})
        if (!hidden(box + "-row")) click("#" + box);
    ASSERT_TRUE(pumpUntil([&] {
        return page("return document.getElementById('legal-confirm').disabled;") == false;
    })) << text("legal-progress");
    click("#legal-confirm");
    // The task ends with the flow, so from here on the welcome has no reason to stay.
    ASSERT_TRUE(pumpUntil([&] { return onboarding.isDone(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(onboarding.result());
    EXPECT_TRUE(controller->legalStore().onboardingAccepted());

    // Not fatal, so that the settings file is still checked if the welcome stays.
    EXPECT_TRUE(pumpUntil([&] { return hidden("welcome"); }, std::chrono::seconds(20)))
        << "the welcome still asks for the terms";
    ASSERT_TRUE(pumpUntil(
        [&] { return fs::exists(settingsFile()) && storedSettings()["onboardingComplete"] == true; }));
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// Each format the page offers, exported through its button over the real controller into the
// user's download folder: the answer the page shows names a private file holding the store's export.
TEST_F(WebPageControllerTest, EachFormatThePageOffersIsExportedIntoThePrivateDownloadFolder) {
    const fs::path home = test::desktopFolder() / "home";
    test::writeFile(test::desktopFolder() / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Exports\"\n");
    // GLib caches the special folders for the whole process, so the new download folder counts
    // only after this reload.
    g_reload_user_special_dirs_cache();
    // Removed so that the export has to create the folder itself; its permissions are checked at
    // the end.
    fs::remove_all(home / "Exports");
    test::writeHistoryFile(dataDirectory(), test::historyFixture(3));
    start();
    openPage();
    click(".tab[data-tab=\"history\"]");

    const json offered =
        page("return [...document.querySelectorAll('#export-format option')].map((o) => o.value);");
    // Compared with the page's own options, so a format added to the page or taken away fails here
    // until the table below is adapted.
    ASSERT_EQ(offered, json({"json", "csv", "md", "txt"}));
    // The page's word for a format is also the extension of the exported file.
    const std::map<std::string, HistoryExportFormat> formats = {{"json", HistoryExportFormat::json},
                                                                {"csv", HistoryExportFormat::csv},
                                                                {"md", HistoryExportFormat::markdown},
                                                                {"txt", HistoryExportFormat::text}};
    for (const auto& word : offered) {
        SCOPED_TRACE(word.get<std::string>());
        // Clears the answer of the round before, which would otherwise end the wait below at once
        // with the old path.
        page("document.getElementById('export-result').textContent = '';"
             "document.getElementById('export-format').value = " +
             word.dump() + "; return null;");
        click("#export-history");
        // A notice ends the wait as well, so a refused export fails at once with its text instead
        // of running into the timeout.
        ASSERT_TRUE(
            pumpUntil([&] { return !text("export-result").empty() || !text("export-notice").empty(); },
                      std::chrono::seconds(20)));
        const std::string shown = text("export-result");
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix.
        ASSERT_EQ(shown.rfind("Saved to ", 0), 0u) << shown << text("export-notice");
        const fs::path path = shown.substr(std::string("Saved to ").size());
        EXPECT_EQ(path.parent_path(), home / "Exports");
        EXPECT_EQ(path.extension(), "." + word.get<std::string>());
        const HistoryExportFormat format = formats.at(word.get<std::string>());
        // The file has to equal a fresh export from the store byte for byte; the history does not
        // change between the two.
        EXPECT_EQ(test::readFile(path), test::runOnMain(controller->dataStore->exportHistory(format)));
        // Mode 0600, for the owner alone. The mask keeps the ordinary permission bits and drops
        // the special ones.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(hidden("export-reveal"));
    }
    // Mode 0700 on the folder that the export had to create.
    EXPECT_EQ(fs::status(home / "Exports").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// --- What a new user meets when something goes wrong.

// A damaged history file is told of once, by whichever of the page's history lists the controller
// answers first (the last transcript's at load, or the History section's), and the page keeps it
// in view in both places; the support log records each recovery when it happens.
TEST_F(WebPageControllerTest, ADamagedHistoryIsToldOnceWhicheverListAsksFirstAndTheLogRecordsIt) {
    const std::vector<TranscriptRecord> records = test::historyFixture(2);
    test::writeHistoryFile(dataDirectory(), records);
    // Copied while the file is still good, so that the first recovery below has something to
    // restore from.
    fs::copy_file(dataDirectory() / "history.json", dataDirectory() / "history-backup.json");
    start();
    openPage();
    EXPECT_TRUE(hidden("transcript-recovery"));
    // records[1] was made a minute after records[0], so it is the last transcript.
    EXPECT_EQ(text("transcript"), records[1].text());

    // Damaged while the application runs: the page's next load reads it first, for the last transcript.
    test::writeFile(dataDirectory() / "history.json", "{\"records\": [");
    reloadPage();
    ASSERT_TRUE(pumpUntil([&] { return !hidden("transcript-recovery"); }, std::chrono::seconds(20)));
    // Kept whole, because later checks need exactly this text, the name of the kept copy included.
    const std::string restored = text("transcript-recovery");
    EXPECT_EQ(restored.rfind("Quendle could not read your history file history.json, so it restored History "
                             "from its backup.",
                             0),
              0u)
        << restored;
    // The test does not know the copy's full name, so only its fixed beginning is looked for.
    EXPECT_NE(restored.find("history-corrupt-"), std::string::npos) << restored;
    EXPECT_EQ(text("transcript"), records[1].text()) << "the backup's newest entry";
    snapshot("history-recovery-dictation");
    click(".tab[data-tab=\"history\"]");
    ASSERT_TRUE(
        pumpUntil([&] { return text("history-total") == "Showing 1–2 of 2."; }, std::chrono::seconds(20)))
        << text("history-total");
    // The store tells of a recovery once, and the last transcript's request has already used it
    // up. What History shows here therefore comes from the page's own memory.
    EXPECT_FALSE(hidden("history-recovery"));
    EXPECT_EQ(text("history-recovery"), restored);
    snapshot("history-recovery-history");
    // One entry, although the history has been listed twice since the damage.
    std::vector<json> logged = logRecords("history_recovered");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "error");
    // Compared as a whole: the entry carries a reason and nothing else, so no path and no
    // transcript.
    EXPECT_EQ(logged[0]["fields"], (json{{"reason", "restored_from_backup"}}));

    // Damaged again without a usable backup, and met first by the History section's list.
    fs::remove(dataDirectory() / "history-backup.json");
    // An empty file counts as damaged and is not taken for a history without entries.
    test::writeFile(dataDirectory() / "history.json", "");
    // Leaving the section and opening it again makes the page ask for the list without a reload.
    click(".tab[data-tab=\"dictation\"]");
    click(".tab[data-tab=\"history\"]");
    ASSERT_TRUE(
        pumpUntil([&] { return text("history-total") == "No dictations yet."; }, std::chrono::seconds(20)))
        << text("history-total");
    const std::string both = text("history-recovery");
    // The second notice is added after the first, separated by a space, and does not replace it.
    // The same text has to stand on the Dictation page.
    EXPECT_EQ(both.rfind(restored +
                             " Quendle could not read your history file history.json and had no usable "
                             "backup of it, so History starts again empty.",
                         0),
              0u)
        << both;
    EXPECT_EQ(text("transcript-recovery"), both);
    logged = logRecords("history_recovered");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["fields"], (json{{"reason", "started_empty"}}));

    // Told once: a new load of the page finds nothing more to tell.
    reloadPage();
    // The reload cleared what the page remembered and the store has nothing left to tell, so both
    // places stay hidden.
    EXPECT_TRUE(hidden("transcript-recovery"));
    EXPECT_EQ(text("transcript"), "Nothing dictated yet.");
    click(".tab[data-tab=\"history\"]");
    ASSERT_TRUE(
        pumpUntil([&] { return text("history-total") == "No dictations yet."; }, std::chrono::seconds(20)));
    EXPECT_TRUE(hidden("history-recovery"));
    // Still two: listing the history again after a recovery logs nothing new.
    EXPECT_EQ(logRecords("history_recovered").size(), 2u);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// An entry a failed save kept back (a full disk leaves it so; DeliveryStepTest fills a real one) is
// listed in History marked as not saved yet, can be edited while it waits, and loses the mark once
// the next dictation's save writes it.
TEST_F(WebPageControllerTest, AnEntryKeptBackFromHistoryIsListedMarkedUntilTheNextSaveWritesIt) {
    const std::vector<TranscriptRecord> records = test::historyFixture(2);
    start();
    // Put straight into the controller's waiting list, in the place of a save that failed. The
    // store itself stays empty until the save further down.
    controller->unsavedHistory.push_back(records[0]);
    openPage();
    click(".tab[data-tab=\"history\"]");
    const std::string kept = "#history-list li[data-id=\"" + records[0].id().string() + "\"]";
    // Gives the text of the row's mark, or an empty string when the row or the mark is not there,
    // so it can be polled while the list loads.
    const auto mark = [&] {
        const json found = page("const n = document.querySelector(" + json(kept + " .unsaved").dump() +
                                "); return n ? n.textContent : null;");
        return found.is_string() ? found.get<std::string>() : std::string();
    };
    ASSERT_TRUE(pumpUntil([&] { return !mark().empty(); }, std::chrono::seconds(20)))
        << text("history-total");
    EXPECT_EQ(mark(), "Not saved to History yet. Quendle will try again with your next dictation and when it "
                      "quits.");
    // The waiting entry is counted although the store holds nothing.
    EXPECT_EQ(text("history-total"), "Showing 1–1 of 1.");
    snapshot("history-unsaved-entry");

    click(kept + " .actions button");
    ASSERT_TRUE(pumpUntil([&] {
        return page("return !!document.querySelector(" + json(kept + " textarea").dump() + ");") == true;
    }));
    page("document.querySelector(" + json(kept + " textarea").dump() +
         ").value = 'Edited while it waits.';"
         "return null;");
    click(kept + " .editor button.primary");
    // While the row is not there the script answers null, which differs from the text, and the
    // wait goes on.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return page("const n = document.querySelector(" + json(kept + " .transcript").dump() +
                        "); return n && n.textContent;") == "Edited while it waits.";
        },
        std::chrono::seconds(20)))
        << text("history-notice");
    EXPECT_FALSE(mark().empty()) << "still waiting";
    ASSERT_EQ(controller->unsavedHistory.size(), 1u);
    // The edit changed the waiting entry in place: there is still one, and the store remains
    // empty.
    EXPECT_EQ(controller->unsavedHistory[0].text(), "Edited while it waits.");
    EXPECT_TRUE(history().empty());

    // The next dictation's save writes both; the list follows the store and the mark goes.
    const DeliveredTranscriptPersistence::Outcome saved =
        test::runOnMain(controller->saveHistoryEntry(records[1], std::nullopt));
    EXPECT_EQ(saved.kind(), DeliveredTranscriptPersistence::Outcome::Kind::saved);
    ASSERT_TRUE(
        pumpUntil([&] { return text("history-total") == "Showing 1–2 of 2."; }, std::chrono::seconds(20)))
        << text("history-total");
    EXPECT_EQ(page("return document.querySelectorAll('#history-list .unsaved').length;"), 0);
    ASSERT_EQ(history().size(), 2u);
    // The store answers newest first, so the older records[0] comes second, with its edited text
    // and not the original one.
    EXPECT_EQ(history()[1].text(), "Edited while it waits.");
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// Each speech model's failed download says what happened, the Whisper ones as the others.
TEST_F(WebPageControllerTest, AFailedWhisperDownloadSaysWhatHappened) {
    start();
    // Worded by the same function that turns install errors into messages, so the test follows its
    // wording and checks that the page shows it unchanged.
    const std::string why = *speechModelInstallFailureMessage(
        std::make_exception_ptr(DownloadTransportError(6, "Could not resolve host")));
    // Set before the page is opened, so the page has to ask for these states and cannot rely on
    // hearing of a change.
    controller->balancedInstaller()->setState(WhisperModelInstaller::State::failed(why));
    controller->fastInstaller()->setState(WhisperModelInstaller::State::failed(
        "Quendle could not finish checking the downloaded model. The model "
        "was not activated. Try the download again."));
    openPage();
    click(".tab[data-tab=\"models\"]");
    // Collects the name, the status line and the error notices of each model. Taking only the
    // heading's first child node leaves out anything that follows the name there.
    const auto rows = [&] {
        return page(
            "return Array.from(document.querySelectorAll('#speech-models li')).map(li => "
            "[li.querySelector('h3').firstChild.textContent, li.querySelector('p:not(.muted)').textContent, "
            "Array.from(li.querySelectorAll('.notice.error')).map(n => n.textContent)]);");
    };
    // Three models are listed; the two Whisper ones are at index 1 and 2, and the first is not
    // checked here.
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 3; }, std::chrono::seconds(20)));
    const json shown = rows();
    // Exactly one notice, with the reason, beside a status line that says only that the download
    // failed.
    EXPECT_EQ(shown[1], (json{"Balanced", "Download failed · 1700 MB", json::array({why})}));
    EXPECT_EQ(shown[2],
              (json{"Fast", "Download failed · 550 MB",
                    json::array({"Quendle could not finish checking the downloaded model. The model "
                                 "was not activated. Try the download again."})}));
    snapshot("models-whisper-download-failed");
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// Hides the test's recording browser, the one program here for links and folders, until the end
// of the scope, and waits until GIO has seen it go (and come back).
class NoProgramToOpenLinksOrFolders {
  public:
    // The entry is renamed, not deleted, so that the destructor can put the same file back. If a
    // program is still offered after 20 seconds, gone() returns false and the test can skip
    // itself.
    NoProgramToOpenLinksOrFolders()
        : entry_(test::desktopFolder() / "data/applications/recording-browser.desktop"),
          hidden_(test::desktopFolder() / "data/applications/recording-browser.hidden") {
        // A failed rename throws out of the constructor; the destructor then does not run, and
        // there is nothing to put back.
        fs::rename(entry_, hidden_);
        gone_ = pumpUntil([] { return !anyProgram(); }, std::chrono::seconds(20));
    }
    // The desktop folder does not belong to one test, so the entry has to be back, and seen by
    // GIO, before another test looks for a program.
    ~NoProgramToOpenLinksOrFolders() {
        fs::rename(hidden_, entry_);
        EXPECT_TRUE(pumpUntil(anyProgram, std::chrono::seconds(20)))
            << "the recording browser did not come back";
    }
    // False when a program of this machine's own still opens them.
    bool gone() const { return gone_; }

  private:
    // What opening a link or a folder asks GIO for.
    static bool anyProgram() {
        // Both calls return a reference the caller has to release, or null when no program is set.
        GAppInfo* link = g_app_info_get_default_for_uri_scheme("https");
        GAppInfo* folder = g_app_info_get_default_for_type("inode/directory", FALSE);
        const bool found = link || folder;
        if (link) g_object_unref(link);
        if (folder) g_object_unref(folder);
        return found;
    }

    // Two names for one file in the same folder; which of them exists tells whether the program is
    // offered.
    fs::path entry_;
    fs::path hidden_;
    bool gone_ = false;
};

// Without a program for links or folders (nor a file manager on the bus), what the user asked to
// open is not dropped in silence: the page says nothing could open it and shows the address or the
// path to copy.
TEST_F(WebPageControllerTest, WithNothingToOpenThemLinksFoldersAndFilesAreShownToCopy) {
    test::writeLegalResources(folder / "legal-resources",
                              {{"vell-terms", "Terms.\n"}, {"vell-privacy", "Privacy.\n"}});
    json manifest = json::parse(test::readFile(folder / "legal-resources/manifest.json"));
    // Goes to the second document, the one opened below. The ampersand in the address would show
    // any escaping on its way to the page.
    manifest["documents"][1]["url"] = "https://example.com/privacy?v=1&lang=en";
    test::writeFile(folder / "legal-resources/manifest.json", manifest.dump());
    test::writeHistoryFile(dataDirectory(), test::historyFixture(2));
    NativeParityController::Options given = options();
    // No bus listens at this address, so a file manager cannot be reached that way either.
    given.fileManagerBusAddress = "unix:path=" + (folder / "no-bus").string();
    // Created before start() and alive until the test returns, so no program turns up in between.
    // The skip below also returns, which brings the entry back.
    const NoProgramToOpenLinksOrFolders nothing;
    if (!nothing.gone()) GTEST_SKIP() << "a program of this machine opens links or folders";
    start(std::move(given));
    openPage();

    click(".tab[data-tab=\"system\"]");
    click("#open-support-logs");
    ASSERT_TRUE(pumpUntil([&] { return !text("diagnostics-notice").empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(text("diagnostics-notice"),
              "Nothing on this computer could open the folder. The support logs are in:\n" +
                  (folder / "logs").string());
    snapshot("open-support-logs-nothing-to-open");

    click(".tab[data-tab=\"history\"]");
    page("document.getElementById('export-format').value = 'txt'; return null;");
    click("#export-history");
    ASSERT_TRUE(pumpUntil([&] { return !hidden("export-reveal"); }, std::chrono::seconds(20)))
        << text("export-notice");
    // Taken from what the page shows, so the notice below has to name the same file as the result
    // did.
    const std::string exported = text("export-result").substr(std::string("Saved to ").size());
    click("#export-reveal");
    ASSERT_TRUE(pumpUntil([&] { return !text("export-notice").empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(text("export-notice"), "Nothing on this computer could show the file. It is at:\n" + exported);
    snapshot("show-in-file-manager-nothing-to-open");

    click(".tab[data-tab=\"system\"]");
    click("#legal-library");
    ASSERT_TRUE(pumpUntil([&] { return !hidden("legal-flow"); }, std::chrono::seconds(20)));
    // Picks the document by the name on its button, so its place in the list does not matter.
    page("Array.from(document.querySelectorAll('#legal-documents button'))"
         ".find(b => b.textContent.includes('vell-privacy')).click(); return null;");
    ASSERT_TRUE(pumpUntil([&] { return !hidden("legal-open-url"); }, std::chrono::seconds(20)));
    click("#legal-open-url");
    ASSERT_TRUE(pumpUntil([&] { return !text("legal-error").empty(); }, std::chrono::seconds(20)));
    // The ampersand has to be shown as it is, not as an HTML entity, since the address is meant to
    // be copied.
    EXPECT_EQ(text("legal-error"),
              "Nothing on this computer could open the link. Copy its address into a web browser:\n"
              "https://example.com/privacy?v=1&lang=en");
    snapshot("open-online-nothing-to-open");
    click("#legal-cancel");
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// After a shortcut is refused, Settings shows the shortcut in force, and only the latest change's
// answer: no "Saved." or refusal of an earlier one, and none once the section is opened again.
TEST_F(WebPageControllerTest, AfterARefusedShortcutSettingsShowWhatIsInForceAndNoOlderAnswers) {
    start();
    openPage();
    click(".tab[data-tab=\"settings\"]");
    // Gives each box its state from the list, so modifiers ticked before are cleared. This only
    // chooses the keys; they take effect with the click on the button that sets them.
    const auto pick = [&](const std::vector<std::string>& modifiers, const std::string& key) {
        page("const p = document.getElementById('shortcut-picker');"
             "for (const b of p.querySelectorAll('input')) b.checked = " +
             json(modifiers).dump() +
             ".includes(b.dataset.modifier);"
             "p.querySelector('select').value = " +
             json(key).dump() +
             ";"
             "p.dispatchEvent(new Event('change')); return null;");
    };
    // What the picker shows now: the ticked modifiers in the page's order, and the key.
    const auto picked = [&] {
        return page("const p = document.getElementById('shortcut-picker');"
                    "return [Array.from(p.querySelectorAll('input:checked')).map(b => b.dataset.modifier),"
                    " p.querySelector('select').value];");
    };
    // Lists each notice in Settings that has text. Comparing the whole list also shows that no
    // other answer is left standing.
    const auto notices = [&] {
        return page("return Array.from(document.querySelectorAll('#tab-settings .notice'))"
                    ".filter(n => n.textContent !== '').map(n => [n.id, n.textContent]);");
    };
    pick({"Control", "Option"}, "J");
    click("#shortcut-save");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-notice") == "Shortcut set to Ctrl+Alt+J."; },
                          std::chrono::seconds(20)));
    page("const c = document.getElementById('setting-removeFillerWords'); c.checked = !c.checked;"
         "c.dispatchEvent(new Event('change')); return null;");
    ASSERT_TRUE(
        pumpUntil([&] { return text("notice-removeFillerWords") == "Saved."; }, std::chrono::seconds(20)));
    // The answer about the shortcut is gone although nothing in the test cleared it: the next
    // change replaced it.
    EXPECT_EQ(notices(), json::parse(R"([["notice-removeFillerWords", "Saved."]])"));

    // Another client holds Ctrl+Shift+K: the refusal says which shortcut stays, the picker shows it.
    ASSERT_TRUE(client->grab(XK_k, ControlMask | ShiftMask));
    pick({"Control", "Shift"}, "K");
    click("#shortcut-save");
    const std::string refused =
        std::string(ShortcutError::unavailableDescription) + "\nThe dictation shortcut is still Ctrl+Alt+J.";
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-notice") == refused; }, std::chrono::seconds(20)))
        << text("shortcut-notice");
    // Control, Shift and K were chosen, and the refusal put the picker back to the shortcut in
    // force.
    EXPECT_EQ(picked(), json::parse(R"([["Control", "Option"], "J"])"));
    EXPECT_EQ(notices(), json::array({json::array({"shortcut-notice", refused})}));
    EXPECT_EQ(controller->activeShortcut, "Control+Option+J");
    snapshot("settings-refused-shortcut");

    // The next change answers alone.
    page("const t = document.getElementById('setting-theme'); t.value = 'dark';"
         "t.dispatchEvent(new Event('change')); return null;");
    ASSERT_TRUE(pumpUntil([&] { return text("notice-theme") == "Saved."; }, std::chrono::seconds(20)));
    EXPECT_EQ(notices(), json::parse(R"([["notice-theme", "Saved."]])"));

    // Keys chosen but not set, then Settings opened again: what is in force, and no answer.
    pick({"Shift"}, "M");
    // Shift and M were chosen but not submitted; leaving the section and returning has to discard
    // them.
    click(".tab[data-tab=\"history\"]");
    click(".tab[data-tab=\"settings\"]");
    // Polled, because the picker can still show the discarded keys right after the click.
    ASSERT_TRUE(pumpUntil([&] { return picked() == json::parse(R"([["Control", "Option"], "J"])"); },
                          std::chrono::seconds(20)))
        << picked();
    // The theme's "Saved." has to go as well when the section is opened again.
    EXPECT_EQ(notices(), json::array());
    snapshot("settings-opened-again");
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

} // namespace
} // namespace vell

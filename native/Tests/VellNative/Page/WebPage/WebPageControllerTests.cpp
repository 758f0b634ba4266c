// The shipped page over the real dictation controller, with its data in private folders: what the
// page does with the commands the controller has, and that it keeps working around the ones it
// lacks.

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

class WebPageControllerTest : public test::ControllerFixture {
  protected:
    ~WebPageControllerTest() override {
        view_.reset();
        if (window_) gtk_widget_destroy(window_);
        pumpFor(std::chrono::milliseconds(50));
    }

    json page(const std::string& body) {
        const test::PageCall call = test::callInPage(view_->widget(), body);
        EXPECT_FALSE(call.error) << *call.error << "\nin: " << body;
        return call.json ? json::parse(*call.json) : json();
    }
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
        options.logError = [](const std::string& line) { ADD_FAILURE() << line; };
        view_ =
            std::make_unique<NativeParityWebView>(controller, test::processExecutor(), std::move(options));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
        const auto ready = [&] {
            return page("return document.readyState === 'complete' && Array.isArray(window.__pageErrors) && "
                        "document.getElementById('shortcut-line').textContent !== '';") == true;
        };
        ASSERT_TRUE(pumpUntil([&] { return page("return document.readyState;") == "complete"; }));
        WebKitWebView* web = WEBKIT_WEB_VIEW(view_->widget());
        WebKitUserScript* script =
            webkit_user_script_new(kCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(web), script);
        webkit_user_script_unref(script);
        webkit_web_view_reload(web);
        ASSERT_TRUE(pumpUntil([&] {
            pumpFor(std::chrono::milliseconds(50));
            return ready();
        }));
        pumpFor(std::chrono::milliseconds(500));
    }

    // --- The page's requests and the user's paths through it.
    void click(const std::string& selector) {
        ASSERT_EQ(page("const n = document.querySelector(" + json(selector).dump() +
                       "); if (!n) return false; n.click(); return true;"),
                  true)
            << selector;
    }
    bool hidden(const std::string& id) {
        return page("const n = document.getElementById(" + json(id).dump() +
                    "); return n.hidden || n.closest('[hidden]') !== null;") == true;
    }
    // One "native_request" as the page sends it: {"value": ...} or {"error": its text}.
    json ask(const std::string& arguments) {
        return page("try { return {value: await window.__VELL_NATIVE__.invoke('native_request', " +
                    arguments + ")}; } catch (e) { return {error: e.message}; }");
    }
    std::vector<TranscriptRecord> history() { return test::runOnMain(controller->dataStore->history()); }

    GtkWidget* window_ = nullptr;
    std::unique_ptr<NativeParityWebView> view_;
};

Task<void> holdLock(AsyncLock& lock, std::shared_ptr<AsyncLock::Guard> into) {
    *into = co_await lock.acquire();
}

TEST_F(WebPageControllerTest, ThePageRunsOnTheRealControllerAndSetsTheShortcutInTheSettingsFile) {
    start();
    openPage();
    // Whatever the controller cannot answer yet, the page carries on without a script error.
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
    EXPECT_FALSE(page("return document.getElementById('welcome').hidden;") == true)
        << "a first start welcomes";

    // Ctrl, Alt and J chosen in the page: the settings file keeps the application's words.
    page("const p = document.getElementById('shortcut-picker');"
         "for (const b of p.querySelectorAll('input')) b.checked = ['Control', 'Option'].includes(b.dataset.modifier);"
         "p.querySelector('select').value = 'J';"
         "document.getElementById('shortcut-save').click(); return null;");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-notice") == "Shortcut set to Ctrl+Alt+J."; },
                          std::chrono::seconds(20)))
        << text("shortcut-notice");
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-line") == "Shortcut: Ctrl+Alt+J"; },
                          std::chrono::seconds(20)));

    // A combination another client holds is refused as the controller worded it, and changes nothing.
    ASSERT_TRUE(client->grab(XK_k, ControlMask | ShiftMask));
    page("const p = document.getElementById('shortcut-picker');"
         "for (const b of p.querySelectorAll('input')) b.checked = ['Control', 'Shift'].includes(b.dataset.modifier);"
         "p.querySelector('select').value = 'K';"
         "document.getElementById('shortcut-save').click(); return null;");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-notice") == ShortcutError::unavailableDescription; },
                          std::chrono::seconds(20)))
        << text("shortcut-notice");
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");

    // The controller's events reach the page.
    controller->emit("recording-error", "Quendle can’t hear <your microphone>.");
    ASSERT_TRUE(pumpUntil([&] { return text("dictation-error") == "Quendle can’t hear <your microphone>."; },
                          std::chrono::seconds(20)));
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// --- The page's requests on the real controller.

TEST_F(WebPageControllerTest, RequestsFromThePageAnswerTheirOwnPromisesAlsoWhenTheyEndOutOfOrder) {
    start();
    openPage();
    EXPECT_EQ(ask("{path: '/settings', method: 'get'}"), (json{{"value", controller->settingsPayload()}}));
    EXPECT_EQ(ask("{path: '/settings', method: 'PATCH'}"),
              (json{{"error", "Quendle does not support PATCH /settings in this build."}}));
    EXPECT_EQ(ask("{method: 'GET'}"), (json{{"error", "Quendle received an invalid request."}}));
    EXPECT_EQ(ask("{path: '/record/start', method: 'POST', body: 'x'}"), (json{{"value", json::object()}}));

    // A settings writer holds the lock: the page's change waits, and a later read answers first.
    auto writer = std::make_shared<AsyncLock::Guard>();
    test::runOnMain(holdLock(controller->settingsLock, writer));
    page("window.__order = []; const n = window.__VELL_NATIVE__;"
         "n.invoke('native_request', {path: '/settings', method: 'PUT', body: {autoPaste: true}})"
         "  .then((v) => window.__order.push(['put', v.autoPaste]));"
         "n.invoke('native_request', {path: '/settings'}).then((v) => window.__order.push(['get', "
         "v.autoPaste]));"
         "return null;");
    ASSERT_TRUE(pumpUntil([&] { return page("return window.__order.length;") == 1; }));
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(page("return window.__order;"), json::parse(R"([["get", false]])"));
    writer->release();
    ASSERT_TRUE(pumpUntil([&] { return page("return window.__order.length;") == 2; }));
    EXPECT_EQ(page("return window.__order;"), json::parse(R"([["get", false], ["put", true]])"));
    EXPECT_EQ(storedSettings()["autoPaste"], true);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// --- A user's paths through the page on the real controller.

TEST_F(WebPageControllerTest, ASettingChangedInThePageIsSavedAndHistoryEditsAndDeletesReachTheStore) {
    const std::vector<TranscriptRecord> records = test::historyFixture(2);
    test::writeHistoryFile(dataDirectory(), records);
    start();
    openPage();

    click(".tab[data-tab=\"settings\"]");
    ASSERT_TRUE(
        pumpUntil([&] { return page("return !!document.getElementById('setting-theme');") == true; }));
    const bool filler = controller->settings.removeFillerWords;
    page("const c = document.getElementById('setting-removeFillerWords'); c.checked = !c.checked;"
         "c.dispatchEvent(new Event('change'));"
         "const t = document.getElementById('setting-theme'); t.value = 'dark';"
         "t.dispatchEvent(new Event('change')); return null;");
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
    const std::string first = "#history-list li[data-id=\"" + records[0].id().string() + "\"]";
    const std::string second = "#history-list li[data-id=\"" + records[1].id().string() + "\"]";
    ASSERT_TRUE(pumpUntil(
        [&] { return page("return !!document.querySelector(" + json(second).dump() + ");") == true; }));
    click(second + " .actions button");
    ASSERT_TRUE(pumpUntil([&] {
        return page("return !!document.querySelector(" + json(second + " textarea").dump() + ");") == true;
    }));
    page("document.querySelector(" + json(second + " textarea").dump() +
         ").value = '  Edited <in> the page. ';"
         "return null;");
    click(second + " .editor button.primary");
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
    EXPECT_EQ(history()[0].id(), records[1].id());
    // The list follows the store.
    ASSERT_TRUE(pumpUntil(
        [&] { return page("return !document.querySelector(" + json(first).dump() + ");") == true; }));
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

TEST_F(WebPageControllerTest, TheWelcomeAcceptedInThePageRecordsTheTermsAndFinishesTheOnboarding) {
    // The two documents of the onboarding, as the application ships them.
    test::writePlaceholderLegalResources(folder / "legal-resources", {"vell-terms", "vell-privacy"});
    start();
    openPage();
    ASSERT_FALSE(hidden("welcome"));
    EXPECT_FALSE(controller->legalStore().onboardingAccepted());

    click("#welcome-start");
    ASSERT_TRUE(pumpUntil([&] { return !hidden("legal-flow"); }, std::chrono::seconds(20)));
    const json tabs = page("return document.querySelectorAll('#legal-documents li').length;");
    ASSERT_EQ(tabs, 2);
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
    EXPECT_TRUE(controller->legalStore().records().empty()) << "nothing is recorded before the confirmation";
    click("#legal-confirm");

    ASSERT_TRUE(pumpUntil([&] { return hidden("welcome"); }, std::chrono::seconds(20)))
        << text("welcome-notice");
    EXPECT_TRUE(hidden("legal-flow"));
    EXPECT_TRUE(controller->legalStore().onboardingAccepted());
    EXPECT_FALSE(controller->legalStore().records().empty());
    ASSERT_TRUE(pumpUntil(
        [&] { return fs::exists(settingsFile()) && storedSettings()["onboardingComplete"] == true; }));
    EXPECT_TRUE(controller->settings.onboardingComplete);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

// Each format the page offers, exported through its button over the real controller into the
// user's download folder: the answer the page shows names a private file holding the store's export.
TEST_F(WebPageControllerTest, EachFormatThePageOffersIsExportedIntoThePrivateDownloadFolder) {
    const fs::path home = test::desktopFolder() / "home";
    test::writeFile(test::desktopFolder() / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Exports\"\n");
    g_reload_user_special_dirs_cache();
    fs::remove_all(home / "Exports");
    test::writeHistoryFile(dataDirectory(), test::historyFixture(3));
    start();
    openPage();
    click(".tab[data-tab=\"history\"]");

    const json offered =
        page("return [...document.querySelectorAll('#export-format option')].map((o) => o.value);");
    ASSERT_EQ(offered, json({"json", "csv", "md", "txt"}));
    const std::map<std::string, HistoryExportFormat> formats = {{"json", HistoryExportFormat::json},
                                                                {"csv", HistoryExportFormat::csv},
                                                                {"md", HistoryExportFormat::markdown},
                                                                {"txt", HistoryExportFormat::text}};
    for (const auto& word : offered) {
        SCOPED_TRACE(word.get<std::string>());
        page("document.getElementById('export-result').textContent = '';"
             "document.getElementById('export-format').value = " +
             word.dump() + "; return null;");
        click("#export-history");
        ASSERT_TRUE(
            pumpUntil([&] { return !text("export-result").empty() || !text("export-notice").empty(); },
                      std::chrono::seconds(20)));
        const std::string shown = text("export-result");
        ASSERT_EQ(shown.rfind("Saved to ", 0), 0u) << shown << text("export-notice");
        const fs::path path = shown.substr(std::string("Saved to ").size());
        EXPECT_EQ(path.parent_path(), home / "Exports");
        EXPECT_EQ(path.extension(), "." + word.get<std::string>());
        const HistoryExportFormat format = formats.at(word.get<std::string>());
        EXPECT_EQ(test::readFile(path), test::runOnMain(controller->dataStore->exportHistory(format)));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(hidden("export-reveal"));
    }
    EXPECT_EQ(fs::status(home / "Exports").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

} // namespace
} // namespace vell

// The shipped page over the real dictation controller, with its data in private folders: what the
// page does with the commands the controller has, and that it keeps working around the ones it
// lacks.

#include "NativeParityWebView.hpp"
#include "NativeShortcutController.hpp"

#include "VellNative/Controller/ControllerTestSupport.hpp"

namespace vell {
namespace {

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

    GtkWidget* window_ = nullptr;
    std::unique_ptr<NativeParityWebView> view_;
};

TEST_F(WebPageControllerTest, ThePageRunsOnTheRealControllerAndSetsTheShortcutInTheSettingsFile) {
    start();
    openPage();
    // Whatever the controller cannot answer yet, the page carries on without a script error.
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
    EXPECT_FALSE(page("return document.getElementById('welcome').hidden;") == true)
        << "a first start welcomes";

    page("document.getElementById('shortcut-input').value = 'Control+Option+J';"
         "document.getElementById('shortcut-save').click(); return null;");
    ASSERT_TRUE(
        pumpUntil([&] { return text("shortcut-notice") == "Shortcut set."; }, std::chrono::seconds(20)))
        << text("shortcut-notice");
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-line") == "Shortcut: Control+Option+J"; },
                          std::chrono::seconds(20)));

    // A refusal is shown as the controller worded it, and changes nothing.
    page("document.getElementById('shortcut-input').value = 'Banana+Space';"
         "document.getElementById('shortcut-save').click(); return null;");
    ASSERT_TRUE(pumpUntil([&] { return text("shortcut-notice") == ShortcutError::unsupportedDescription; },
                          std::chrono::seconds(20)))
        << text("shortcut-notice");
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");

    // The controller's events reach the page.
    controller->emit("recording-error", "Quendle can’t hear <your microphone>.");
    ASSERT_TRUE(pumpUntil([&] { return text("dictation-error") == "Quendle can’t hear <your microphone>."; },
                          std::chrono::seconds(20)));
    EXPECT_EQ(page("return window.__pageErrors;"), json::array());
}

} // namespace
} // namespace vell

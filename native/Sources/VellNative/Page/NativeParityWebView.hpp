#pragma once

#include "Session/TrustedWebDocument.hpp"
#include "WebView/WebView.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

class Executor;
class NativeParityBridgeHost;
class NativeParityWebBridge;

// The main window's content: one web view showing the application's page ("web/index.html" in the
// resource folder), its navigation policy, and the script bridge through which the page drives
// the controller. Made once per main-window content; the view, its coordinator and its bridge live
// as long as this object. The page API script gives the page four globals: __VELL_NATIVE__ with
// invoke(command, args) and listen(event, callback), and __VELL_NATIVE_RESOLVE, _REJECT and _EMIT,
// which the bridge calls.
//
// Only the trusted page itself (and about:blank, the failure page) may be shown, in any frame;
// a link to an "https" address opens in the default browser instead. A page that cannot be
// shown gives the built-in failure page, whose reason is only logged. When the web process that
// runs the page ends (a crash, the memory limit), the page is loaded again in a new one.
//
// Main thread only.
class NativeParityWebView {
  public:
    static constexpr std::string_view messageHandlerName = "vell";
    static constexpr std::string_view pageFolder = "web";
    static constexpr std::string_view pageFile = "index.html";
    static const std::string pageAPIScript;
    static const std::string failurePage;

    struct Options {
        // Where "web" is; none when the application's resources cannot be found.
        std::optional<std::filesystem::path> resourceFolder = defaultResourceFolder();
        // Error lines of the web view's log channel.
        std::function<void(const std::string&)> logError = systemLogError;
        // The end of the page's web process, for the support log; the word says why.
        std::function<void(const std::string&)> recordWebProcessEnd = supportLogWebProcessEnd;
    };

    // More ends of the web process than this within `reloadWindowSeconds` show the failure page
    // instead of loading the page again, so a page that takes its process down cannot loop.
    static constexpr int maximumReloads = 3;
    static constexpr double reloadWindowSeconds = 60;

    // The application folder's "share", none when the running executable cannot be told.
    static std::optional<std::filesystem::path> defaultResourceFolder();
    static void systemLogError(const std::string& line);
    static void supportLogWebProcessEnd(const std::string& reason);

    // Navigation delegate of the web view.
    struct Coordinator {
        std::shared_ptr<NativeParityWebBridge> bridge;
        std::optional<TrustedWebDocument> trustedDocument;

        bool decidePolicy(const WebNavigationAction& action) const;
        void didFinish() const;
    };

    // Makes the web view, attaches its bridge to `controller` and starts loading the page.
    // `executor` runs the page's commands and must outlive the bridge.
    NativeParityWebView(const std::shared_ptr<NativeParityBridgeHost>& controller, Executor& executor);
    NativeParityWebView(const std::shared_ptr<NativeParityBridgeHost>& controller, Executor& executor,
                        Options options);
    ~NativeParityWebView();
    NativeParityWebView(const NativeParityWebView&) = delete;
    NativeParityWebView& operator=(const NativeParityWebView&) = delete;

    GtkWidget* widget() const noexcept { return webView_->widget(); }
    const std::shared_ptr<WebView>& webView() const noexcept { return webView_; }
    const Coordinator& coordinator() const noexcept { return coordinator_; }

    // Logs the reason and shows the built-in failure page (address about:blank).
    void showStartupFailure(const std::string& reason);

  private:
    void didFail(const WebLoadFailure& failure);
    // The page's web process ended: logs it and loads the page again (see maximumReloads).
    void webProcessEnded(const std::string& reason);

    Options options_;
    Coordinator coordinator_;
    // The trusted page's address once it was found; none while the failure page stands for it.
    std::optional<std::string> pageURL_;
    std::vector<std::chrono::steady_clock::time_point> recentEnds_;
    // Declared last: destroyed first, so no callback of the view reaches a half-destroyed object.
    std::shared_ptr<WebView> webView_;
};

} // namespace vell

/*
 * Shows the application's page in a web view and falls back to a built-in page when that fails.
 * The constructor makes the view and the bridge, connects the callbacks and only then starts a
 * load, so the first load already has its policy and its message handler. From then on the view's
 * callbacks drive everything: navigation questions and finished loads go to the coordinator, while
 * failed loads and ended web processes are handled by the owning object. The stored page address
 * decides whether a process end brings back the page or the failure page.
 */
#include "Page/NativeParityWebView.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Page/NativeParityBridgeHost.hpp"
#include "Page/NativeParityWebBridge.hpp"
#include "Session/StandardPath.hpp"
#include "Support/VellSupportLog.hpp"
#include "Workspace/DefaultApplication.hpp"

#include <glib.h>

#include <utility>

namespace vell {

// Four globals and nothing else: the page's API object, and the three functions the bridge's
// replies and events call. Request ids start at 1 on every page load.
const std::string NativeParityWebView::pageAPIScript = R"JS((function () {
  var sequence = 0;
  var pending = new Map();
  var listeners = new Map();
  window.__VELL_NATIVE__ = {
    invoke: function (command, args) {
      if (args === undefined) args = {};
      var id = ++sequence;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        window.webkit.messageHandlers.vell.postMessage({ id: id, command: command, args: args });
      });
    },
    listen: function (event, callback) {
      var set = listeners.get(event) || new Set();
      set.add(callback);
      listeners.set(event, set);
      return Promise.resolve(function () { set.delete(callback); });
    }
  };
  window.__VELL_NATIVE_RESOLVE = function (id, value) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    entry.resolve(value);
  };
  window.__VELL_NATIVE_REJECT = function (id, error) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    entry.reject(new Error(error));
  };
  window.__VELL_NATIVE_EMIT = function (event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (callback) {
      if (set.has(callback)) callback({ payload: payload });
    });
  };
})();
)JS";

// Style is inline and nothing is fetched from elsewhere, so this page can be shown even when the
// resource folder is missing.
const std::string NativeParityWebView::failurePage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; background: #1c1c1e; color: #f5f5f7;
  font-family: system-ui, sans-serif; }
main { max-width: 520px; padding: 40px; }
h1 { font-size: 25px; margin: 0 0 12px; }
p { color: #a9a9b0; line-height: 1.5; }
</style>
</head>
<body>
<main>
<h1>Quendle couldn’t load its interface</h1>
<p>Quit Quendle and open it again. If this keeps happening, rebuild or reinstall the app.</p>
</main>
</body>
</html>
)HTML";

// An exception from the folder lookup becomes none here. The constructor answers none with the
// failure page, so a missing folder does not stop the window from being made.
std::optional<std::filesystem::path> NativeParityWebView::defaultResourceFolder() {
    try {
        return ApplicationFolder::shareDirectory();
    } catch (...) {
        return std::nullopt;
    }
}

void NativeParityWebView::systemLogError(const std::string& line) {
    // The line is an argument of "%s", not the format itself, so a percent sign in a path or an
    // address is printed as it stands.
    g_log_structured("com.vell.app", G_LOG_LEVEL_WARNING, "CATEGORY", "WebView", "MESSAGE", "%s",
                     line.c_str());
}

void NativeParityWebView::supportLogWebProcessEnd(const std::string& reason) {
    VellSupportLog::shared()->record("web_process_ended", "error", {{"reason", reason}});
}

bool NativeParityWebView::Coordinator::decidePolicy(const WebNavigationAction& action) const {
    // WebKit does not say which frame navigates, so every frame is held to the main frame's rule:
    // only the trusted page or about:blank. A new window is never the main frame.
    const bool isMainFrame = !action.opensNewWindow;
    // Views the action's own string without copying it, so it is valid during this call only.
    const std::optional<std::string_view> url =
        action.url ? std::optional<std::string_view>(*action.url) : std::nullopt;
    if (trustedDocument && trustedDocument->allows(url, isMainFrame)) return true;
    if (url && *url == "about:blank" && isMainFrame) return true;
    // The navigation is refused in this view even when the browser takes the address, so the page
    // stays where it is. A link with another scheme, such as "http:", is refused and opened
    // nowhere.
    if (action.isLinkActivation && url && url->starts_with("https:")) DefaultApplication::open(*action.url);
    return false;
}

// The address is not looked at: whichever load the view reports as finished is passed on, as long
// as the controller still lives.
void NativeParityWebView::Coordinator::didFinish() const {
    if (!bridge) return;
    if (auto controller = bridge->controller()) controller->interfaceDidFinishLoading();
}

NativeParityWebView::NativeParityWebView(const std::shared_ptr<NativeParityBridgeHost>& controller,
                                         Executor& executor)
    : NativeParityWebView(controller, executor, Options()) {}

NativeParityWebView::NativeParityWebView(const std::shared_ptr<NativeParityBridgeHost>& controller,
                                         Executor& executor, Options options)
    : options_(std::move(options)) {
    std::shared_ptr<NativeParityWebBridge> bridge = NativeParityWebBridge::create(controller, executor);
    webView_ =
        std::make_shared<WebView>(WebView::Configuration{std::string(messageHandlerName), pageAPIScript});
    webView_->setDelegate({
        [this](const WebNavigationAction& action) { return coordinator_.decidePolicy(action); },
        [this] { coordinator_.didFinish(); },
        [this](const WebLoadFailure& failure) { didFail(failure); },
        [this](const std::string& reason) { webProcessEnded(reason); },
    });
    // Handler and controller are connected before a load begins, so the page's first command finds
    // a receiver. The coordinator's shared pointer keeps the bridge alive, since the view's
    // handler holds it weakly.
    bridge->setWebView(webView_);
    coordinator_.bridge = bridge;
    controller->attach(bridge);

    // Without a folder no trusted document is set, so the policy lets nothing but about:blank
    // through and the bridge drops what is posted.
    if (!options_.resourceFolder) {
        showStartupFailure("The application resource directory is unavailable.");
        return;
    }
    // The path is made absolute and then freed of dot parts, so that one spelling serves the file
    // test, the load and the trust check: "/opt/./app" gives "/opt/app/web/index.html".
    const std::filesystem::path webFolder = std::filesystem::absolute(*options_.resourceFolder) / pageFolder;
    const std::string page = (webFolder / pageFile).lexically_normal().string();
    TrustedWebDocument trusted(StandardPath::fileURL(page));
    // Both must know the document before the load starts. Otherwise the policy would refuse the
    // page's own navigation and the bridge would drop its messages. The bridge gets a copy first,
    // because the coordinator's line moves the object away.
    bridge->setTrustedDocument(trusted);
    coordinator_.trustedDocument = std::move(trusted);
    // WebKit cannot narrow file access to the web folder; its file-URL access settings stay off.
    // Anything but a file there (a folder would be listed) counts as missing.
    std::error_code ignored;
    // This overload reports a failed lookup as false instead of throwing, so an unreadable path
    // ends in the failure page too.
    if (std::filesystem::is_regular_file(page, ignored)) {
        pageURL_ = StandardPath::fileURL(page);
        webView_->loadURL(*pageURL_);
    } else
        showStartupFailure("The bundled Quendle interface is missing.");
}

NativeParityWebView::~NativeParityWebView() = default;

void NativeParityWebView::showStartupFailure(const std::string& reason) {
    if (options_.logError) options_.logError("Unable to load the bundled interface: " + reason);
    webView_->loadHTML(failurePage);
}

void NativeParityWebView::webProcessEnded(const std::string& reason) {
    if (options_.logError)
        options_.logError("The page's web process ended (" + reason + "); loading it again.");
    if (options_.recordWebProcessEnd) options_.recordWebProcessEnd(reason);
    const auto now = std::chrono::steady_clock::now();
    // A double count of seconds does not convert by itself to the clock's own ticks, hence the
    // cast.
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(reloadWindowSeconds));
    // Old ends are forgotten before the new one is counted. Ends at 0, 10 and 20 seconds each load
    // the page again, and a fourth at 30 shows the failure page. Were the fourth at 65, the one at
    // 0 would be dropped, three would remain and the page would load again.
    std::erase_if(recentEnds_, [&](auto at) { return now - at > window; });
    recentEnds_.push_back(now);
    if (!pageURL_) {
        // The failure page stood there: show it again.
        webView_->loadHTML(failurePage);
        return;
    }
    if (static_cast<int>(recentEnds_.size()) > maximumReloads) {
        showStartupFailure("The page's web process keeps ending.");
        return;
    }
    webView_->loadURL(*pageURL_);
}

void NativeParityWebView::didFail(const WebLoadFailure& failure) {
    // A navigation that was refused or cancelled leaves the page where it is.
    if (failure.interrupted) return;
    showStartupFailure(failure.description);
}

} // namespace vell

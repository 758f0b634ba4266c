#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace vell {

// A navigation the page or one of its frames asks for.
struct WebNavigationAction {
    std::optional<std::string> url;
    // Frames are not told apart: a navigation of the page and one of any of its frames look the
    // same. Only a request for a new window is known to leave the page.
    bool opensNewWindow = false;
    bool isLinkActivation = false;
};

struct WebLoadFailure {
    std::string description;
    // The load was cancelled or stopped by a navigation decision, not broken.
    bool interrupted = false;
};

// One web view with a content set of its own: a script run at document start in the top frame of
// every document it loads, and one named message handler through which the page posts messages
// (`window.webkit.messageHandlers.<name>.postMessage(body)`).
//
// Main thread only: every call, and every callback, on the thread that runs GTK. Callbacks are
// never called once the WebView is destroyed. The widget may outlive this object inside a GTK
// container; it then stays empty and silent. When the widget is destroyed first, the view counts
// as gone: currentURL() answers none and nothing more is loaded or evaluated.
class WebView {
  public:
    struct Configuration {
        std::string messageHandlerName;
        std::string documentStartScript;
    };

    // Every callback is optional.
    struct Delegate {
        // Answers whether to allow a navigation; without an answer every navigation is allowed.
        std::function<bool(const WebNavigationAction&)> decidePolicy;
        // A document finished loading.
        std::function<void()> didFinish;
        // A load failed (no didFinish follows); the document before it, if any, stays.
        std::function<void(const WebLoadFailure&)> didFail;
        // The process that ran the page ended ("crashed", "memory limit" or "terminated"); the view
        // shows nothing until a document is loaded again.
        std::function<void(const std::string& reason)> webProcessTerminated;
    };
    // A message posted to the handler: its body as JSON text, none when it has no JSON form.
    using ScriptMessageHandler = std::function<void(std::optional<std::string>)>;

    explicit WebView(const Configuration& configuration);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    void setDelegate(Delegate delegate);
    void setScriptMessageHandler(ScriptMessageHandler handler);

    // The GTK widget to place in a window; owned by this object (and by a container holding it).
    GtkWidget* widget() const noexcept;
    bool exists() const noexcept;

    void loadURL(const std::string& url);
    // An HTML document without a base address: its address is "about:blank".
    void loadHTML(const std::string& html);
    // Runs a script in the page; its result and its errors are dropped.
    void evaluateScript(const std::string& script);
    std::optional<std::string> currentURL() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vell

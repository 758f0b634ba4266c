#pragma once

#include "Session/TrustedWebDocument.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vell {

class Executor;
class NativeParityBridgeHost;
class WebView;

// The two-way script bridge of the main window's page. The page posts {id, command, args} to
// the "vell" handler; each message that passes the trust and shape checks becomes its own task
// on the main executor, which runs the command through the controller and settles the page's
// request by id (replies may come in another order than the requests). The controller pushes
// events to the page's listeners through emit().
//
// Main thread only. The bridge holds the web view and the controller weakly: without a web view
// replies and events are dropped, without a controller messages are. Nothing is queued or
// retried. A request too long or nested too deep to read is answered with the invalid-request
// error; any other message that fails a check (no integer id or string command, an untrusted
// document) is dropped without a word, and nothing is logged.
class NativeParityWebBridge : public std::enable_shared_from_this<NativeParityWebBridge> {
  public:
    // A bridge is only ever made with its controller; `executor` runs the command tasks and must
    // outlive the bridge. Throws std::invalid_argument without a controller.
    static std::shared_ptr<NativeParityWebBridge>
    create(const std::shared_ptr<NativeParityBridgeHost>& controller, Executor& executor);
    ~NativeParityWebBridge();
    NativeParityWebBridge(const NativeParityWebBridge&) = delete;
    NativeParityWebBridge& operator=(const NativeParityWebBridge&) = delete;

    // Points the bridge at its web view and becomes the view's message handler.
    void setWebView(const std::shared_ptr<WebView>& webView);
    void setTrustedDocument(std::optional<TrustedWebDocument> document);
    const std::optional<TrustedWebDocument>& trustedDocument() const noexcept { return trustedDocument_; }
    // None once the controller is gone.
    std::shared_ptr<NativeParityBridgeHost> controller() const noexcept { return controller_.lock(); }

    // One posted message: its body as JSON text, none when the page's value had no JSON form.
    void didReceiveScriptMessage(const std::optional<std::string>& body);

    // Settles the page's request `id`: resolved with `value`, or rejected with an Error whose
    // message is `error`.
    void reply(std::int64_t id, const nlohmann::json& value, const std::optional<std::string>& error);

    // Calls the page's listeners of `event` with {payload}. False when there is no web view to
    // take it (the event is then lost).
    bool emit(const std::string& event, const nlohmann::json& payload);

  private:
    NativeParityWebBridge(const std::shared_ptr<NativeParityBridgeHost>& controller, Executor& executor);
    bool evaluate(const std::string& script);

    std::weak_ptr<WebView> webView_;
    std::optional<TrustedWebDocument> trustedDocument_;
    std::weak_ptr<NativeParityBridgeHost> controller_;
    Executor& executor_;
};

} // namespace vell

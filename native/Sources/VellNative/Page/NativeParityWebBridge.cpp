/*
 * Carries commands from the page to the controller and sends results and events back as script
 * calls. A posted message passes the document check and the decoder, then runs as its own task,
 * which answers through the bridge with the id the page gave. Replies and events both end in one
 * function that runs script in the web view. The view and the trusted document are set separately
 * after creation, and until both are there an incoming message goes no further.
 */
#include "Page/NativeParityWebBridge.hpp"

#include "Base/Async/Task.hpp"
#include "Base/Json.hpp"
#include "Page/NativeParityBridgeHost.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityJSON.hpp"
#include "Page/NativeParityPageRequest.hpp"
#include "WebView/WebView.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace vell {

namespace {

// The bridge and its controller are held for as long as the command runs, so its reply still
// goes out while the web view lives.
Task<void> runCommand(std::weak_ptr<NativeParityWebBridge> weakBridge,
                      std::weak_ptr<NativeParityBridgeHost> weakController, NativeParityPageRequest request) {
    // Locked before the first suspension and kept in the coroutine's frame, so neither object can
    // be destroyed while the command is awaited.
    std::shared_ptr<NativeParityWebBridge> bridge = weakBridge.lock();
    std::shared_ptr<NativeParityBridgeHost> controller = weakController.lock();
    if (!bridge || !controller) co_return;
    nlohmann::json value;
    // Tells success from failure for the single reply below. A command that succeeds with JSON
    // null leaves this empty and still resolves.
    std::optional<std::string> error;
    try {
        nlohmann::json result = co_await controller->invoke(request.command, std::move(request.arguments));
        value = std::move(result);
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "The operation could not be completed.";
    }
    bridge->reply(request.id, error ? nlohmann::json() : value, error);
}

} // namespace

std::shared_ptr<NativeParityWebBridge>
NativeParityWebBridge::create(const std::shared_ptr<NativeParityBridgeHost>& controller, Executor& executor) {
    if (!controller) throw std::invalid_argument("a script bridge needs its controller");
    // The private constructor is out of reach for std::make_shared, hence the plain new. Shared
    // ownership from the start is what makes weak_from_this usable later.
    return std::shared_ptr<NativeParityWebBridge>(new NativeParityWebBridge(controller, executor));
}

NativeParityWebBridge::NativeParityWebBridge(const std::shared_ptr<NativeParityBridgeHost>& controller,
                                             Executor& executor)
    : controller_(controller), executor_(executor) {}

NativeParityWebBridge::~NativeParityWebBridge() {
    if (auto view = webView_.lock()) view->setScriptMessageHandler({});
}

void NativeParityWebBridge::setWebView(const std::shared_ptr<WebView>& webView) {
    // The old view is detached first, so its page can no longer post here. Passing null does just
    // that and stops.
    if (auto previous = webView_.lock()) previous->setScriptMessageHandler({});
    webView_ = webView;
    if (!webView) return;
    // The view keeps this handler, so a strong pointer in it would tie the bridge's life to the
    // view's.
    std::weak_ptr<NativeParityWebBridge> weakSelf = weak_from_this();
    webView->setScriptMessageHandler([weakSelf](std::optional<std::string> body) {
        if (auto self = weakSelf.lock()) self->didReceiveScriptMessage(body);
    });
}

void NativeParityWebBridge::setTrustedDocument(std::optional<TrustedWebDocument> document) {
    trustedDocument_ = std::move(document);
}

void NativeParityWebBridge::didReceiveScriptMessage(const std::optional<std::string>& body) {
    // Messages come only from this bridge's own view. Which frame posted cannot be known here;
    // the navigation policy keeps every frame on the trusted page or about:blank instead.
    if (!trustedDocument_) return;
    const std::shared_ptr<WebView> view = webView_.lock();
    // Asked for each message, not once per load, because the view may have moved on to about:blank
    // since the document was set.
    if (!view || !trustedDocument_->allows(view->currentURL(), true)) return;
    if (!body) return;
    std::optional<NativeParityPageRequest> request = NativeParityPageRequest::decode(*body);
    if (!request) {
        // A request too long or too deep to read still gets its answer.
        if (const std::optional<std::int64_t> id = NativeParityPageRequest::unreadableRequestID(*body))
            reply(*id, nullptr, std::string(NativeParityError::invalidArgumentsText));
        return;
    }
    spawn(executor_, runCommand(weak_from_this(), controller_, std::move(*request)));
}

void NativeParityWebBridge::reply(std::int64_t id, const nlohmann::json& value,
                                  const std::optional<std::string>& error) {
    // The id goes in as digits and the rest as encoded expressions read through their value
    // member: id 7 with an error gives window.__VELL_NATIVE_REJECT(7, followed by the encoded text
    // and .value).
    if (error)
        evaluate("window.__VELL_NATIVE_REJECT(" + std::to_string(id) + ", " +
                 NativeParityJSON::string(*error) + ".value)");
    else
        evaluate("window.__VELL_NATIVE_RESOLVE(" + std::to_string(id) + ", " +
                 NativeParityJSON::string(value) + ".value)");
}

bool NativeParityWebBridge::emit(const std::string& event, const nlohmann::json& payload) {
    const std::string name = NativeParityJSON::string(event);
    const std::string encoded = NativeParityJSON::string(payload);
    return evaluate("window.__VELL_NATIVE_EMIT(" + name + ".value, " + encoded + ".value)");
}

// True means that the script was handed to the view, not that it ran or found a listener.
bool NativeParityWebBridge::evaluate(const std::string& script) {
    auto view = webView_.lock();
    if (!view || !view->exists()) return false;
    view->evaluateScript(script);
    return true;
}

} // namespace vell

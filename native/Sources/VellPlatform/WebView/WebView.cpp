#include "WebView/WebView.hpp"

#include <webkit2/webkit2.h>

#include <utility>

namespace vell {

struct WebView::Impl {
    WebKitUserContentManager* contentManager = nullptr;
    WebKitWebView* view = nullptr;
    std::string handlerName;
    Delegate delegate;
    ScriptMessageHandler messageHandler;
    bool destroyed = false;
    // WebKit ends a failed load with a "finished" event as well; that one is no finished document.
    bool failedLoadEnding = false;

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE; // what to do with a response WebKit knows
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebNavigationAction navigation;
        if (WebKitURIRequest* request = webkit_navigation_action_get_request(action))
            if (const char* uri = webkit_uri_request_get_uri(request)) navigation.url = uri;
        navigation.opensNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        navigation.isLinkActivation =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        const bool allowed = !self->delegate.decidePolicy || self->delegate.decidePolicy(navigation);
        if (allowed)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->failedLoadEnding = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (std::exchange(self->failedLoadEnding, false)) return;
        if (self->delegate.didFinish) self->delegate.didFinish();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->failedLoadEnding = true;
        WebLoadFailure failure;
        failure.description = error && error->message ? error->message : "The page could not be loaded.";
        failure.interrupted =
            error &&
            ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
             (error->domain == WEBKIT_POLICY_ERROR &&
              error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
        // A copy: the callback may load another document, which may replace the delegate's state.
        auto didFail = self->delegate.didFail;
        if (didFail) didFail(failure);
        return TRUE; // no error page of WebKit's own
    }

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->messageHandler) return;
        std::optional<std::string> body;
        if (JSCValue* value = webkit_javascript_result_get_js_value(result)) {
            if (char* json = jsc_value_to_json(value, 0)) {
                body = json;
                g_free(json);
            }
            // A value without JSON form leaves its exception in the page's context; clear it there.
            if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
        }
        auto handler = self->messageHandler;
        handler(std::move(body));
    }

    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* word = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                                : "terminated";
        // A copy: the callback loads the page again, which may replace the delegate's state.
        auto terminated = self->delegate.webProcessTerminated;
        if (terminated) terminated(word);
    }

    static void onDestroy(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->destroyed = true; }
};

WebView::WebView(const Configuration& configuration) : impl_(std::make_unique<Impl>()) {
    // Our pages are local documents: no back-forward cache and the smallest memory caches serve
    // them, and leave less for the web process to hold.
    static const bool cacheModelSet = [] {
        webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        return true;
    }();
    (void)cacheModelSet;
    Impl& impl = *impl_;
    impl.handlerName = configuration.messageHandlerName;
    impl.contentManager = webkit_user_content_manager_new();
    const std::string signal = "script-message-received::" + impl.handlerName;
    g_signal_connect(impl.contentManager, signal.c_str(), G_CALLBACK(&Impl::onScriptMessage), &impl);
    webkit_user_content_manager_register_script_message_handler(impl.contentManager,
                                                                impl.handlerName.c_str());
    if (!configuration.documentStartScript.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            configuration.documentStartScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl.contentManager, script);
        webkit_user_script_unref(script);
    }

    impl.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(impl.contentManager));
    g_object_ref_sink(impl.view);
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), &impl);
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(&Impl::onLoadChanged), &impl);
    g_signal_connect(impl.view, "load-failed", G_CALLBACK(&Impl::onLoadFailed), &impl);
    g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated), &impl);
    g_signal_connect(impl.view, "destroy", G_CALLBACK(&Impl::onDestroy), &impl);

    // Under the page, before it draws and where it does not, the window's own background.
    GdkRGBA background;
    if (gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(impl.view)), "theme_bg_color",
                                       &background))
        webkit_web_view_set_background_color(impl.view, &background);
}

WebView::~WebView() {
    Impl& impl = *impl_;
    g_signal_handlers_disconnect_by_data(impl.view, &impl);
    g_signal_handlers_disconnect_by_data(impl.contentManager, &impl);
    webkit_user_content_manager_unregister_script_message_handler(impl.contentManager,
                                                                  impl.handlerName.c_str());
    g_object_unref(impl.view);
    g_object_unref(impl.contentManager);
}

void WebView::setDelegate(Delegate delegate) {
    impl_->delegate = std::move(delegate);
}

void WebView::setScriptMessageHandler(ScriptMessageHandler handler) {
    impl_->messageHandler = std::move(handler);
}

GtkWidget* WebView::widget() const noexcept {
    return GTK_WIDGET(impl_->view);
}

bool WebView::exists() const noexcept {
    return !impl_->destroyed;
}

void WebView::loadURL(const std::string& url) {
    if (!impl_->destroyed) webkit_web_view_load_uri(impl_->view, url.c_str());
}

void WebView::loadHTML(const std::string& html) {
    if (!impl_->destroyed) webkit_web_view_load_html(impl_->view, html.c_str(), nullptr);
}

void WebView::evaluateScript(const std::string& script) {
    if (impl_->destroyed) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> WebView::currentURL() const {
    if (impl_->destroyed) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(impl_->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

} // namespace vell

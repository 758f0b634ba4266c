/*
 * Turns the page's JSON arguments into calls on the legal controller and its results back into
 * JSON. Two helpers read the arguments, one strict and one lenient, and each command then makes a
 * single controller call. Commands that wait for the user are coroutines holding a shared pointer
 * to the controller; the others borrow it for the length of the call.
 */
#include "Legal/VellLegalBridgeCommands.hpp"

#include "Base/Uuid.hpp"
#include "Page/NativeParityError.hpp"

#include <string>

namespace vell::VellLegalBridgeCommands {

namespace {

std::string requiredString(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) throw NativeParityError::invalidArguments();
    const auto found = arguments.find(key);
    // The type is tested before get, so a number or null surfaces as invalidArguments and not as
    // the JSON library's own type error.
    if (found == arguments.end() || !found->is_string()) throw NativeParityError::invalidArguments();
    return found->get<std::string>();
}

// Never throws for a missing or odd value: {"agree": "true"} and {"agree": 1} both give false, so
// only a real true can count as consent.
bool optionalBoolean(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return false;
    const auto found = arguments.find(key);
    return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

nlohmann::json flowStatus(const VellLegalController& controller) {
    return controller.pendingPayload();
}

nlohmann::json review(VellLegalController& controller, const nlohmann::json& arguments) {
    // All three strings are read before the controller is called, so a bad argument leaves the
    // flow untouched.
    const std::string id = requiredString(arguments, "id");
    const std::string key = requiredString(arguments, "key");
    const std::string sha256 = requiredString(arguments, "sha256");
    controller.reviewInApp(id, key, sha256);
    return true;
}

nlohmann::json complete(VellLegalController& controller, const nlohmann::json& arguments) {
    const std::string id = requiredString(arguments, "id");
    return controller.completeInApp(id, optionalBoolean(arguments, "agree"),
                                    optionalBoolean(arguments, "adult"));
}

nlohmann::json cancel(VellLegalController& controller, const nlohmann::json& arguments) {
    // The controller compares this id as a Uuid, unlike the other commands, which pass the text
    // on; malformed text must therefore be refused here.
    const auto id = Uuid::parse(requiredString(arguments, "id"));
    if (!id) throw NativeParityError::invalidArguments();
    controller.cancelInApp(*id);
    return true;
}

// Both parameters are by value because the coroutine can outlast its caller while the file chooser
// is open.
Task<nlohmann::json> save(std::shared_ptr<VellLegalController> controller, nlohmann::json arguments) {
    const std::string id = requiredString(arguments, "id");
    const std::string key = requiredString(arguments, "key");
    co_await controller->saveInApp(id, key);
    co_return true;
}

nlohmann::json status(const VellLegalController& controller) {
    return controller.store().onboardingAccepted();
}

Task<nlohmann::json> onboarding(std::shared_ptr<VellLegalController> controller) {
    bool answer = co_await controller->requestOnboarding();
    co_return answer;
}

Task<nlohmann::json> library(std::shared_ptr<VellLegalController> controller) {
    co_await controller->showLibrary();
    co_return true;
}

} // namespace vell::VellLegalBridgeCommands

#pragma once

#include "Base/Async/Task.hpp"
#include "Legal/VellLegalController.hpp"

#include <nlohmann/json.hpp>

#include <memory>

// What the page's legal commands do, one function per command, with their argument rules: a
// string argument must be a string, "agree" and "adult" count as false unless they are Booleans,
// and "legal_cancel" needs a UUID. A missing or mistyped argument throws
// NativeParityError::invalidArguments; the controller's own errors pass through unchanged.
// `arguments` is the page's argument object. Main thread only.
namespace vell::VellLegalBridgeCommands {

// "legal_flow_status": the waiting flow's payload, or null.
nlohmann::json flowStatus(const VellLegalController& controller);
// "legal_review" {"id", "key", "sha256"}: true.
nlohmann::json review(VellLegalController& controller, const nlohmann::json& arguments);
// "legal_complete" {"id", "agree"?, "adult"?}: the completion's Boolean.
nlohmann::json complete(VellLegalController& controller, const nlohmann::json& arguments);
// "legal_cancel" {"id": a UUID}: true, also when no flow matched.
nlohmann::json cancel(VellLegalController& controller, const nlohmann::json& arguments);
// "legal_save" {"id", "key"}: true once the chooser has closed.
Task<nlohmann::json> save(std::shared_ptr<VellLegalController> controller, nlohmann::json arguments);
// "legal_status": whether the onboarding documents are accepted in their current versions.
nlohmann::json status(const VellLegalController& controller);
// "legal_onboarding": the onboarding request's answer.
Task<nlohmann::json> onboarding(std::shared_ptr<VellLegalController> controller);
// "legal_library": true once the library has been closed.
Task<nlohmann::json> library(std::shared_ptr<VellLegalController> controller);

} // namespace vell::VellLegalBridgeCommands

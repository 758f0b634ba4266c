#pragma once

#include "Page/NativeParityPageEvents.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vell::PageEvent {

// Why `payload` is not what the page expects with event `name` (an unknown name included); none
// when it fits. Fixed sentences are checked word for word, dictionaries key by key. Lives with the
// controller: the sentences it checks are the controller's.
std::optional<std::string> payloadProblem(std::string_view name, const nlohmann::json& payload);

} // namespace vell::PageEvent

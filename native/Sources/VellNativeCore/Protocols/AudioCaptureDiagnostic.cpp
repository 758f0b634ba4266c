/*
 * Converts a capture diagnostic to and from JSON, with the stage written as text. Both directions
 * use one name table, indexed by the enum's numeric value.
 */
#include "Protocols/AudioCaptureDiagnostic.hpp"

#include <array>

namespace vell {

namespace {
// The order must match Stage, since the position is the value: directStart is 4 and finds the
// fifth name. A new stage needs its name at the same position.
constexpr std::array<std::string_view, 10> kStageRawValues = {
    "resolveDevice", "directPrepare", "directObserve",  "directValidate", "directStart",
    "engineBind",    "engineFormat",  "engineValidate", "engineStart",    "engineConfiguration"};
} // namespace

// The index is not range-checked, so stage must be one of the declared cases.
std::string_view AudioCaptureDiagnostic::rawValue(Stage stage) noexcept {
    return kStageRawValues[static_cast<std::size_t>(stage)];
}

std::optional<AudioCaptureDiagnostic::Stage>
AudioCaptureDiagnostic::stageFromRawValue(std::string_view rawValue) noexcept {
    for (std::size_t index = 0; index < kStageRawValues.size(); ++index) {
        if (kStageRawValues[index] == rawValue) return static_cast<Stage>(index);
    }
    return std::nullopt;
}

JsonObjectWriter AudioCaptureDiagnostic::toJson() const {
    JsonObjectWriter object;
    object.put("stage", rawValue(stage)).putOptional("status", status);
    return object;
}

AudioCaptureDiagnostic AudioCaptureDiagnostic::fromJson(const JsonObjectReader& object) {
    return AudioCaptureDiagnostic(object.requiredEnum("stage", &AudioCaptureDiagnostic::stageFromRawValue),
                                  object.optionalInt<std::int32_t>("status"));
}

} // namespace vell

#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// Where a capture failed: the step, and the system call's result code when there was one.
struct AudioCaptureDiagnostic {
    // Raw values equal the case names; "direct" stages belong to the direct hardware backend,
    // "engine" stages to the audio-engine backend.
    enum class Stage : std::uint8_t {
        resolveDevice,
        directPrepare,
        directObserve,
        directValidate,
        directStart,
        engineBind,
        engineFormat,
        engineValidate,
        engineStart,
        engineConfiguration,
    };

    AudioCaptureDiagnostic(Stage stage, std::optional<std::int32_t> status) : stage(stage), status(status) {}

    Stage stage;
    std::optional<std::int32_t> status;

    friend bool operator==(const AudioCaptureDiagnostic&, const AudioCaptureDiagnostic&) = default;

    static std::string_view rawValue(Stage stage) noexcept;
    static std::optional<Stage> stageFromRawValue(std::string_view rawValue) noexcept;

    // Keys "stage" then "status" (left out when absent). An unknown stage fails the decoding.
    JsonObjectWriter toJson() const;
    static AudioCaptureDiagnostic fromJson(const JsonObjectReader& object);
};

} // namespace vell

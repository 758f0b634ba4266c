#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/Uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vell {

// One command line from the application to the audio worker.
struct AudioWorkerCommand {
    static constexpr std::int64_t version = 2;

    // The actions the worker knows; `action` stays a free string so that an unknown one reaches
    // the worker and is refused there as a protocol violation.
    static constexpr std::string_view actionStart = "start";
    static constexpr std::string_view actionStop = "stop";
    static constexpr std::string_view actionPrepare = "prepare";
    static constexpr std::string_view actionInvalidate = "invalidate";
    static constexpr std::string_view actionShutdown = "shutdown";

    // Command lines: the worker reads with a single-byte reader, up to this many bytes, waiting
    // this long for each; the application writes each within writeTimeout.
    static constexpr std::size_t maximumLineBytes = 4'096;
    static constexpr double readTimeoutSeconds = 86'400.0;
    static constexpr double writeTimeoutSeconds = 1.0;

    AudioWorkerCommand(std::string action, Uuid session, std::optional<std::uint32_t> deviceID,
                       std::optional<std::string> deviceUID, Uuid epoch)
        : epoch(epoch), action(std::move(action)), session(session), deviceID(deviceID),
          deviceUID(std::move(deviceUID)) {}

    // Always `version` when built here; a decoded command carries what the line said.
    std::int64_t protocolVersion = version;
    Uuid epoch;
    std::string action;
    Uuid session;
    std::optional<std::uint32_t> deviceID;
    std::optional<std::string> deviceUID;

    friend bool operator==(const AudioWorkerCommand&, const AudioWorkerCommand&) = default;

    JsonObjectWriter toJson() const;
    static AudioWorkerCommand fromJson(const JsonObjectReader& object);
    // One line of JSON without the newline. Throws JsonEncodingError / JsonDecodingError.
    std::string encode() const;
    static AudioWorkerCommand decode(std::string_view line);
};

} // namespace vell

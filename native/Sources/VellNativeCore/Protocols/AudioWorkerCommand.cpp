/*
 * Turns a worker command into one line of JSON and back. Decoding checks the shape only, so an
 * unknown action or another protocol version still yields a command, which AudioWorkerCommandGuard
 * then refuses.
 */
#include "Protocols/AudioWorkerCommand.hpp"

#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

namespace vell {

JsonObjectWriter AudioWorkerCommand::toJson() const {
    JsonObjectWriter object;
    object.put("protocolVersion", protocolVersion)
        .put("epoch", epoch)
        .put("action", action)
        .put("session", session)
        .putOptional("deviceID", deviceID)
        .putOptional("deviceUID", deviceUID);
    return object;
}

AudioWorkerCommand AudioWorkerCommand::fromJson(const JsonObjectReader& object) {
    AudioWorkerCommand command(object.requiredString("action"), object.requiredUuid("session"),
                               object.optionalInt<std::uint32_t>("deviceID"),
                               object.optionalString("deviceUID"), object.requiredUuid("epoch"));
    // The constructor leaves protocolVersion at the current version, so it is overwritten with the
    // received one. Without this a line saying 3 would pass the guard as 2.
    command.protocolVersion = object.requiredInt<std::int64_t>("protocolVersion");
    return command;
}

std::string AudioWorkerCommand::encode() const {
    return writeJson(toJson().value());
}

AudioWorkerCommand AudioWorkerCommand::decode(std::string_view line) {
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell

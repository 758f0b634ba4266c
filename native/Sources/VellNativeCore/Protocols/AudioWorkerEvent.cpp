/*
 * Turns a worker event into one line of JSON and back, nesting the route and the diagnostic as
 * objects of their own. Decoding settles presence and types only; whether the kind, the sequence
 * and the samples make sense is decided by AudioWorkerEventGuard.
 */
#include "Protocols/AudioWorkerEvent.hpp"

#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

#include <utility>

namespace vell {

// fields is taken by value, so the strings, the route and the sample bytes can be moved out of it
// instead of copied.
AudioWorkerEvent::AudioWorkerEvent(Fields fields)
    : epoch(fields.epoch), sequence(fields.sequence), reusedPreparation(fields.reusedPreparation),
      kind(std::move(fields.kind)), session(fields.session), samples(std::move(fields.samples)),
      level(fields.level), message(std::move(fields.message)), route(std::move(fields.route)),
      failureKind(std::move(fields.failureKind)), diagnostic(fields.diagnostic) {}

JsonObjectWriter AudioWorkerEvent::toJson() const {
    JsonObjectWriter object;
    object.put("protocolVersion", protocolVersion)
        .put("epoch", epoch)
        .putOptional("sequence", sequence)
        .putOptional("reusedPreparation", reusedPreparation)
        .put("kind", kind)
        .put("session", session)
        .putOptionalData("samples", samples)
        .putOptional("level", level)
        .putOptional("message", message);
    // The nested values are converted by their own toJson, hence the explicit tests. Their place
    // between the calls keeps the key order message, route, failureKind, diagnostic.
    if (route) object.put("route", route->toJson());
    object.putOptional("failureKind", failureKind);
    if (diagnostic) object.put("diagnostic", diagnostic->toJson());
    return object;
}

AudioWorkerEvent AudioWorkerEvent::fromJson(const JsonObjectReader& object) {
    const auto route = object.optionalObject("route");
    const auto diagnostic = object.optionalObject("diagnostic");
    // Designated initializers must follow the declaration order of Fields, which differs from the
    // key order on the wire. Moving a member there means moving its line here.
    AudioWorkerEvent event({
        .kind = object.requiredString("kind"),
        .session = object.requiredUuid("session"),
        .samples = object.optionalData("samples"),
        .level = object.optionalDouble("level"),
        .message = object.optionalString("message"),
        .route = route ? std::optional(AudioCaptureRoute::fromJson(*route)) : std::nullopt,
        .failureKind = object.optionalString("failureKind"),
        .epoch = object.requiredUuid("epoch"),
        .sequence = object.optionalInt<std::uint64_t>("sequence"),
        .reusedPreparation = object.optionalBool("reusedPreparation"),
        .diagnostic =
            diagnostic ? std::optional(AudioCaptureDiagnostic::fromJson(*diagnostic)) : std::nullopt,
    });
    // The constructor fills in the current version, so the received one is stored afterwards. An
    // event that says 3 keeps 3, and AudioWorkerEventGuard::check answers unsupportedVersion.
    event.protocolVersion = object.requiredInt<std::int64_t>("protocolVersion");
    return event;
}

std::string AudioWorkerEvent::encode() const {
    return writeJson(toJson().value());
}

AudioWorkerEvent AudioWorkerEvent::decode(std::string_view line) {
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell

/*
 * Turns an event into one line of JSON and back. toJson and fromJson name the same nine keys, so a
 * field added to one has to be added to the other; encode and decode only add the step between
 * JSON and text. Decoding checks shape and not meaning: a foreign version or an unknown kind comes
 * through unchanged, and RecognitionWorkerContract::judge turns it down later.
 */
#include "Protocols/RecognitionWorkerEvent.hpp"

#include "Base/Json.hpp"

namespace vell {

// Inside the parentheses each name is the parameter and not the member it hides, so the moves
// empty the arguments and leave the fields filled.
RecognitionWorkerEvent::RecognitionWorkerEvent(Uuid session, std::optional<Uuid> request, std::string kind,
                                               std::optional<std::string> text,
                                               std::optional<std::int64_t> milliseconds,
                                               std::optional<std::string> failureKind,
                                               std::optional<double> progress,
                                               std::optional<std::string> directory)
    : version(currentVersion), session(session), request(request), kind(std::move(kind)),
      text(std::move(text)), milliseconds(milliseconds), failureKind(std::move(failureKind)),
      progress(progress), directory(std::move(directory)) {}

nlohmann::ordered_json RecognitionWorkerEvent::toJson() const {
    JsonObjectWriter w;
    w.put("version", version)
        .put("session", session)
        .putOptional("request", request)
        .put("kind", kind)
        .putOptional("text", text)
        .putOptional("milliseconds", milliseconds)
        .putOptional("failureKind", failureKind)
        .putOptional("progress", progress)
        .putOptional("directory", directory);
    return std::move(w).value();
}

std::string RecognitionWorkerEvent::encode() const {
    return writeJson(toJson());
}

RecognitionWorkerEvent RecognitionWorkerEvent::fromJson(const nlohmann::json& value) {
    const JsonObjectReader o(value);
    // Starts out with the current version, which the next line replaces with the one received. If
    // a later read throws, the half-filled event is discarded with the stack.
    RecognitionWorkerEvent event;
    event.version = o.requiredInt<std::int64_t>("version");
    event.session = o.requiredUuid("session");
    event.request = o.optionalUuid("request");
    event.kind = o.requiredString("kind");
    event.text = o.optionalString("text");
    event.milliseconds = o.optionalInt<std::int64_t>("milliseconds");
    event.failureKind = o.optionalString("failureKind");
    event.progress = o.optionalDouble("progress");
    event.directory = o.optionalString("directory");
    return event;
}

RecognitionWorkerEvent RecognitionWorkerEvent::decode(std::string_view line) {
    return fromJson(parseJsonObject(line));
}

} // namespace vell

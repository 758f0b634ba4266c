/*
 * Builds commands for the recognition worker and converts them to and from one line of JSON. A
 * command made by the public constructor gets the current version and a fresh request identifier,
 * whereas a decoded one keeps the values it was sent with. The action names come from one table
 * that writing and reading share.
 */
#include "Protocols/RecognitionWorkerCommand.hpp"

#include "Base/Json.hpp"

namespace vell {
namespace {

// Each action needs a row here, as both the writer and fromJson() take its name from this table.
constexpr JsonEnumCase<RecognitionWorkerCommand::Action> kActions[] = {
    {"prepare", RecognitionWorkerCommand::Action::prepare},
    {"begin", RecognitionWorkerCommand::Action::begin},
    {"append", RecognitionWorkerCommand::Action::append},
    {"final", RecognitionWorkerCommand::Action::final},
    {"validate", RecognitionWorkerCommand::Action::validate},
    {"install", RecognitionWorkerCommand::Action::install},
};

} // namespace

std::string_view rawValue(RecognitionWorkerCommand::Action action) noexcept {
    return jsonEnumRaw(kActions, action);
}

std::optional<RecognitionWorkerCommand::Action> recognitionActionFromRawValue(std::string_view raw) noexcept {
    return jsonEnumFromRaw(kActions, raw);
}

// The request identifier is drawn anew on every call, so two commands built from the same
// arguments still differ. To send the same request again, keep the command instead of rebuilding
// it.
RecognitionWorkerCommand::RecognitionWorkerCommand(Uuid session, Action action, std::string profile,
                                                   std::string directory,
                                                   std::optional<std::string> audioPath,
                                                   std::optional<std::vector<std::uint8_t>> samples)
    : version(currentVersion), session(session), request(Uuid::random()), action(action),
      profile(std::move(profile)), directory(std::move(directory)), audioPath(std::move(audioPath)),
      samples(std::move(samples)) {}

nlohmann::ordered_json RecognitionWorkerCommand::toJson() const {
    JsonObjectWriter w;
    // Keys are put in the order they are to appear on the line. The last two belong to optional
    // fields and go through the optional forms of put.
    w.put("version", version)
        .put("session", session)
        .put("request", request)
        .put("action", rawValue(action))
        .put("profile", profile)
        .put("directory", directory)
        .putOptional("audioPath", audioPath)
        .putOptionalData("samples", samples);
    return std::move(w).value();
}

std::string RecognitionWorkerCommand::encode() const {
    return writeJson(toJson());
}

RecognitionWorkerCommand RecognitionWorkerCommand::fromJson(const nlohmann::json& value) {
    const JsonObjectReader o(value);
    // Starts from a default command because the public constructor would replace the version and
    // request identifier with its own. Each field that constructor sets is assigned below, with a
    // missing required key ending the read before a command is returned.
    RecognitionWorkerCommand command;
    command.version = o.requiredInt<std::int64_t>("version");
    command.session = o.requiredUuid("session");
    command.request = o.requiredUuid("request");
    command.action = o.requiredEnum("action", kActions);
    command.profile = o.requiredString("profile");
    command.directory = o.requiredString("directory");
    command.audioPath = o.optionalString("audioPath");
    command.samples = o.optionalData("samples");
    return command;
}

RecognitionWorkerCommand RecognitionWorkerCommand::decode(std::string_view line) {
    // The parsed value is a temporary that lives until fromJson() has returned, long enough for
    // the reader inside it.
    return fromJson(parseJsonObject(line));
}

} // namespace vell

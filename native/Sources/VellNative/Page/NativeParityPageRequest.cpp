#include "Page/NativeParityPageRequest.hpp"

#include "Base/Json.hpp"

namespace vell {

std::optional<NativeParityPageRequest> NativeParityPageRequest::decode(const std::string& body) {
    try {
        const nlohmann::json message = parseJson(body);
        if (!message.is_object() || !message.contains("id") || !message.contains("command"))
            return std::nullopt;
        NativeParityPageRequest request;
        request.id = JsonRead::integer<std::int64_t>(message.at("id"), "id");
        request.command = JsonRead::string(message.at("command"), "command");
        const auto args = message.find("args");
        request.arguments = args != message.end() && args->is_object() ? *args : nlohmann::json::object();
        return request;
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

} // namespace vell

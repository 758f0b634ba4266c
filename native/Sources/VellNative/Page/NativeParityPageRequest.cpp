#include "Page/NativeParityPageRequest.hpp"

#include "Base/Json.hpp"

namespace vell {

namespace {

// Watches the top level of a message for its "id" and "command"; everything deeper is only
// counted through. nlohmann's SAX parser keeps its own stack, so depth costs no recursion.
class TopLevelScan final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<std::int64_t> id;
    bool hasCommand = false;
    bool isObject = false;

    bool null() override { return value(nullptr); }
    bool boolean(bool flag) override { return value(flag); }
    bool number_integer(number_integer_t number) override { return value(number); }
    bool number_unsigned(number_unsigned_t number) override { return value(number); }
    bool number_float(number_float_t number, const string_t&) override { return value(number); }
    bool string(string_t& text) override { return value(depth_ == 1 && key_ == "command" ? text : ""); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) isObject = true;
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
    // Both seen: the rest need not be read. The page's messages come from its script's objects,
    // whose JSON never repeats a key.
    bool complete() const { return id && hasCommand; }

  private:
    // A later member of the same name replaces an earlier one, as in the decoder. Containers
    // count as null: neither is an id or a command.
    bool value(const nlohmann::json& member) {
        if (depth_ != 1) return true;
        if (key_ == "id") {
            id.reset();
            try {
                id = JsonRead::integer<std::int64_t>(member, "id");
            } catch (const JsonDecodingError&) {
            }
        }
        if (key_ == "command") hasCommand = member.is_string();
        key_.clear();
        return !complete();
    }

    std::size_t depth_ = 0;
    std::string key_;
};

} // namespace

std::optional<NativeParityPageRequest> NativeParityPageRequest::decode(const std::string& body) {
    if (body.size() > maximumBodyBytes) return std::nullopt;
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

std::optional<std::int64_t> NativeParityPageRequest::unreadableRequestID(const std::string& body) {
    TopLevelScan scan;
    bool read = false;
    try {
        read = nlohmann::json::sax_parse(body, &scan, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if ((!read && !scan.complete()) || !scan.isObject || !scan.hasCommand) return std::nullopt;
    return scan.id;
}

} // namespace vell

#include "VellPlatform/Updates/UpdateFeed.hpp"

#include "Base/Base64.hpp"
#include "VellPlatform/Updates/UpdateError.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <charconv>
#include <memory>

namespace vell::UpdateFeed {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

[[noreturn]] void malformed(const std::string& detail) {
    throw UpdateError(UpdateErrorCase::feedMalformed, detail);
}

const std::string& stringMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        malformed(std::string("\"") + key + "\" is not a string");
    return found->get_ref<const std::string&>();
}

std::vector<std::uint8_t> base64Member(const nlohmann::json& object, const char* key) {
    auto bytes = Base64::decode(stringMember(object, key));
    if (!bytes) malformed(std::string("\"") + key + "\" is not Base64");
    return std::move(*bytes);
}

std::optional<std::vector<std::uint64_t>> parts(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part =
            version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos) return numbers;
        start = dot + 1;
    }
}

} // namespace

bool verifySignature(std::span<const std::uint8_t> publicKey, std::string_view message,
                     std::span<const std::uint8_t> signature) {
    if (publicKey.size() != publicKeyBytes || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::vector<UpdateItem> verifiedItems(std::string_view envelopeText,
                                      std::span<const std::uint8_t> publicKey) {
    const nlohmann::json envelope = nlohmann::json::parse(envelopeText, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) malformed("the envelope is not a JSON object");
    const std::vector<std::uint8_t> feedBytes = base64Member(envelope, "feed");
    const std::vector<std::uint8_t> signature = base64Member(envelope, "signature");
    const std::string_view feedText(reinterpret_cast<const char*>(feedBytes.data()), feedBytes.size());
    if (!verifySignature(publicKey, feedText, signature))
        throw UpdateError(UpdateErrorCase::feedNotTrusted, "");

    const nlohmann::json feed = nlohmann::json::parse(feedText, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) malformed("the feed is not a JSON object");
    const auto list = feed.find("items");
    if (list == feed.end() || !list->is_array()) malformed("\"items\" is not a list");
    std::vector<UpdateItem> items;
    for (const nlohmann::json& entry : *list) {
        if (!entry.is_object()) malformed("an item is not an object");
        UpdateItem item;
        item.version = stringMember(entry, "version");
        item.displayVersion = stringMember(entry, "displayVersion");
        item.url = stringMember(entry, "url");
        const auto length = entry.find("length");
        if (length == entry.end() || !length->is_number_integer() || length->get<std::int64_t>() <= 0)
            malformed("\"length\" is not a positive whole number");
        item.length = length->get<std::int64_t>();
        item.signature = base64Member(entry, "signature");
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto left = parts(a);
    auto right = parts(b);
    if (!left || !right) return std::nullopt;
    const std::size_t count = std::max(left->size(), right->size());
    left->resize(count, 0);
    right->resize(count, 0);
    if (*left == *right) return 0;
    return *left < *right ? -1 : 1;
}

std::optional<UpdateItem> newestAbove(const std::vector<UpdateItem>& items, std::string_view runningVersion) {
    const UpdateItem* best = nullptr;
    for (const UpdateItem& item : items) {
        const auto aboveRunning = compareVersions(item.version, runningVersion);
        if (!aboveRunning || *aboveRunning <= 0) continue;
        if (best == nullptr || compareVersions(item.version, best->version).value_or(0) > 0) best = &item;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

} // namespace vell::UpdateFeed

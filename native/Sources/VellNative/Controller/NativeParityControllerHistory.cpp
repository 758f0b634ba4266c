// The history payloads that read the controller's data store.

#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

namespace vell {

Task<nlohmann::json> NativeParityController::historyPayload(
    std::vector<std::pair<std::string, std::optional<std::string>>> queryItems) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // Entries kept back by a failed save are listed too, marked, until a later save writes them.
    co_return co_await NativeParityHistoryPayloads::historyPayload(self->dataStore, std::move(queryItems), {},
                                                                   self->unsavedHistory);
}

Task<nlohmann::json> NativeParityController::historyInsightsPayload() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const double now = self->clock().wall() - kReferenceDateUnixSeconds;
    co_return co_await NativeParityHistoryPayloads::historyInsightsPayload(self->dataStore, now);
}

} // namespace vell

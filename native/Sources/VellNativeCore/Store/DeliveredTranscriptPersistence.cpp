/*
 * Runs a store append under a time limit and turns each way it can end into an Outcome, so the
 * awaiting caller needs no error handling of its own.
 */
#include "Store/DeliveredTranscriptPersistence.hpp"

#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/CancellationError.hpp"

#include <exception>

#include <utility>

namespace vell {

Task<DeliveredTranscriptPersistence::Outcome>
DeliveredTranscriptPersistence::save(TranscriptRecord record, std::shared_ptr<VellDataStore> store,
                                     std::optional<std::int64_t> limit, TimerService& timers) {
    // Owns the record and a share of the store, so the closure depends on nothing in the caller's
    // scope while it runs.
    auto append = [store, record = std::move(record), limit] {
        return store->appendTranscript(record, limit);
    };
    std::optional<Uuid> storedID;
    std::optional<std::string> reason;
    try {
        TranscriptRecord stored =
            co_await BoundedAsyncOperation::run(limitSeconds, std::move(append), timers);
        storedID = stored.id();
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        // Not passed on and not logged here: the controller reports the missing entry.
        reason = error.what();
    } catch (...) {
    }
    // Must come before the notice is taken: a failed save would otherwise use it up without
    // reporting it.
    if (!storedID) co_return Outcome::unavailable(std::move(reason));
    if (store->takeHistoryRecoveryNotification()) co_return Outcome::recovered(*storedID);
    co_return Outcome::saved(*storedID);
}

} // namespace vell

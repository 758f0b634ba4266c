#pragma once

#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Uuid.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellDataStore.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vell {

// Saves a delivered dictation into history without letting a slow or stuck store hold the
// dictation: the append gets 2 seconds. The words are already delivered; only the entry is at
// stake.
struct DeliveredTranscriptPersistence {
    static constexpr double limitSeconds = 2.0;

    class Outcome {
      public:
        enum class Kind { saved, recovered, unavailable };

        // The entry is in history under `id`.
        static Outcome saved(Uuid id) { return Outcome(Kind::saved, id); }
        // As saved, and this save took the store's pending history-recovery notice.
        static Outcome recovered(Uuid id) { return Outcome(Kind::recovered, id); }
        // The entry could not be saved in time (it may still appear later); `reason` is the
        // failure's sentence for the user (the store's error, or the time limit's).
        static Outcome unavailable(std::optional<std::string> reason = std::nullopt) {
            return Outcome(Kind::unavailable, std::nullopt, std::move(reason));
        }

        Kind kind() const noexcept { return kind_; }
        // The stored record's id; nothing for unavailable.
        const std::optional<Uuid>& id() const noexcept { return id_; }
        // Why an unavailable entry was not saved, when known.
        const std::optional<std::string>& reason() const noexcept { return reason_; }

        friend bool operator==(const Outcome&, const Outcome&) = default;

      private:
        Outcome(Kind kind, std::optional<Uuid> id, std::optional<std::string> reason = std::nullopt)
            : kind_(kind), id_(id), reason_(std::move(reason)) {}
        Kind kind_;
        std::optional<Uuid> id_;
        std::optional<std::string> reason_;
    };

    DeliveredTranscriptPersistence() = delete;

    // Appends `record` with the history limit `limit` (nothing keeps every entry). Never fails:
    // the store's error, the time limit and the caller's cancellation all give unavailable (with
    // the error's sentence, none for a cancellation), and leave the recovery notice untouched. After a
    // successful append the notice is taken.
    static Task<Outcome> save(TranscriptRecord record, std::shared_ptr<VellDataStore> store,
                              std::optional<std::int64_t> limit,
                              TimerService& timers = SystemTimerService::uptime());
};

} // namespace vell

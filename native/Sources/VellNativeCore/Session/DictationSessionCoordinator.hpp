#pragma once

#include "Base/Uuid.hpp"
#include "Base/VellError.hpp"
#include "Session/DictationLifecycle.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vell {

enum class DictationSessionFailureCase { busy, staleSession, invalidTransition };

// The state machine of the one dictation the application runs at a time, without the settings
// snapshot it carries (see DictationSessionCoordinator below). Every asynchronous step of a
// dictation hands back the generation it started under; a step of another generation is refused,
// so results of a cancelled or older dictation never disturb the current one. Checks run in the
// order generation, then idle, then the stage rule, so an old generation is always staleSession.
// A failing operation changes nothing.
class DictationSessionCoordinatorBase {
  public:
    class Stage {
      public:
        enum Value : std::uint8_t {
            idle,
            starting,
            listening,
            recovering,
            stopping,
            recognizing,
            cleaning,
            delivering,
            persisting,
        };
        static constexpr std::size_t caseCount = 9;

        constexpr Stage(Value value) noexcept : value_(value) {}
        constexpr operator Value() const noexcept { return value_; }
        constexpr Value value() const noexcept { return value_; }

        static const std::array<Stage, caseCount>& allCases() noexcept;
        // Exact, case-sensitive raw strings (also the "phase" field of the support log).
        static std::optional<Stage> fromRawValue(std::string_view rawValue) noexcept;
        std::string_view rawValue() const noexcept;

        // Whether `advance` may move from this stage to `target`; never to itself, never from idle.
        bool canAdvance(Stage target) const noexcept;
        DictationPhase phase() const noexcept;

      private:
        Value value_;
    };

    // Never shown to the user; it only tells a stale result from a wrong order.
    class Failure : public CaseError<Failure, DictationSessionFailureCase> {
      public:
        using Case = DictationSessionFailureCase;
        explicit Failure(Case c);
    };

    const Uuid& generation() const noexcept { return generation_; }
    Stage stage() const noexcept { return stage_; }
    bool deliveryCommitted() const noexcept { return deliveryCommitted_; }
    DictationLifecycle lifecycle() const noexcept { return DictationLifecycle(stage_.phase()); }

    // Throws staleSession unless `generation` is current and a dictation is active.
    void check(const Uuid& generation) const;
    // Claims the stop: true (and stopping) only for the current generation in listening or
    // recovering; false with no change otherwise.
    bool requestStop(const Uuid& generation) noexcept;
    // Moves along the stage table; delivering -> persisting also commits the delivery.
    void advance(const Uuid& generation, Stage target);

    friend bool operator==(const DictationSessionCoordinatorBase&,
                           const DictationSessionCoordinatorBase&) noexcept = default;

  protected:
    DictationSessionCoordinatorBase();

    // The stage parts of the operations that also touch the configuration.
    Uuid beginStage();
    void checkStarting(const Uuid& generation) const;
    void finishStage(const Uuid& generation);
    std::optional<Uuid> cancelActiveStage();
    void cancelStage();
    bool failStage(const Uuid& generation) noexcept;

  private:
    void checkCurrent(const Uuid& generation) const;

    Uuid generation_;
    Stage stage_ = Stage::idle;
    bool deliveryCommitted_ = false;
};

// The coordinator with the settings snapshot the dictation runs under. The snapshot is present
// exactly while a dictation is active. `Configuration` is the application's settings record; the
// coordinator only stores it, so it is a parameter here and the core does not depend on the store.
template <typename Configuration> class DictationSessionCoordinator : public DictationSessionCoordinatorBase {
  public:
    DictationSessionCoordinator() = default;

    const std::optional<Configuration>& configuration() const noexcept { return configuration_; }

    // Starts a dictation and answers its generation; throws busy unless idle.
    Uuid begin(const Configuration& configuration) {
        std::optional<Configuration> next(configuration);
        const Uuid generation = beginStage();
        configuration_ = std::move(next);
        return generation;
    }

    // Replaces the snapshot while starting; staleSession or invalidTransition otherwise.
    void configureStarting(const Uuid& generation, const Configuration& configuration) {
        std::optional<Configuration> next(configuration);
        checkStarting(generation);
        configuration_ = std::move(next);
    }

    // Ends a delivered dictation: only from persisting with the delivery committed. The
    // generation and deliveryCommitted stay as they were.
    void finish(const Uuid& generation) {
        finishStage(generation);
        configuration_.reset();
    }

    // User cancellation: answers the generation it cancelled, or none when there was nothing
    // cancellable (idle, or the text was already delivered).
    std::optional<Uuid> cancelActiveOperation() {
        std::optional<Uuid> cancelled = cancelActiveStage();
        if (cancelled) configuration_.reset();
        return cancelled;
    }

    // Shutdown: always back to idle under a new generation.
    void cancel() {
        cancelStage();
        configuration_.reset();
    }

    // A failed dictation returns to idle under the same generation; another generation does nothing.
    void fail(const Uuid& generation) noexcept {
        if (failStage(generation)) configuration_.reset();
    }

    friend bool operator==(const DictationSessionCoordinator&, const DictationSessionCoordinator&) = default;

  private:
    std::optional<Configuration> configuration_;
};

} // namespace vell

/*
 * Moves one session at a time through a fixed run of stages and refuses calls that come out of
 * order or from an earlier session. beginStage issues a fresh generation, which callers pass back
 * to advance, requestStop, finishStage and failStage. A session ends through finishStage,
 * failStage or one of the two cancel methods, and a cancel that takes effect also replaces the
 * generation. Nothing here takes a lock, so callers must not run these methods concurrently.
 */
#include "Session/DictationSessionCoordinator.hpp"

namespace vell {

namespace {

using Stage = DictationSessionCoordinatorBase::Stage;

// rawValue indexes this table by the numeric stage, so its order must match the enum: listening is
// 2 and finds its name in slot 2. A list that is too short would still compile and leave empty
// names at the end.
constexpr std::array<std::string_view, Stage::caseCount> kRawValues{
    "idle",        "starting", "listening",  "recovering", "stopping",
    "recognizing", "cleaning", "delivering", "persisting",
};

const char* caseName(DictationSessionFailureCase c) noexcept {
    switch (c) {
    case DictationSessionFailureCase::busy:
        return "busy";
    case DictationSessionFailureCase::staleSession:
        return "staleSession";
    case DictationSessionFailureCase::invalidTransition:
        return "invalidTransition";
    }
    return "";
}

} // namespace

const std::array<Stage, Stage::caseCount>& Stage::allCases() noexcept {
    static constexpr std::array<Stage, caseCount> cases{
        idle, starting, listening, recovering, stopping, recognizing, cleaning, delivering, persisting};
    return cases;
}

std::optional<Stage> Stage::fromRawValue(std::string_view rawValue) noexcept {
    // Searching through rawValue keeps both directions on the one table, so they cannot disagree.
    for (const Stage stage : allCases()) {
        if (stage.rawValue() == rawValue) return stage;
    }
    return std::nullopt;
}

std::string_view Stage::rawValue() const noexcept {
    return kRawValues[value_];
}

bool Stage::canAdvance(Stage target) const noexcept {
    // Every dictation passes through each stage in order, cleaning included even when no cleanup
    // runs; recovering may return to listening any number of times.
    switch (value_) {
    case idle:
        return false;
    case starting:
        return target == listening;
    case listening:
        return target == recovering || target == stopping;
    case recovering:
        return target == listening || target == stopping;
    case stopping:
        return target == recognizing;
    case recognizing:
        return target == cleaning;
    case cleaning:
        return target == delivering;
    case delivering:
        return target == persisting;
    // The regular way out of persisting is finishStage, not advance.
    case persisting:
        return false;
    }
    return false;
}

DictationPhase Stage::phase() const noexcept {
    switch (value_) {
    case idle:
    case starting:
        return DictationPhase::idle;
    case listening:
    case recovering:
    case stopping:
        return DictationPhase::listening;
    case recognizing:
    case cleaning:
    case delivering:
    case persisting:
        return DictationPhase::transcribing;
    }
    return DictationPhase::idle;
}

DictationSessionCoordinatorBase::Failure::Failure(Case c) : CaseError(c, caseName(c)) {}

DictationSessionCoordinatorBase::DictationSessionCoordinatorBase() : generation_(Uuid::random()) {}

void DictationSessionCoordinatorBase::checkCurrent(const Uuid& generation) const {
    // The idle test is needed because finishStage and failStage keep the generation: a late step
    // of the ended session still matches it and is refused by the stage alone.
    if (generation != generation_ || stage_ == Stage::idle) throw Failure(Failure::Case::staleSession);
}

void DictationSessionCoordinatorBase::check(const Uuid& generation) const {
    checkCurrent(generation);
}

bool DictationSessionCoordinatorBase::requestStop(const Uuid& generation) noexcept {
    if (generation != generation_) return false;
    // Two requests in a row give true, then false: the first moves to stopping, and no later stage
    // leads back to listening within the same session.
    if (stage_ != Stage::listening && stage_ != Stage::recovering) return false;
    stage_ = Stage::stopping;
    return true;
}

void DictationSessionCoordinatorBase::advance(const Uuid& generation, Stage target) {
    checkCurrent(generation);
    if (!stage_.canAdvance(target)) throw Failure(Failure::Case::invalidTransition);
    // From this move on cancelActiveStage declines, while failStage and cancelStage can still end
    // the session.
    if (stage_ == Stage::delivering && target == Stage::persisting) deliveryCommitted_ = true;
    stage_ = target;
}

Uuid DictationSessionCoordinatorBase::beginStage() {
    if (stage_ != Stage::idle) throw Failure(Failure::Case::busy);
    // A failed session keeps its generation, so a new one is drawn here; otherwise late steps of
    // the failed session would pass as steps of this one.
    generation_ = Uuid::random();
    // The flag outlives finishStage. Left true, it would make cancelActiveStage decline for the
    // whole of the next session.
    deliveryCommitted_ = false;
    stage_ = Stage::starting;
    return generation_;
}

void DictationSessionCoordinatorBase::checkStarting(const Uuid& generation) const {
    checkCurrent(generation);
    if (stage_ != Stage::starting) throw Failure(Failure::Case::invalidTransition);
}

void DictationSessionCoordinatorBase::finishStage(const Uuid& generation) {
    checkCurrent(generation);
    if (stage_ != Stage::persisting || !deliveryCommitted_) throw Failure(Failure::Case::invalidTransition);
    stage_ = Stage::idle;
}

std::optional<Uuid> DictationSessionCoordinatorBase::cancelActiveStage() {
    // Once the text is delivered a user's cancellation no longer applies.
    if (stage_ == Stage::idle || deliveryCommitted_) return std::nullopt;
    // Copied before the generation is replaced, because the caller is told which session ended.
    const Uuid cancelled = generation_;
    generation_ = Uuid::random();
    stage_ = Stage::idle;
    return cancelled;
}

// Unlike cancelActiveStage this ignores the committed delivery, and it replaces the generation
// even when idle.
void DictationSessionCoordinatorBase::cancelStage() {
    generation_ = Uuid::random();
    stage_ = Stage::idle;
}

bool DictationSessionCoordinatorBase::failStage(const Uuid& generation) noexcept {
    if (generation != generation_) return false;
    stage_ = Stage::idle;
    return true;
}

} // namespace vell

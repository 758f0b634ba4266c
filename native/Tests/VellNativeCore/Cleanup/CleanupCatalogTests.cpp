/*
 * Pins fixed values that the cleanup feature exposes: the outcome strings, the single catalog
 * model and the memory limits with their messages. Most checks compare constants and pure lookups,
 * so an intended change to such a value has to be made here too. The last test differs in that it
 * reads the running Linux kernel's memory total and compares it with the policy's own figure.
 */
#include "Cleanup/CleanupResourcePolicy.hpp"
#include "Cleanup/GrammarCorrectionOutcome.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vell {
namespace {

// Checks both directions, outcome to string and string to outcome, at each position. The size is
// asserted first because the loop indexes allCases by the length of the expected list.
TEST(GrammarCorrectionOutcome, RawValuesInDeclarationOrder) {
    const std::string_view expected[] = {"applied",     "unchanged", "rejected",    "too_short",
                                         "too_long",    "protected", "downloading", "preparing",
                                         "unavailable", "timed_out", "failed",      "off"};
    ASSERT_EQ(GrammarCorrectionOutcomes::allCases.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const GrammarCorrectionOutcome outcome = GrammarCorrectionOutcomes::allCases[i];
        EXPECT_EQ(rawValue(outcome), expected[i]);
        EXPECT_EQ(grammarCorrectionOutcomeFromRawValue(expected[i]), outcome);
    }
    // The loop ties strings to positions only; these lines tie them to the named enumerators whose
    // spelling differs from the string.
    EXPECT_EQ(rawValue(GrammarCorrectionOutcome::tooShort), "too_short");
    EXPECT_EQ(rawValue(GrammarCorrectionOutcome::tooLong), "too_long");
    EXPECT_EQ(rawValue(GrammarCorrectionOutcome::timedOut), "timed_out");
}

// Parsing is an exact match: enumerator spellings, other letter case, a leading space or a hyphen
// in place of the underscore all give nullopt.
TEST(GrammarCorrectionOutcome, OtherStringsAreNoOutcome) {
    for (std::string_view raw :
         {"tooShort", "tooLong", "timedOut", "Applied", "APPLIED", "", " applied", "too-short"}) {
        EXPECT_EQ(grammarCorrectionOutcomeFromRawValue(raw), std::nullopt) << raw;
    }
}

TEST(NativeGrammarCatalog, HoldsTheOneLightCleanupModel) {
    ASSERT_EQ(NativeGrammarCatalog::models().size(), 1u);
    const NativeGrammarModel& model = NativeGrammarCatalog::models().front();
    EXPECT_EQ(model.id, NativeGrammarCatalog::defaultModelID);
    EXPECT_EQ(model.id, "light-cleanup");
    EXPECT_EQ(model.revision, "855f67caed130e1befc571b52bd181be2e858883");
    EXPECT_EQ(model.filename, "gemma-2-2b-it-Q4_K_M.gguf");
    EXPECT_EQ(model.label, "Light Cleanup");
    // sizeMB counts millions of bytes, rounded: 1,708,582,752 / 1,000,000 = 1708.58, which gives
    // 1709.
    EXPECT_EQ(model.sizeMB, 1709);
    EXPECT_EQ(model.sizeBytes, 1'708'582'752);
    EXPECT_EQ(model.sha256, "e0aee85060f168f0f2d8473d7ea41ce2f3230c1bc1374847505ea599288a7787");
    EXPECT_EQ(std::count(model.repository.begin(), model.repository.end(), '/'), 1);

    EXPECT_EQ(NativeGrammarCatalog::model("light-cleanup"), model);
    // The catalog does not hold this id, although CleanupResourcePolicy has a memory limit for it.
    EXPECT_EQ(NativeGrammarCatalog::model("smart-cleanup"), std::nullopt);
    EXPECT_EQ(NativeGrammarCatalog::model("Light-Cleanup"), std::nullopt);
}

// The rows sit on both sides of each limit: 11999 and 12000 for light-cleanup, 15999 and 16000 for
// smart-cleanup. Unknown ids are refused however much memory there is, and zero or negative memory
// is refused too.
TEST(CleanupResourcePolicy, AllowsModelsByPhysicalMemory) {
    const std::tuple<std::string_view, std::int64_t, bool> cases[] = {
        {"light-cleanup", 11999, false}, {"light-cleanup", 12000, true},
        {"light-cleanup", 16384, true},  {"smart-cleanup", 15999, false},
        {"smart-cleanup", 16000, true},  {"smart-cleanup", 16384, true},
        {"Light-Cleanup", 65536, false}, {"", 65536, false},
        {"other", 65536, false},         {"light-cleanup", 0, false},
        {"light-cleanup", -1, false},
    };
    for (const auto& [id, memory, allowed] : cases) {
        EXPECT_EQ(CleanupResourcePolicy::isAllowed(id, memory), allowed) << id << " " << memory;
    }
}

TEST(CleanupResourcePolicy, UnavailableMessages) {
    // The escapes are the UTF-8 bytes of a curly apostrophe. A hex escape runs on through further
    // hex digits, so it ends properly here only because the next letter is t.
    EXPECT_EQ(
        CleanupResourcePolicy::unavailableMessage("smart-cleanup"),
        "This model needs at least 16 GB of memory, so it isn\xE2\x80\x99t available on this computer.");
    for (std::string_view id : {"light-cleanup", "other", ""}) {
        EXPECT_EQ(
            CleanupResourcePolicy::unavailableMessage(id),
            "Writing Cleanup needs at least 12 GB of memory on this computer. Dictation remains available "
            "without cleanup.");
    }
}

TEST(CleanupResourcePolicy, PhysicalMemoryIsTheKernelsTotal) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::int64_t kibibytes = 0;
    // Reads the first word of each line and skips the rest until the key matches. If it never
    // does, kibibytes stays 0 and the assertion below fails.
    while (meminfo >> key && key != "MemTotal:") {
        meminfo.ignore(1 << 10, '\n');
    }
    meminfo >> kibibytes;
    ASSERT_GT(kibibytes, 0);
    // The kernel reports units of 1024 bytes, and the division truncates: 16303428 gives 15921.
    EXPECT_EQ(CleanupResourcePolicy::physicalMemoryMB(), kibibytes / 1024);
}

} // namespace
} // namespace vell

#include "VellNativeRecognitionWorker/WorkerDiagnostics.hpp"

#include "RecognitionWorkerTestSupport.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

TEST(WorkerDiagnostics, LineEscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases{
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\models", "\"C:\\\\models\""},
        {"two\nlines\tand\rreturn", "\"two\\nlines\\tand\\rreturn\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"bell\x07 del\x7F", "\"bell\\u{7} del\\u{7f}\""},
        {"next\xC2\x85line", "\"next\\u{85}line\""},
        {"caf\xC3\xA9 \xE2\x80\x99", "\"caf\xC3\xA9 \xE2\x80\x99\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorkerDiagnostics::line("name", {{"k", c.value}}), "name [\"k\": " + c.written + "]\n")
            << c.value;
}

TEST(WorkerDiagnostics, LineListsEveryPairInKeyOrder) {
    EXPECT_EQ(WorkerDiagnostics::line("recognition_empty",
                                      {{"model", "parakeet-tdt-0.6b-v2"}, {"duration_ms", "1840"}}),
              "recognition_empty [\"duration_ms\": \"1840\", \"model\": \"parakeet-tdt-0.6b-v2\"]\n");
    EXPECT_EQ(WorkerDiagnostics::line("empty", {}), "empty []\n");
    EXPECT_EQ(WorkerDiagnostics::line("odd", {{"a\"b", "v"}}), "odd [\"a\\\"b\": \"v\"]\n");
}

TEST(WorkerDiagnostics, RecordWritesTheLineToStandardError) {
    test::CapturedStandardError captured;
    WorkerDiagnostics::record("speech_model_download_destination",
                              {{"profile", "whisper-small"}, {"host", "cdn.example"}});
    EXPECT_EQ(
        captured.text(),
        "speech_model_download_destination [\"host\": \"cdn.example\", \"profile\": \"whisper-small\"]\n");
}

} // namespace
} // namespace vell

#include "VellPlatform/PulseAudio/PulseSourceFormat.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

TEST(PulseSourceFormatTest, OnlyAChangedShapeOrAGoneSourceCounts) {
    PulseSource base;
    base.index = 3;
    base.name = "mic";
    base.sampleRate = 48000;
    base.channels = 2;
    base.channelMap = {1, 2};
    const PulseSourceFormat known = PulseSourceFormat::of(base);

    struct Case {
        const char* what;
        std::optional<PulseSourceFormat> known;
        std::function<void(PulseSource&)> edit;
        bool gone;
        bool changed;
    };
    const Case cases[] = {
        {"nothing", known, [](PulseSource&) {}, false, false},
        {"description, volume-like fields", known,
         [](PulseSource& s) {
             s.description = "Renamed";
             s.activePortUnavailable = true;
         },
         false, false},
        {"rate", known, [](PulseSource& s) { s.sampleRate = 44100; }, false, true},
        {"channels", known,
         [](PulseSource& s) {
             s.channels = 1;
             s.channelMap = {0};
         },
         false, true},
        {"layout only", known,
         [](PulseSource& s) {
             s.channelMap = {2, 1};
         },
         false, true},
        {"gone", known, [](PulseSource&) {}, true, true},
        {"not known before", std::nullopt, [](PulseSource& s) { s.sampleRate = 8000; }, false, false},
        {"not known and gone", std::nullopt, [](PulseSource&) {}, true, false},
    };
    for (const Case& c : cases) {
        PulseSource now = base;
        c.edit(now);
        const std::optional<PulseSource> reported = c.gone ? std::nullopt : std::optional<PulseSource>(now);
        EXPECT_EQ(PulseSourceFormat::changed(c.known, reported), c.changed) << c.what;
    }
}

} // namespace
} // namespace vell

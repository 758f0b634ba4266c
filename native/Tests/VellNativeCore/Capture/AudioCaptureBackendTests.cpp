/*
 * Pins down how the capture backend is chosen and how it is spelled outside the process. The first
 * three tests call AudioCaptureBackend directly: the two fixed spellings, then the overload that
 * takes an environment map and the one that takes a list of arguments. The last test starts
 * VellBackendProbe through runProbe and compares its one line of output, so a real process
 * environment and argv are covered too. Throughout, direct is the answer unless the exact engine
 * spelling is found.
 */
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Capture/AudioCaptureBackend.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace vell {
namespace {

TEST(AudioCaptureBackend, RawValuesAndWorkerArgumentsAreTheWireContract) {
    EXPECT_EQ(AudioCaptureBackend(AudioCaptureBackend::engine).rawValue(), "av_audio_engine");
    EXPECT_EQ(AudioCaptureBackend(AudioCaptureBackend::direct).rawValue(), "direct_core_audio");
    EXPECT_EQ(AudioCaptureBackend(AudioCaptureBackend::engine).workerArgument(), "--av-audio-engine");
    EXPECT_EQ(AudioCaptureBackend(AudioCaptureBackend::direct).workerArgument(), "--direct-core-audio");
    EXPECT_EQ(AudioCaptureBackend::fromRawValue("av_audio_engine"), AudioCaptureBackend::engine);
    EXPECT_EQ(AudioCaptureBackend::fromRawValue("direct_core_audio"), AudioCaptureBackend::direct);
    // Lookup is case-sensitive and knows only raw values. The command-line spelling is a separate
    // vocabulary, so it gives no backend here rather than engine.
    EXPECT_FALSE(AudioCaptureBackend::fromRawValue("AV_AUDIO_ENGINE").has_value());
    EXPECT_FALSE(AudioCaptureBackend::fromRawValue("--av-audio-engine").has_value());
    std::unordered_set<AudioCaptureBackend> set{AudioCaptureBackend::engine, AudioCaptureBackend::direct,
                                                AudioCaptureBackend::engine};
    EXPECT_EQ(set.size(), 2u);
}

TEST(AudioCaptureBackend, EnvironmentSelectsEngineOnlyForTheExactValue) {
    struct Case {
        AudioCaptureBackend::Environment environment;
        AudioCaptureBackend expected;
    };
    // Near misses stand beside the one accepted entry: other letter case, a leading space, a
    // trailing newline, an empty value and a lower-case variable name. Nothing is trimmed or
    // folded, and a bad value is not an error; it gives direct.
    const std::vector<Case> cases = {
        {{}, AudioCaptureBackend::direct},
        {{{"PATH", "/usr/bin"}}, AudioCaptureBackend::direct},
        {{{"VELL_AUDIO_BACKEND", "av_audio_engine"}}, AudioCaptureBackend::engine},
        {{{"VELL_AUDIO_BACKEND", "AV_AUDIO_ENGINE"}}, AudioCaptureBackend::direct},
        {{{"VELL_AUDIO_BACKEND", " av_audio_engine"}}, AudioCaptureBackend::direct},
        {{{"VELL_AUDIO_BACKEND", "av_audio_engine\n"}}, AudioCaptureBackend::direct},
        {{{"VELL_AUDIO_BACKEND", "direct_core_audio"}}, AudioCaptureBackend::direct},
        {{{"VELL_AUDIO_BACKEND", ""}}, AudioCaptureBackend::direct},
        {{{"vell_audio_backend", "av_audio_engine"}}, AudioCaptureBackend::direct},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioCaptureBackend::configured(c.environment), c.expected)
            << (c.environment.empty() ? "(empty)"
                                      : c.environment.begin()->first + "=" + c.environment.begin()->second);
    }
}

TEST(AudioCaptureBackend, WorkerArgumentsSelectEngineAtAnyPositionAndDirectOtherwise) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(AudioCaptureBackend::configured(Args{}), AudioCaptureBackend::direct);
    EXPECT_EQ(AudioCaptureBackend::configured(Args{"/bin/worker", "--direct-core-audio"}),
              AudioCaptureBackend::direct);
    EXPECT_EQ(AudioCaptureBackend::configured(Args{"/bin/worker"}), AudioCaptureBackend::direct);
    // The engine argument is found even at index 0, where a program path normally stands, so the
    // search covers the whole list.
    EXPECT_EQ(AudioCaptureBackend::configured(Args{"--av-audio-engine"}), AudioCaptureBackend::engine);
    EXPECT_EQ(
        AudioCaptureBackend::configured(Args{"/bin/worker", "--direct-core-audio", "--av-audio-engine"}),
        AudioCaptureBackend::engine);
    EXPECT_EQ(AudioCaptureBackend::configured(Args{"/bin/worker", "--AV-AUDIO-ENGINE"}),
              AudioCaptureBackend::direct);
    // The whole argument has to match, so the suffix =1 turns it into an unknown argument, which
    // leaves the default in place.
    EXPECT_EQ(AudioCaptureBackend::configured(Args{"/bin/worker", "--av-audio-engine=1"}),
              AudioCaptureBackend::direct);
}

// Runs the probe with exactly the given environment and arguments after the program path.
std::string runProbe(const std::vector<std::string>& environment, const std::vector<std::string>& arguments) {
    ChildProcess child({.executable = std::string(VELL_TEST_BIN_DIR) + "/VellBackendProbe",
                        .arguments = arguments,
                        .environment = environment,
                        .pipeStandardOutput = true});
    std::string output;
    char buffer[256];
    // Reads to end of file before waiting for the exit. In the other order, a child that filled
    // the pipe would block on its write and never exit.
    for (;;) {
        const ssize_t count = read(child.standardOutput(), buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            // Reached on end of file (0) or on a read error other than EINTR; an interrupted read
            // goes round the loop again.
            break;
        }
    }
    // The deadline is a point in uptime, not a duration, hence the addition. A bad exit is
    // recorded as a failure and the output is still returned; gtest's ASSERT macros would need a
    // function returning void.
    const auto termination = child.waitForExit(uptimeNow() + 60.0);
    EXPECT_EQ(termination, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0}));
    return output;
}

TEST(AudioCaptureBackend, RealChildChoosesFromItsOwnEnvironmentAndCommandLine) {
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // The two halves of the expected line are independent. In the last case the environment says
    // direct and the arguments say engine, and the unrelated --watch-devices in front does not
    // hide the engine argument.
    const std::vector<Case> cases = {
        {{}, {}, "environment=direct_core_audio arguments=direct_core_audio\n"},
        {{"VELL_AUDIO_BACKEND=av_audio_engine"},
         {},
         "environment=av_audio_engine arguments=direct_core_audio\n"},
        {{"VELL_AUDIO_BACKEND=Av_Audio_Engine"},
         {},
         "environment=direct_core_audio arguments=direct_core_audio\n"},
        {{"VELL_AUDIO_BACKEND= av_audio_engine"},
         {},
         "environment=direct_core_audio arguments=direct_core_audio\n"},
        {{"HOME=/nowhere", "VELL_AUDIO_BACKEND=av_audio_engine"},
         {"--direct-core-audio"},
         "environment=av_audio_engine arguments=direct_core_audio\n"},
        // The worker never reads the environment: only its arguments count.
        {{"VELL_AUDIO_BACKEND=direct_core_audio"},
         {"--watch-devices", "--av-audio-engine"},
         "environment=direct_core_audio arguments=av_audio_engine\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runProbe(c.environment, c.arguments), c.expected)
            << (c.environment.empty() ? "" : c.environment.back()) << " / " << c.arguments.size()
            << " arguments";
    }
}

} // namespace
} // namespace vell

// The workers as their input reaches them: the recognition worker's command loop over real pipes
// (on the scripted speech runtimes, since no model can exist here), the cleanup worker's request
// loop (on its real runtime, with no model file to load), and the command lines the audio and
// clipboard workers are started with.
#include "FuzzTargets.hpp"

#include "Base/JsonDecodingError.hpp"
#include "Base/Signals.hpp"
#include "Base/UnicodeText.hpp"
#include "Capture/AudioCaptureBackend.hpp"
#include "Capture/AudioInputDevice.hpp"
#include "Cleanup/GrammarSafetyContract.hpp"
#include "ClipboardWorker.hpp"
#include "NativeGrammarRuntime.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerContract.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNativeAudioWorker/AudioWorker.hpp"
#include "VellNativeEnhancementWorker.hpp"
#include "VellNativeRecognitionWorker/EventWriter.hpp"
#include "VellNativeRecognitionWorker/RecognitionWorker.hpp"
#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"
#include "VellNativeRecognitionWorker/ScriptedParakeetRuntime.hpp"
#include "VellNativeRecognitionWorker/ScriptedVoiceActivityModel.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace vell::Fuzz {

namespace {

using Action = RecognitionWorkerCommand::Action;
using Kind = RecognitionWorkerEvent::Kind;

// A model folder and a speech detector that pass their pinned checks, and a few recordings; the
// input names them as "@MODELS" and "@RECORDINGS", which the target replaces with the real paths.
struct WorkerFixture {
    std::filesystem::path root = freshFolder("recognition-worker");
    std::filesystem::path models = root / "models";
    std::filesystem::path recordings = root / "recordings";
    std::vector<PinnedModelFile> detectorFiles = test::generatePinnedFiles(
        root / "detector", {{"model.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                            {"model.mlmodelc/weights/weight.bin", 0, "", std::nullopt}});
    std::vector<PinnedModelFile> parakeetFiles =
        test::generatePinnedFiles(models, {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                           {"Decoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt},
                                           {"parakeet_vocab.json", 0, "", std::nullopt}});

    WorkerFixture() {
        std::filesystem::create_directories(recordings);
        // One second of a loud tone (speech to the scripted detector), half a second of silence,
        // and an odd byte count.
        std::string tone(32'000, '\0');
        for (std::size_t i = 0; i < tone.size() / 2; ++i) {
            const auto sample = static_cast<std::int16_t>(12'000 * std::sin(static_cast<double>(i) * 0.2));
            tone[2 * i] = static_cast<char>(sample & 0xFF);
            tone[2 * i + 1] = static_cast<char>((sample >> 8) & 0xFF);
        }
        writeBytes(recordings / "speech.s16", tone);
        writeBytes(recordings / "silence.s16", std::string(16'000, '\0'));
        writeBytes(recordings / "odd.s16", std::string(301, '\x10'));
    }
};

const WorkerFixture& workerFixture() {
    static const WorkerFixture fixture;
    return fixture;
}

std::string replaced(std::string text, std::string_view placeholder, const std::string& path) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + path.size()))
        text.replace(at, placeholder.size(), path);
    return text;
}

std::string_view terminal(Action action) {
    switch (action) {
    case Action::prepare:
    case Action::begin:
        return Kind::ready;
    case Action::append:
        return Kind::accepted;
    default:
        return Kind::result;
    }
}

// The input is the command stream, sent down a pipe that is then closed; the loop's events are
// read from another. The loop must end with a status of its table, and answer the commands it
// read in order, each with one event the client's own rules take as that command's answer:
// the expected kind, or "failed" for the last one when the status says an action failed. A
// command that breaks the protocol (72) gets no answer; an unreadable line (75) ends the loop
// after every command before it was answered.
void recognitionWorker(const std::uint8_t* data, std::size_t size) {
    const WorkerFixture& fixture = workerFixture();
    std::string input = replaced(std::string(bytes(data, size)), "@MODELS", fixture.models.native());
    input = replaced(std::move(input), "@RECORDINGS", fixture.recordings.native());

    // The commands as the loop will read them, up to the first line it cannot take.
    std::vector<RecognitionWorkerCommand> commands;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\n', start);
        if (end == std::string::npos || end - start > RecognitionResourcePolicy::commandLineReadLimit) break;
        try {
            commands.push_back(
                RecognitionWorkerCommand::decode(std::string_view(input).substr(start, end - start)));
        } catch (const JsonDecodingError&) {
            break;
        }
        // Installing downloads into the folder the command names, creating it: only the fixture's.
        if (commands.back().action == Action::install && commands.back().directory != fixture.models.native())
            return;
        start = end + 1;
    }

    RecognitionWorkerDependencies dependencies;
    auto parakeet = std::make_shared<test::ScriptedParakeetRuntime>();
    parakeet->setFallback({"hello world", 0.9f, std::nullopt});
    dependencies.parakeetRuntime = parakeet;
    dependencies.voiceActivityRuntime = std::make_shared<test::ScriptedVoiceActivityRuntime>();
    dependencies.speechDetectorDirectory = fixture.root / "detector";
    dependencies.speechDetectorFiles = fixture.detectorFiles;
    dependencies.parakeetFiles = fixture.parakeetFiles;

    // Both pipes hold a whole exchange, so no thread has to feed or drain them: the commands go in
    // before the loop starts, the events are read once it has ended.
    constexpr int pipeBytes = 1 << 18;
    if (input.size() > pipeBytes / 2) return;
    int commandPipe[2];
    int eventPipe[2];
    if (::pipe2(commandPipe, O_CLOEXEC) != 0 || ::pipe2(eventPipe, O_CLOEXEC) != 0) violated("no pipe");
    if (::fcntl(commandPipe[1], F_SETPIPE_SZ, pipeBytes) < pipeBytes ||
        ::fcntl(eventPipe[1], F_SETPIPE_SZ, pipeBytes) < pipeBytes)
        violated("pipes cannot hold a megabyte");
    WorkerPipeIO::configure(commandPipe[0]);
    if (::write(commandPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        violated("the commands do not fit the pipe");
    ::close(commandPipe[1]);
    int status = -1;
    {
        EventWriter events(eventPipe[1]);
        ::close(eventPipe[1]);
        status = RecognitionWorker::run(commandPipe[0], events, dependencies);
    }
    ::close(commandPipe[0]);
    std::string output;
    char buffer[65536];
    for (ssize_t count; (count = ::read(eventPipe[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) violated("the events cannot be read");
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(eventPipe[0]);

    VELL_FUZZ_CHECK(status == RecognitionWorker::finished || status == RecognitionWorker::protocolViolation ||
                    status == RecognitionWorker::actionFailed ||
                    status == RecognitionWorker::unreadableCommand);
    VELL_FUZZ_CHECK(output.empty() || output.back() == '\n');
    std::vector<RecognitionWorkerEvent> answers;
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = output.find('\n', start);
        VELL_FUZZ_CHECK(end - start <= EventWriter::maximumEventBytes);
        const auto event =
            RecognitionWorkerEvent::decode(std::string_view(output).substr(start, end - start));
        start = end + 1;
        VELL_FUZZ_CHECK(event.version == RecognitionWorkerEvent::currentVersion);
        if (event.kind == Kind::partial) {
            VELL_FUZZ_CHECK(!event.request);
            continue;
        }
        if (event.kind == Kind::progress) {
            VELL_FUZZ_CHECK(answers.size() < commands.size());
            VELL_FUZZ_CHECK(commands[answers.size()].action == Action::install);
            continue;
        }
        VELL_FUZZ_CHECK(answers.size() < commands.size());
        const RecognitionWorkerCommand& command = commands[answers.size()];
        const auto verdict = RecognitionWorkerContract::judge(command, event).disposition;
        using Disposition = RecognitionWorkerContract::EventVerdict::Disposition;
        VELL_FUZZ_CHECK(verdict == Disposition::terminal || verdict == Disposition::failed);
        VELL_FUZZ_CHECK(event.kind == Kind::failed || event.kind == terminal(command.action));
        if (event.kind == Kind::failed) VELL_FUZZ_CHECK(event.failureKind && event.text);
        answers.push_back(event);
    }
    for (std::size_t i = 0; i + 1 < answers.size(); ++i)
        VELL_FUZZ_CHECK(answers[i].kind != Kind::failed);
    const bool lastFailed = !answers.empty() && answers.back().kind == Kind::failed;
    VELL_FUZZ_CHECK(lastFailed == (status == RecognitionWorker::actionFailed));
    switch (status) {
    case RecognitionWorker::finished: {
        VELL_FUZZ_CHECK(!answers.empty());
        const Action last = commands[answers.size() - 1].action;
        VELL_FUZZ_CHECK(last == Action::validate || last == Action::install);
        break;
    }
    case RecognitionWorker::protocolViolation:
        VELL_FUZZ_CHECK(answers.size() < commands.size());
        break;
    case RecognitionWorker::unreadableCommand:
        VELL_FUZZ_CHECK(answers.size() == commands.size());
        break;
    default:
        break;
    }
}

// The input split at NUL bytes is a command line. The audio worker's mode follows the first of
// its mode arguments found anywhere, and the backend argument the application passes is read
// back as the same backend whatever else is on the line; the clipboard worker takes exactly one
// argument, its pasteboard's name, and refuses every other count before doing anything.
void workerArguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    const std::string_view text = bytes(data, size);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto has = [&arguments](std::string_view argument) {
        return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };

    const AudioWorker::Mode mode = AudioWorker::mode(arguments);
    VELL_FUZZ_CHECK((mode == AudioWorker::Mode::listDevices) == has("--devices"));
    VELL_FUZZ_CHECK((mode == AudioWorker::Mode::watchDevices) ==
                    (!has("--devices") && has("--watch-devices")));
    const bool engineNamed = has(AudioCaptureBackend(AudioCaptureBackend::engine).workerArgument());
    VELL_FUZZ_CHECK((AudioCaptureBackend::configured(arguments) == AudioCaptureBackend::engine) ==
                    engineNamed);
    for (const AudioCaptureBackend backend : {AudioCaptureBackend::engine, AudioCaptureBackend::direct}) {
        std::vector<std::string> line{std::string(backend.workerArgument())};
        line.insert(line.end(), arguments.begin(), arguments.end());
        const AudioCaptureBackend read = AudioCaptureBackend::configured(line);
        VELL_FUZZ_CHECK(read == backend || (backend == AudioCaptureBackend::direct && engineNamed));
        VELL_FUZZ_CHECK(AudioCaptureBackend::fromRawValue(read.rawValue()) == read);
    }

    std::vector<char*> argv{const_cast<char*>("VellNativeClipboardWorker")};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto name = ClipboardWorker::selectionName(static_cast<int>(argv.size() - 1), argv.data());
    VELL_FUZZ_CHECK(name.has_value() == (arguments.size() == 1));
    if (name) VELL_FUZZ_CHECK(*name == std::string_view(arguments[0].c_str()));
}

// The audio worker's one-shot device list ("--devices"), as the application reads it: only the
// decoding error may come out, and what decodes encodes to one line that decodes to the same
// devices and encodes the same again.
void deviceList(const std::uint8_t* data, std::size_t size) {
    std::vector<AudioInputDevice> devices;
    try {
        devices = AudioInputDevice::decodeList(bytes(data, size));
    } catch (const JsonDecodingError&) {
        return;
    }
    const std::string line = AudioInputDevice::encodeList(devices);
    VELL_FUZZ_CHECK(line.find('\n') == std::string::npos);
    const auto again = AudioInputDevice::decodeList(line);
    VELL_FUZZ_CHECK(again == devices);
    VELL_FUZZ_CHECK(AudioInputDevice::encodeList(again) == line);
}

// Byte 0, bit 0: whether the cleanup documents are accepted; the rest goes down the request pipe,
// which is then closed. The loop's answers are exactly those of the protocol, worked out here
// line by line: each request is answered with one line carrying its session and request, in
// order; without acceptance the text comes back untouched as unavailable, with it the trimmed
// text with its eligibility outcome, or unavailable since no model can load. An unreadable line,
// an answer over its size limit and the end of the input end the loop as an input/output fault,
// another version or session as a protocol mismatch, an accepted shutdown as a clean end.
void cleanupWorker(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const bool accepted = (data[0] & 1) != 0;
    const std::string_view input = bytes(data + 1, size - 1);
    constexpr int pipeBytes = 1 << 20;
    if (input.size() > pipeBytes / 8) return;

    using Worker = VellNativeEnhancementWorker;
    std::string expected;
    int expectedStatus = Worker::ioFault;
    std::optional<Uuid> session;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos ||
            end - start > static_cast<std::size_t>(Worker::maximumRequestBytes))
            break;
        std::optional<NativeEnhancementRequest> request;
        try {
            request.emplace(NativeEnhancementRequest::decode(input.substr(start, end - start)));
        } catch (const JsonDecodingError&) {
            break;
        }
        start = end + 1;
        // A model is never loaded: only paths where nothing is may be named.
        std::error_code ignored;
        if (std::filesystem::exists(request->modelPath, ignored) || ignored) return;
        if (request->version != Worker::protocolVersion || (session && *session != request->session)) {
            expectedStatus = Worker::protocolMismatch;
            break;
        }
        session = request->session;
        if (accepted && request->command == NativeEnhancementRequest::Command::shutdown) {
            expectedStatus = Worker::shutdown;
            break;
        }
        std::string text = request->text;
        GrammarCorrectionOutcome outcome = GrammarCorrectionOutcome::unavailable;
        if (accepted) {
            if (request->command == NativeEnhancementRequest::Command::prepare) {
                text.clear();
            } else {
                text = UnicodeText::trimmed(request->text);
                outcome =
                    GrammarSafetyContract::eligibility(text).value_or(GrammarCorrectionOutcome::unavailable);
            }
        }
        const NativeEnhancementResponse response(std::move(text), outcome, Worker::protocolVersion,
                                                 request->session, request->request);
        const std::string line = response.encode();
        if (line.size() > Worker::maximumResponseBytes) break;
        expected += line + "\n";
    }

    static NativeGrammarRuntime runtime(scratchFolder() / "no-backends");
    int requests[2];
    int responses[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(responses, O_CLOEXEC) != 0) violated("no pipe");
    if (::fcntl(requests[1], F_SETPIPE_SZ, pipeBytes) < pipeBytes ||
        ::fcntl(responses[1], F_SETPIPE_SZ, pipeBytes) < pipeBytes)
        violated("pipes cannot hold a megabyte");
    WorkerPipeIO::configure(requests[0]);
    WorkerPipeIO::configure(responses[1]);
    if (::write(requests[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        violated("the requests do not fit the pipe");
    ::close(requests[1]);
    const int status = Worker::run(requests[0], responses[1], 5, runtime, [accepted] { return accepted; });
    ::close(requests[0]);
    ::close(responses[1]);
    std::string output;
    char buffer[65536];
    for (ssize_t count; (count = ::read(responses[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) violated("the responses cannot be read");
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(responses[0]);
    VELL_FUZZ_CHECK(status == expectedStatus);
    VELL_FUZZ_CHECK(output == expected);
    VELL_FUZZ_CHECK(!runtime.loadedModel());
}

} // namespace

std::vector<Target> workerTargets() {
    ignoreSigpipe();
    return {{"recognition-worker", recognitionWorker},
            {"cleanup-worker", cleanupWorker},
            {"worker-arguments", workerArguments},
            {"device-list", deviceList}};
}

} // namespace vell::Fuzz

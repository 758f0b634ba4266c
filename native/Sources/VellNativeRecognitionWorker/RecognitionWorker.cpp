#include "VellNativeRecognitionWorker/RecognitionWorker.hpp"

#include "Base/Clock.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/FileError.hpp"
#include "Base/ParentWatchdog.hpp"
#include "Base/Signals.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Models/PinnedSpeechDownload.hpp"
#include "Models/PinnedWhisper.hpp"
#include "Protocols/RecognitionFailureKind.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerContract.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Speech/SpeechQualityCatalog.hpp"
#include "VellNativeRecognitionWorker/EventWriter.hpp"
#include "VellNativeRecognitionWorker/LocalParakeetRecognizer.hpp"
#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"
#include "VellNativeRecognitionWorker/LocalWhisperRecognizer.hpp"
#include "VellNativeRecognitionWorker/WorkerDiagnostics.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {
namespace {

using Action = RecognitionWorkerCommand::Action;
using Kind = RecognitionWorkerEvent::Kind;

constexpr std::string_view unexpectedScriptMessage =
    "Quendle could not confidently recognise this as English. Speak a little longer and try again.";

// A command that breaks the protocol: the loop ends with 72 and writes nothing.
struct ProtocolViolation {};

// The recording of a "final", read with read() (a file cut short under a memory map would raise
// SIGBUS). The item is opened without following a link and without blocking, so a FIFO or a
// link put in place of the checked file cannot hang or redirect the read, and at most one byte
// over the limit is read, so a file that grew since its check fails the PCM limits.
std::vector<std::uint8_t> readRecording(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) throw FileError(errno, path, "open the recording");
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0) throw FileError(errno, path, "examine the recording");
    if (!S_ISREG(attributes.st_mode)) throw FileError(EINVAL, path, "read the recording");
    const std::size_t limit = RecognitionResourcePolicy::maximumPCMBytes + 1;
    std::vector<std::uint8_t> bytes(
        std::min<std::size_t>(limit, static_cast<std::size_t>(attributes.st_size) + 1));
    std::size_t filled = 0;
    while (filled < limit) {
        if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path, "read the recording");
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

class CommandLoop {
  public:
    CommandLoop(int input, EventWriter& events, const RecognitionWorkerDependencies& dependencies)
        : reader_(input), events_(events), dependencies_(dependencies),
          speechDetector_(std::make_shared<LocalSpeechDetector>(dependencies.speechDetectorDirectory,
                                                                dependencies.voiceActivityRuntime,
                                                                dependencies.speechDetectorFiles)),
          readDeadline_(uptimeNow() + dependencies.readAllowance) {}

    int run() {
        for (;;) {
            std::string line;
            try {
                line = reader_.readLine(readDeadline_, static_cast<std::int64_t>(
                                                           RecognitionResourcePolicy::commandLineReadLimit));
            } catch (...) {
                return RecognitionWorker::unreadableCommand;
            }
            std::optional<RecognitionWorkerCommand> decoded;
            try {
                decoded = RecognitionWorkerCommand::decode(line);
            } catch (...) {
                return RecognitionWorker::unreadableCommand;
            }
            const RecognitionWorkerCommand& command = *decoded;
            try {
                if (const auto status = handle(command)) return *status;
            } catch (const ProtocolViolation&) {
                return RecognitionWorker::protocolViolation;
            } catch (const std::exception& error) {
                fail(command, error.what(), RecognitionFailureKind::of(error));
                return RecognitionWorker::actionFailed;
            } catch (...) {
                fail(command, "Local recognition failed.", RecognitionFailureKind::runtime);
                return RecognitionWorker::actionFailed;
            }
        }
    }

  private:
    enum class State { idle, live };

    // Checks the command against the loop's rules, runs its action and answers it. Returns a
    // status when the process must end after the answer.
    std::optional<int> handle(const RecognitionWorkerCommand& command) {
        if (command.version != RecognitionWorker::protocolVersion) throw ProtocolViolation{};
        if (!SpeechQualityCatalog::profile(command.profile)) throw ProtocolViolation{};
        if (!firstProfile_) {
            firstProfile_ = command.profile;
            firstDirectory_ = command.directory;
        } else if (command.profile != *firstProfile_ || command.directory != *firstDirectory_) {
            throw ProtocolViolation{};
        }
        if (!currentSession_) {
            if (command.action == Action::append) throw ProtocolViolation{};
            currentSession_ = command.session;
        } else if (command.session != *currentSession_) {
            throw ProtocolViolation{};
        }
        const bool parakeet = command.profile == SpeechQualityCatalog::bestQualityProfileID;

        switch (command.action) {
        case Action::prepare:
            if (state_ != State::idle) throw ProtocolViolation{};
            prepare(command, parakeet);
            send(command, Kind::ready);
            currentSession_.reset();
            return std::nullopt;
        case Action::begin:
            if (state_ != State::idle || !parakeet) throw ProtocolViolation{};
            begin(command);
            send(command, Kind::ready);
            state_ = State::live;
            return std::nullopt;
        case Action::append:
            if (state_ != State::live) throw ProtocolViolation{};
            if (!RecognitionWorkerContract::acceptsChunk(command.samples)) throw ProtocolViolation{};
            parakeetRecognizer(command)->appendLiveAudio(PCM16Audio(*command.samples, 16'000, 1));
            send(command, Kind::accepted);
            return std::nullopt;
        case Action::final: {
            const RecognitionResult result = finalPass(command, parakeet);
            events_.send(RecognitionWorkerEvent(command.session, command.request, std::string(Kind::result),
                                                result.text(), result.recognitionMilliseconds()));
            currentSession_.reset();
            state_ = State::idle;
            return std::nullopt;
        }
        case Action::validate:
            validate(command, parakeet);
            send(command, Kind::result);
            return RecognitionWorker::finished;
        case Action::install:
            install(command, parakeet);
            events_.send(RecognitionWorkerEvent(command.session, command.request, std::string(Kind::result),
                                                std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                command.directory));
            return RecognitionWorker::finished;
        }
        throw ProtocolViolation{};
    }

    void prepare(const RecognitionWorkerCommand& command, bool parakeet) {
        speechDetector_->prepare();
        if (parakeet) {
            parakeetRecognizer(command)->models();
        } else {
            whisperRecognizer(command).runtime();
        }
    }

    void begin(const RecognitionWorkerCommand& command) {
        speechDetector_->prepare();
        // The sender keeps its own copy of the session: it runs on the caption thread, possibly
        // while the loop already handles another command.
        EventWriter& events = events_;
        const Uuid session = command.session;
        parakeetRecognizer(command)->beginLiveSession([&events, session](const RecognitionResult& partial) {
            events.send(
                RecognitionWorkerEvent(session, std::nullopt, std::string(Kind::partial), partial.text()));
        });
    }

    RecognitionResult finalPass(const RecognitionWorkerCommand& command, bool parakeet) {
        if (!command.audioPath) throw ProtocolViolation{};
        // Throws FileError when the item cannot be examined: a failure of the action.
        if (!RecognitionWorkerContract::acceptsRecordingFile(*command.audioPath)) throw ProtocolViolation{};
        const PCM16Audio audio(readRecording(*command.audioPath), 16'000, 1);
        RecognitionResourcePolicy::validatePCM(audio);
        speechDetector_->requireSpeech(audio);
        if (!parakeet) return whisperRecognizer(command).transcribeFinalAudio(audio);

        const auto recognizer = parakeetRecognizer(command);
        // The recording holds the whole dictation: the live session's own audio is not used.
        if (state_ == State::live && !recognizer->clearLiveSession())
            throw SpeechEngineError::unavailable(
                std::string(LocalParakeetRecognizer::sessionNotReadyMessage));
        RecognitionResult result = recognizer->finalPass(audio);
        if (LocalParakeetRecognizer::shouldRejectUnexpectedScript(result.text()))
            throw SpeechEngineError::unrecognized(std::string(unexpectedScriptMessage));
        return result;
    }

    // Verifies the installed files and loads the full model set once, releasing it at once. The
    // loop's recognizers are neither created nor used.
    void validate(const RecognitionWorkerCommand& command, bool parakeet) {
        const std::filesystem::path directory(command.directory);
        if (parakeet) {
            for (const PinnedModelFile& file : dependencies_.parakeetFiles)
                file.verify(directory);
            LocalParakeetRecognizer::loadModelSet(*dependencies_.parakeetRuntime, directory);
        } else {
            for (const PinnedModelFile& file : whisperFiles(command.profile))
                file.verify(directory);
            PinnedWhisperRuntime::load(command.profile, directory, dependencies_.whisperRuntimeFactory,
                                       dependencies_.whisperPacks);
        }
    }

    void install(const RecognitionWorkerCommand& command, bool parakeet) {
        const std::vector<PinnedModelFile>& files =
            parakeet ? dependencies_.parakeetFiles : whisperFiles(command.profile);
        const std::optional<std::string> baseURL =
            parakeet ? dependencies_.parakeetBaseURL : std::optional<std::string>();
        // Both callbacks hold their own copies of what they report.
        EventWriter& events = events_;
        const Uuid session = command.session;
        const Uuid request = command.request;
        const std::string profile = command.profile;
        PinnedSpeechDownload::install(
            files, baseURL, std::filesystem::path(command.directory),
            [&events, session, request](double fraction) {
                events.send(RecognitionWorkerEvent(session, request, std::string(Kind::progress),
                                                   std::nullopt, std::nullopt, std::nullopt, fraction));
            },
            [profile](const std::string& host) {
                WorkerDiagnostics::record("speech_model_download_destination",
                                          {{"host", host}, {"profile", profile}});
            },
            {}, dependencies_.downloadConfiguration);
        validate(command, parakeet);
    }

    const std::vector<PinnedModelFile>& whisperFiles(const std::string& profile) const {
        const auto pack = dependencies_.whisperPacks.find(profile);
        if (pack == dependencies_.whisperPacks.end()) throw PinnedModelError::invalidResponse();
        return pack->second;
    }

    std::shared_ptr<LocalParakeetRecognizer> parakeetRecognizer(const RecognitionWorkerCommand& command) {
        if (!parakeetRecognizer_) {
            parakeetRecognizer_ = LocalParakeetRecognizer::make(
                ParakeetRuntimeProfile::bestQuality, std::filesystem::path(command.directory),
                speechDetector_, dependencies_.parakeetRuntime, dependencies_.parakeetFiles);
        }
        return parakeetRecognizer_;
    }

    LocalWhisperRecognizer& whisperRecognizer(const RecognitionWorkerCommand& command) {
        if (!whisperRecognizer_) {
            whisperRecognizer_ = std::make_unique<LocalWhisperRecognizer>(
                command.profile, std::filesystem::path(command.directory),
                dependencies_.whisperRuntimeFactory, dependencies_.whisperPacks);
        }
        return *whisperRecognizer_;
    }

    void send(const RecognitionWorkerCommand& command, std::string_view kind) {
        events_.send(RecognitionWorkerEvent(command.session, command.request, std::string(kind)));
    }

    void fail(const RecognitionWorkerCommand& command, std::string text, std::string_view failureKind) {
        events_.send(RecognitionWorkerEvent(command.session, command.request, std::string(Kind::failed),
                                            std::move(text), std::nullopt, std::string(failureKind)));
    }

    WorkerLineReader reader_;
    EventWriter& events_;
    const RecognitionWorkerDependencies& dependencies_;
    const std::shared_ptr<LocalSpeechDetector> speechDetector_;
    const double readDeadline_;

    std::optional<std::string> firstProfile_;
    std::optional<std::string> firstDirectory_;
    std::optional<Uuid> currentSession_;
    State state_ = State::idle;
    std::shared_ptr<LocalParakeetRecognizer> parakeetRecognizer_;
    std::unique_ptr<LocalWhisperRecognizer> whisperRecognizer_;
};

} // namespace

RecognitionWorkerDependencies RecognitionWorkerDependencies::system() {
    RecognitionWorkerDependencies dependencies;
    dependencies.parakeetRuntime = ParakeetRuntime::system();
    dependencies.whisperRuntimeFactory = systemWhisperRuntimeFactory();
    dependencies.voiceActivityRuntime = VoiceActivityRuntime::system();
    try {
        dependencies.speechDetectorDirectory = LocalSpeechDetector::bundledDirectory();
    } catch (const std::exception&) {
        // No application folder: the detector finds no files, and every check that needs it
        // fails as speech detection that cannot run.
    }
    dependencies.speechDetectorFiles = LocalSpeechDetector::defaultFiles();
    dependencies.parakeetFiles = PinnedParakeetV2::files();
    dependencies.parakeetBaseURL = PinnedParakeetV2::baseURL();
    dependencies.whisperPacks = PinnedWhisper::packs();
    return dependencies;
}

int RecognitionWorker::run(int input, EventWriter& events,
                           const RecognitionWorkerDependencies& dependencies) {
    CommandLoop loop(input, events, dependencies);
    return loop.run();
}

void RecognitionWorker::main(const RecognitionWorkerDependencies& dependencies) {
    ignoreSigpipe();
    // Neither the writer nor the loop is ever destroyed: the caption thread may still send, and
    // loaded models, a live session or a download simply end with the process.
    EventWriter* events = nullptr;
    try {
        // The event stream keeps the inherited standard output; descriptor 1 then points at
        // standard error, so whatever a library prints never reaches the stream.
        events = new EventWriter(STDOUT_FILENO);
    } catch (...) {
        ::_exit(EventWriter::unwritableEventStatus);
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::_exit(EventWriter::unwritableEventStatus);
    WorkerPipeIO::configure(STDIN_FILENO);
    ParentWatchdog::start();
    int status = unreadableCommand;
    try {
        auto* loop = new CommandLoop(STDIN_FILENO, *events, dependencies);
        status = loop->run();
    } catch (...) {
        status = unreadableCommand;
    }
    ::_exit(status);
}

} // namespace vell

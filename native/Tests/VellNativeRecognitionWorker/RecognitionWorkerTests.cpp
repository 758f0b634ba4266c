// The worker's command loop as its client meets it: the worker's own program on scripted speech
// runtimes (ScriptedRuntimeRecognitionWorker), started as a child process over real pipes, with
// generated model folders, real recordings made by espeak-ng and a loopback HTTPS hub.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Base/Sha256.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNativeCore/Models/ModelHubTestServer.hpp"
#include "VellPlatform/Tokenizer/TokenizerFixtures.hpp"

#include "RecognitionWorkerTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Each test runs a worker as a separate process, sends it commands as JSON lines and checks the
// events it answers with and the status it exits with. The fixture builds a temporary folder of
// generated model files and a JSON script. The script is written to disk just before a worker
// starts, and its path reaches the worker through an environment variable. So a test changes the
// script first, then starts the worker, sends commands, reads events until the output closes and
// asks for the status last. The expected statuses are 0 after "validate" or "install", 70 for an
// oversized caption, 71 for an unwritable answer, 72 for a broken rule, 74 for a failed action and
// 75 when no further command can be read.
extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;
using Action = RecognitionWorkerCommand::Action;
using test::TemporaryFolder;

constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";
constexpr const char* kSmallModel = "whisper-small";
constexpr const char* kTurboModel = "whisper-large-v3-turbo";
const std::string kScriptVariable = "VELL_SCRIPTED_RECOGNITION_RUNTIME";

// Turns pinned files into the JSON form the script carries. The "downloadURL" key is left out, not
// set to null, when a file has none.
nlohmann::json pinnedJson(const std::vector<PinnedModelFile>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& file : files) {
        nlohmann::json entry = {{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}};
        if (file.downloadURL) entry["downloadURL"] = *file.downloadURL;
        list.push_back(entry);
    }
    return list;
}

std::string bytesOf(const std::vector<std::uint8_t>& pcm) {
    return std::string(pcm.begin(), pcm.end());
}

// The worker under test: one child process, its input and its event lines.
class WorkerPeer {
  public:
    // Starts the child at once with both pipes open. Its environment is this process's own plus
    // one entry for the script, so variables a test sets or unsets before this point reach the
    // worker too.
    explicit WorkerPeer(const fs::path& script, std::vector<std::string> arguments = {},
                        std::string executable = std::string(VELL_TEST_BIN_DIR) +
                                                 "/ScriptedRuntimeRecognitionWorker") {
        ChildProcess::Options options;
        options.executable = std::move(executable);
        options.arguments = std::move(arguments);
        options.pipeStandardInput = true;
        options.pipeStandardOutput = true;
        std::vector<std::string> environment;
        // Drops an inherited script variable, so the child sees exactly one value. rfind with
        // position 0 is a prefix test, and the "=" belongs to the prefix, so a longer variable
        // name with the same beginning is kept.
        for (char** entry = environ; *entry; ++entry)
            if (std::string(*entry).rfind(kScriptVariable + "=", 0) != 0) environment.emplace_back(*entry);
        environment.push_back(kScriptVariable + "=" + script.native());
        options.environment = environment;
        child_ = std::make_unique<ChildProcess>(std::move(options));
        WorkerPipeIO::configure(child_->standardInput());
        WorkerPipeIO::configure(child_->standardOutput());
        reader_ = std::make_unique<WorkerLineReader>(child_->standardOutput());
    }

    ChildProcess& child() { return *child_; }

    // Adds the newline that ends a command and allows 30 seconds for the write. The text may
    // itself hold a newline, which sends two commands in one write.
    void sendLine(const std::string& line) {
        WorkerPipeIO::write(line + "\n", child_->standardInput(), uptimeNow() + 30);
    }
    void send(const RecognitionWorkerCommand& command) { sendLine(command.encode()); }

    // The next event line, or nothing once the worker closed its output.
    std::optional<RecognitionWorkerEvent> next(double seconds = 60) {
        try {
            return RecognitionWorkerEvent::decode(reader_->readLine(uptimeNow() + seconds, 1 << 20));
        } catch (const WorkerPipeIO::Failure& failure) {
            // Only a closed output becomes an empty result. Any other failure is rethrown and
            // fails the test, so EXPECT_FALSE(next()) proves that the worker closed its output,
            // not that it was slow.
            if (failure.errorCase() == WorkerPipeIO::FailureCase::closed) return std::nullopt;
            throw;
        }
    }

    // The next event that is not a caption; captions seen on the way are counted.
    std::optional<RecognitionWorkerEvent> nextAnswer(double seconds = 60) {
        // Each pass waits up to the full time again, so a stream of captions can make the whole
        // call last longer than `seconds`.
        for (;;) {
            auto event = next(seconds);
            if (!event || event->kind != "partial") return event;
            partials.push_back(*event);
        }
    }

    // Folds the three outcomes into one number: -1 if the child is still running at the deadline,
    // the plain status after a normal exit, and 1000 plus the status otherwise. A child ended by
    // signal 9 would give 1009, which no exit status from 0 to 255 can equal.
    int exitStatus(double seconds = 60) {
        const auto termination = child_->waitForExit(uptimeNow() + seconds);
        if (!termination) return -1;
        return termination->reason == ChildProcess::Termination::Reason::exit ? termination->status
                                                                              : 1000 + termination->status;
    }

    // Filled by nextAnswer alone and never emptied here. A test that counts captions per round
    // must clear it itself.
    std::vector<RecognitionWorkerEvent> partials;

  private:
    // Declared before the reader, so it is destroyed after it: the reader works on a descriptor
    // that belongs to the child.
    std::unique_ptr<ChildProcess> child_;
    std::unique_ptr<WorkerLineReader> reader_;
};

// GoogleTest builds a new fixture for every test, so folder, script and session are not shared
// between tests. `folder` must stay the first member: the paths below are initialised from it, in
// order of declaration, and it is removed last.
class RecognitionWorkerTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    fs::path parakeetDirectory = folder / "models" / "parakeet";
    fs::path whisperDirectory = folder / "models" / "whisper";
    fs::path scriptPath = folder / "script.json";
    fs::path diagnostics = folder / "stderr.txt";
    // Held in memory until start() writes it. A change made after that reaches only a worker
    // started later.
    nlohmann::json script;
    // Stamped on each command that command() builds. Tests assign a new value to move to another
    // session.
    Uuid session = Uuid::random();

    void SetUp() override {
        fs::create_directories(parakeetDirectory);
        fs::create_directories(whisperDirectory);
        // Only the paths of these entries are used. The zero sizes and empty digests are replaced
        // by those of the generated files, which are 100 bytes long for the first entry, 137 for
        // the second and 174 for a third.
        const auto detectorFiles = test::generatePinnedFiles(
            folder / "detector", {{"model.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                  {"model.mlmodelc/weights/weight.bin", 0, "", std::nullopt}});
        const auto parakeetFiles = test::generatePinnedFiles(
            parakeetDirectory, {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                {"Decoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt},
                                {"parakeet_vocab.json", 0, "", std::nullopt}});
        // The pinned lists match the files just written, so the models pass verification until a
        // test alters an entry. The "standardError" path is the file the install test reads its
        // log line from.
        script = {{"detectorDirectory", (folder / "detector").native()},
                  {"detectorFiles", pinnedJson(detectorFiles)},
                  {"parakeetFiles", pinnedJson(parakeetFiles)},
                  {"parakeetText", "hello world"},
                  {"standardError", diagnostics.native()}};
    }

    // Overwrites the script file with the present state of `script` before each launch, so one
    // test can run several workers on different scripts.
    std::unique_ptr<WorkerPeer> start() {
        test::writeFile(scriptPath, script.dump());
        return std::make_unique<WorkerPeer>(scriptPath);
    }

    // Uses the Parakeet profile and folder throughout. Commands for a Whisper profile or another
    // folder have to be constructed directly.
    RecognitionWorkerCommand command(Action action, std::optional<std::string> audioPath = std::nullopt,
                                     std::optional<std::vector<std::uint8_t>> samples = std::nullopt) const {
        return RecognitionWorkerCommand(session, action, kParakeet, parakeetDirectory.native(),
                                        std::move(audioPath), std::move(samples));
    }

    fs::path recording(const std::string& name, const std::string& bytes) {
        const fs::path path = folder / "recordings" / name;
        test::writeFile(path, bytes);
        return path;
    }

    // The phrase is synthesised on first use and shared by all tests in the process, so espeak-ng
    // and sox run once. If they fail, the exception leaves the static uninitialised and the next
    // call tries again.
    static const std::string& speech() {
        static const std::string bytes = bytesOf(test::spokenPhrasePCM("hello world, this is a test", 0.2));
        return bytes;
    }
};

// A chunk of speech for "append".
std::vector<std::uint8_t> speechChunk(const std::string& speech, std::size_t index) {
    // 16,384 bytes are 8,192 samples, or 0.512 seconds at 16 kHz, and are the largest "append" the
    // status table shows being accepted.
    const std::size_t size = 16'384;
    // Wraps around so that any index gives a full chunk. With 50,000 bytes of speech the modulus
    // is 33,616, so index 3 starts at 49,152 - 33,616 = 15,536 and ends at 31,920. The speech must
    // be longer than one chunk, or the modulus is zero or wraps to a huge number.
    const std::size_t start = (index * size) % (speech.size() - size);
    // Clearing the lowest bit keeps the start on a whole 16-bit sample. An odd start would pair
    // the high byte of one sample with the low byte of the next.
    return std::vector<std::uint8_t>(speech.begin() + static_cast<std::ptrdiff_t>(start & ~std::size_t{1}),
                                     speech.begin() +
                                         static_cast<std::ptrdiff_t>((start & ~std::size_t{1}) + size));
}

// --- the status table: each case one worker, its lines, the answers before the end, the status ---

TEST_F(RecognitionWorkerTest, EndsWithTheStatusOfTheFirstRuleABrokenCommandBreaks) {
    const std::string speechFile = recording("speech.s16", speech()).native();
    const fs::path folderItem = folder / "recordings" / "a-folder";
    fs::create_directories(folderItem);
    const std::string emptyFile = recording("empty.s16", "").native();
    const fs::path oversized = folder / "recordings" / "oversized.s16";
    const fs::path largest = folder / "recordings" / "largest.s16";
    // 57,600,000 bytes are 1,800 seconds, or 30 minutes, of 16 kHz 16-bit mono. The pair sits on
    // both sides of the limit: one byte more is refused with 72, while the exact size is taken up
    // as an action.
    for (const auto& [path, size] : {std::pair{oversized, 57'600'001}, std::pair{largest, 57'600'000}}) {
        // resize_file needs an existing file, so an empty one is written first. The added bytes
        // read as zero.
        test::writeFile(path, "");
        fs::resize_file(path, static_cast<std::uintmax_t>(size)); // sparse: only its size matters here
    }
    // The target is a usable recording, so the refusal can only come from the path being a link.
    const fs::path link = folder / "recordings" / "link.s16";
    fs::create_symlink(speechFile, link);
    // Nothing ever opens this FIFO for writing. A plain blocking open for reading would wait
    // forever, so the case also shows that the worker ends instead of hanging.
    const fs::path fifo = folder / "recordings" / "fifo.s16";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const auto line = [&](Action action, std::optional<std::string> audio = std::nullopt,
                          std::optional<std::vector<std::uint8_t>> samples = std::nullopt) {
        return command(action, std::move(audio), std::move(samples)).encode();
    };
    // Takes a random session by default, which is what makes an "append" belong to another
    // session. While no session is live, a new session alone is allowed, so the "later" cases fail
    // on their profile or directory.
    const auto other = [&](Action action, std::string profile, std::string directory,
                           Uuid in = Uuid::random()) {
        return RecognitionWorkerCommand(in, action, std::move(profile), std::move(directory)).encode();
    };
    // Starts from a valid command and changes one thing, so the status can be traced to that
    // field.
    const auto withJson = [&](Action action, const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json value = nlohmann::json::parse(command(action).encode());
        change(value);
        return value.dump();
    };
    // Puts spaces before the last character, inside the JSON object, so the line stays valid at
    // exactly `length` bytes. The newline added by sendLine is not counted. `length` must not be
    // below the command's own size, or the subtraction wraps.
    const auto padded = [&](std::size_t length) {
        std::string text = line(Action::prepare);
        text.insert(text.size() - 1, std::string(length - text.size(), ' '));
        return text;
    };
    const auto chunk = [&](std::size_t size) { return std::vector<std::uint8_t>(size, 1); };
    // Encoded once and reused by many cases. All lines made by `line` carry the fixture's one
    // session, so they belong to the session this command opens.
    const std::string begin = line(Action::begin);
    const std::string liveFinal = line(Action::final, speechFile);

    struct Case {
        std::string name;
        std::vector<std::string> lines;
        // Kinds of the events expected in order, without captions. The command that breaks a rule
        // gets no event at all; only the exit status tells of it.
        std::vector<std::string> answers;
        int status;
    };
    // Three statuses occur here. 75 means the input closed or a line could not be taken as a
    // command, 72 that a decoded command broke a rule, and 74 that an action was tried and
    // answered "failed". An unknown action therefore gives 75, but version 2 gives 72. In "second
    // begin" the first line is answered "ready" and the repeat ends the worker with 72.
    const std::vector<Case> cases = {
        // Answered; then the closed input ends it.
        {"line of exactly 32,768 bytes", {padded(32'768)}, {"ready"}, 75},
        {"line of 32,769 bytes", {padded(32'769)}, {}, 75},
        {"not JSON", {"hello"}, {}, 75},
        {"no version", {withJson(Action::prepare, [](auto& v) { v.erase("version"); })}, {}, 75},
        {"unknown action", {withJson(Action::prepare, [](auto& v) { v["action"] = "cancel"; })}, {}, 75},
        {"version 2", {withJson(Action::prepare, [](auto& v) { v["version"] = 2; })}, {}, 72},
        {"unknown profile", {other(Action::prepare, "live", parakeetDirectory.native())}, {}, 72},
        {"another profile later",
         {line(Action::prepare), other(Action::prepare, kSmallModel, parakeetDirectory.native())},
         {"ready"},
         72},
        {"directory with a trailing slash later",
         {line(Action::prepare), other(Action::prepare, kParakeet, parakeetDirectory.native() + "/")},
         {"ready"},
         72},
        {"append first", {line(Action::append, std::nullopt, chunk(2))}, {}, 72},
        {"begin with a Whisper profile", {other(Action::begin, kSmallModel, whisperDirectory.native())}, {}, 72},
        {"prepare while live", {begin, line(Action::prepare)}, {"ready"}, 72},
        {"second begin", {begin, begin}, {"ready"}, 72},
        {"append of another session",
         {begin, other(Action::append, kParakeet, parakeetDirectory.native())},
         {"ready"},
         72},
        {"final of another session",
         {begin, RecognitionWorkerCommand(Uuid::random(), Action::final, kParakeet,
                                          parakeetDirectory.native(), speechFile)
                     .encode()},
         {"ready"},
         72},
        {"append after the live final",
         {begin, liveFinal, line(Action::append, std::nullopt, chunk(2))},
         {"ready", "result"},
         72},
        {"append of 16,384 bytes, then 16,385",
         {begin, line(Action::append, std::nullopt, chunk(16'384)),
          line(Action::append, std::nullopt, chunk(16'385))},
         {"ready", "accepted"},
         72},
        {"append of 0 bytes", {begin, line(Action::append, std::nullopt, chunk(0))}, {"ready"}, 72},
        {"append of 3 bytes", {begin, line(Action::append, std::nullopt, chunk(3))}, {"ready"}, 72},
        {"append without samples", {begin, line(Action::append)}, {"ready"}, 72},
        {"final without a path", {line(Action::final)}, {}, 72},
        {"final of a folder", {line(Action::final, folderItem.native())}, {}, 72},
        {"final of an empty file", {line(Action::final, emptyFile)}, {}, 72},
        {"final of 57,600,001 bytes", {line(Action::final, oversized.native())}, {}, 72},
        {"final of a link to a recording", {line(Action::final, link.native())}, {}, 72},
        {"final of a FIFO", {line(Action::final, fifo.native())}, {}, 72},
        // The largest recording passes the checks and is read: all zero, it holds no speech.
        {"final of 57,600,000 bytes", {line(Action::final, largest.native())}, {"failed"}, 74},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto worker = start();
        for (const auto& text : testCase.lines)
            worker->sendLine(text);
        // Whatever the worker reads after these lines is the end of its input.
        ::close(worker->child().takeStandardInput().release());
        std::vector<std::string> answers;
        // Captions come at moments that depend on timing, so they are skipped; otherwise the live
        // cases would have no fixed list to compare.
        while (auto event = worker->nextAnswer())
            answers.push_back(event->kind);
        EXPECT_EQ(answers, testCase.answers);
        EXPECT_EQ(worker->exitStatus(), testCase.status);
    }
}

// Unlike a broken rule, a failed action is reported to the client before the worker ends. Each
// case changes one thing in the script or the recording and sends a single command to a fresh
// worker.
TEST_F(RecognitionWorkerTest, AFailedActionIsAnsweredOnceWithItsKindThenEndsWith74) {
    // 64,000 zero bytes are 32,000 samples, or two seconds of silence.
    const std::string silentFile = recording("silence.s16", std::string(64'000, '\0')).native();
    // Three bytes do not make a whole number of 16-bit samples. The file passes the path checks
    // that end with 72, and is turned down only as an action.
    const std::string oddFile = recording("odd.s16", "abc").native();
    const std::string speechFile = recording("speech.s16", speech()).native();
    struct Case {
        std::string name;
        // An empty function leaves the base script as it is.
        std::function<void(nlohmann::json&)> script;
        Action action;
        // Empty for "prepare", which is then sent without any path.
        std::string audioPath;
        std::string failureKind;
        std::string text; // empty: not compared
    };
    // A missing recording is a failed action with 74, whereas a folder, link or FIFO at the path
    // ends with 72. The damaged cases leave the files alone and change what the script says of
    // them: the second Parakeet file has 137 bytes on disk, but its entry claims 1.
    const std::vector<Case> cases = {
        {"no such recording", {}, Action::final, (folder / "missing.s16").native(), "runtime", ""},
        {"odd length",
         {},
         Action::final,
         oddFile,
         "unavailable",
         "The recording exceeds Quendle\u2019s supported audio limits. Try a shorter recording."},
        {"silence",
         {},
         Action::final,
         silentFile,
         "no-speech",
         "No clear speech detected. Try speaking closer to your microphone, then record again."},
        {"faint noise only", [](auto& s) { s["speechThreshold"] = "never"; }, Action::final, speechFile,
         "no-speech", ""},
        {"detector files damaged", [](auto& s) { s["detectorFiles"][0]["sha256"] = std::string(64, '0'); },
         Action::final, speechFile, "speech-detection", ""},
        {"text in another script",
         [](auto& s) { s["parakeetText"] = "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"; },
         Action::final, speechFile, "quality",
         "Quendle could not confidently recognise this as English. Speak a little longer and try again."},
        {"nothing recognised", [](auto& s) { s["parakeetText"] = ""; }, Action::final, speechFile, "empty",
         ""},
        {"model set fails to load", [](auto& s) { s["failParakeetLoads"] = true; }, Action::prepare, "",
         "runtime", ""},
        {"model file damaged", [](auto& s) { s["parakeetFiles"][1]["size"] = 1; }, Action::prepare, "",
         "runtime",
         "The speech model files do not match the reviewed version. Remove and download this speech "
         "quality again in Settings."},
    };
    // Each case starts from this copy, so one case's change cannot leak into the next.
    const nlohmann::json base = script;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        script = base;
        if (testCase.script) testCase.script(script);
        auto worker = start();
        const auto sent = command(
            testCase.action, testCase.audioPath.empty() ? std::nullopt : std::optional(testCase.audioPath));
        worker->send(sent);
        const auto failed = worker->nextAnswer();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, "failed");
        EXPECT_EQ(failed->failureKind, testCase.failureKind);
        EXPECT_EQ(failed->session, sent.session);
        EXPECT_EQ(failed->request, sent.request);
        // Must be an assertion that stops the test, because the text is dereferenced below.
        ASSERT_TRUE(failed->text);
        if (!testCase.text.empty()) {
            EXPECT_EQ(*failed->text, testCase.text);
        }
        // The output has to be closed here, so a second "failed" event for the same command would
        // be caught.
        EXPECT_FALSE(worker->nextAnswer());
        EXPECT_EQ(worker->exitStatus(), 74);
    }
}

// With no live session, the worker accepts a different session on every final and stays running
// after each answer.
TEST_F(RecognitionWorkerTest, IdleFinalsOfAnySessionAreAnsweredWithTextAndTime) {
    const std::string speechFile = recording("speech.s16", speech()).native();
    auto worker = start();
    for (int round = 0; round < 2; ++round) {
        session = Uuid::random();
        const auto sent = command(Action::final, speechFile);
        worker->send(sent);
        const auto result = worker->nextAnswer();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, "result");
        EXPECT_EQ(result->session, sent.session);
        EXPECT_EQ(result->request, sent.request);
        // The scripted text comes back although the recording says more, so this checks the path
        // of the answer, not recognition.
        EXPECT_EQ(result->text, "hello world");
        ASSERT_TRUE(result->milliseconds);
        EXPECT_GE(*result->milliseconds, 0);
        EXPECT_FALSE(result->failureKind || result->progress || result->directory);
    }
    // Closing the input is the next read's failure.
    ::close(worker->child().takeStandardInput().release());
    EXPECT_EQ(worker->exitStatus(), 75);
}

// Runs two full sessions on one worker, so state left over from the first would show in the
// second.
TEST_F(RecognitionWorkerTest, ALiveSessionSendsWholeCaptionLinesBetweenAnswersAndEndsWithItsFinal) {
    const std::string speechFile = recording("speech.s16", speech()).native();
    script["parakeetText"] = "hello world";
    auto worker = start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        session = Uuid::random();
        // Without this, the captions of the first round would end the second round's loop before
        // it sent anything.
        worker->partials.clear();
        const auto begin = command(Action::begin);
        worker->send(begin);
        auto answer = worker->nextAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, "ready");
        EXPECT_EQ(answer->request, begin.request);
        // Chunks until a caption has come, each answered before the next is sent.
        const double giveUp = uptimeNow() + 60;
        // Captions are noticed only while nextAnswer waits for "accepted", so one that arrives
        // during the pause is counted with the next chunk. The time limit turns a missing caption
        // into the failed assertion below rather than an endless loop.
        for (std::size_t index = 0; worker->partials.empty() && uptimeNow() < giveUp; ++index) {
            const auto append = command(Action::append, std::nullopt, speechChunk(speech(), index));
            worker->send(append);
            answer = worker->nextAnswer();
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->kind, "accepted");
            EXPECT_EQ(answer->request, append.request);
            ::usleep(200'000);
        }
        ASSERT_FALSE(worker->partials.empty());
        for (const auto& partial : worker->partials) {
            EXPECT_EQ(partial.session, begin.session);
            // A caption belongs to the session and answers no command, so it carries no request.
            EXPECT_FALSE(partial.request);
            EXPECT_EQ(partial.text, "hello world");
            EXPECT_FALSE(partial.milliseconds || partial.failureKind || partial.progress ||
                         partial.directory);
        }
        const auto final = command(Action::final, speechFile);
        worker->send(final);
        answer = worker->nextAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, "result");
        EXPECT_EQ(answer->request, final.request);
        EXPECT_EQ(answer->text, "hello world");
    }
    // Idle again: the next "prepare" may carry a new session.
    session = Uuid::random();
    // "prepare" during a live session ends the worker with 72, so "ready" here proves that the
    // final closed the session.
    worker->send(command(Action::prepare));
    EXPECT_EQ(worker->nextAnswer()->kind, "ready");
}

// The limit applies to what the worker sends. The reader here accepts lines of up to 1,048,576
// bytes, so a caption of 270,000 characters that did get out would be read and the status would
// not be 70.
TEST_F(RecognitionWorkerTest, ACaptionOverTheEventLimitEndsWith70) {
    script["parakeetText"] = std::string(270'000, 'a');
    auto worker = start();
    worker->send(command(Action::begin));
    EXPECT_EQ(worker->nextAnswer()->kind, "ready");
    // Four chunks hold about two seconds of speech. The caption runs beside the answers, so the
    // worker may end after any of them, and the number of "accepted" events is not fixed.
    for (std::size_t index = 0; index < 4; ++index) {
        worker->send(command(Action::append, std::nullopt, speechChunk(speech(), index)));
        const auto answer = worker->nextAnswer();
        if (!answer) break; // the caption pass already ended the worker
        EXPECT_EQ(answer->kind, "accepted");
    }
    // Reads off whatever was sent before the end; an empty result means the output is closed.
    while (worker->next()) {
    }
    EXPECT_EQ(worker->exitStatus(), 70);
}

// Closing this end leaves the worker's output pipe without a reader, so its write of "ready"
// fails. The input stays open and the command still arrives. The peer's reader now refers to a
// closed descriptor, so next() must not be called in this test.
TEST_F(RecognitionWorkerTest, AnAnswerThatCannotBeWrittenEndsWith71) {
    auto worker = start();
    ::close(worker->child().takeStandardOutput().release());
    worker->send(command(Action::prepare));
    EXPECT_EQ(worker->exitStatus(), 71);
}

TEST_F(RecognitionWorkerTest, TheReadDeadlineIsFixedAtStartAndBoundsOnlyTheWaitForCommands) {
    const std::string speechFile = recording("speech.s16", speech()).native();
    {
        SCOPED_TRACE("nothing to read");
        // Nothing is sent and the input stays open, so only the deadline can end this worker. The
        // status is the same 75 as for a closed input.
        script["readAllowanceSeconds"] = 1.0;
        auto worker = start();
        EXPECT_FALSE(worker->next());
        EXPECT_EQ(worker->exitStatus(), 75);
    }
    {
        SCOPED_TRACE("answered well after the start");
        script["readAllowanceSeconds"] = 8.0;
        auto worker = start();
        ::usleep(5'000'000);
        worker->send(command(Action::prepare));
        EXPECT_EQ(worker->nextAnswer()->kind, "ready");
        // Not renewed: the next wait ends at start + 8 s (about 3 s from here), not 8 s after the
        // answer; the margin covers a slow start.
        const double answered = uptimeNow();
        EXPECT_FALSE(worker->next());
        // 6.5 lies between the two possible outcomes: about 3 seconds with a fixed deadline and
        // about 8 with a renewed one.
        EXPECT_LT(uptimeNow() - answered, 6.5);
        EXPECT_EQ(worker->exitStatus(), 75);
    }
    {
        SCOPED_TRACE("an action runs past the deadline");
        // The decode takes two seconds against an allowance of one, so the deadline is sure to
        // pass while the final is running. The final must still be answered.
        script["readAllowanceSeconds"] = 1.0;
        script["parakeetDecodeDelaySeconds"] = 2.0;
        auto worker = start();
        // Both lines arrive together: the second is buffered when the deadline passes.
        const auto final = command(Action::final, speechFile);
        // Changed after the final was built, so the "prepare" carries another session; that is
        // allowed because the final opened none.
        session = Uuid::random();
        worker->sendLine(final.encode() + "\n" + command(Action::prepare).encode());
        const auto result = worker->nextAnswer();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, "result");
        EXPECT_EQ(result->request, final.request);
        EXPECT_EQ(worker->nextAnswer()->kind, "ready");
        // With the buffered line used up, the worker has to wait for input again, and the
        // deadline, long past, ends it.
        EXPECT_FALSE(worker->next());
        EXPECT_EQ(worker->exitStatus(), 75);
    }
}

// The input is left open, so the worker ends by its own decision; a loop that kept waiting for
// commands would not exit with 0.
TEST_F(RecognitionWorkerTest, ValidateAnswersAResultWithoutFieldsThenEndsWith0) {
    auto worker = start();
    const auto sent = command(Action::validate);
    worker->send(sent);
    const auto result = worker->nextAnswer();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, "result");
    EXPECT_EQ(result->request, sent.request);
    EXPECT_FALSE(result->text || result->milliseconds || result->progress || result->directory);
    EXPECT_FALSE(worker->next());
    EXPECT_EQ(worker->exitStatus(), 0);
}

TEST_F(RecognitionWorkerTest, ValidateOfAWhisperFolderLoadsThePinnedRuntimeAndFinalsSkipTheScriptTest) {
    // The tokenizer files are real ones of the turbo profile's size and layout; the model files
    // are generated.
    const auto tokenizer = TokenizerFixtures::realSizeWhisperTokenizer();
    std::vector<PinnedModelFile> files = test::generatePinnedFiles(
        whisperDirectory, {{"AudioEncoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt},
                           {"TextDecoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt}});
    // These files need real content, so they are written and pinned by hand, with sizes and
    // digests taken from the same bytes that go to disk.
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"config.json", "{\"model_type\": \"whisper\"}"},
                                                          {"tokenizer.json", tokenizer.dataText},
                                                          {"tokenizer_config.json", tokenizer.configText}}) {
        test::writeFile(whisperDirectory / name, bytes);
        files.push_back({name, static_cast<std::int64_t>(bytes.size()), Sha256::hex(bytes), std::nullopt});
    }
    // Only the turbo profile gets an entry. The small profile's failure below rests on that,
    // although the folder it names is complete.
    script["whisperPacks"] = {{kTurboModel, pinnedJson(files)}};
    script["whisperLanguageCount"] = 100;
    script["whisperLogitsWidth"] = 51'866;
    script["whisperEmbeddingWidth"] = 1'280;
    // The same words in Cyrillic are refused as "quality" under the Parakeet profile. The leading
    // space is there to be removed: the result is compared without it.
    script["whisperText"] = " \u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440";
    const std::string speechFile = recording("speech.s16", speech()).native();

    {
        auto worker = start();
        worker->send(
            RecognitionWorkerCommand(session, Action::final, kTurboModel, whisperDirectory.native(), speechFile));
        const auto result = worker->nextAnswer();
        ASSERT_TRUE(result);
        // On a mismatch, the event's text is printed, which shows the worker's own failure
        // message.
        EXPECT_EQ(result->kind, "result") << result->text.value_or("");
        EXPECT_EQ(result->text, "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440");
    }
    {
        auto worker = start();
        worker->send(RecognitionWorkerCommand(session, Action::validate, kTurboModel, whisperDirectory.native()));
        const auto result = worker->nextAnswer();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, "result") << result->text.value_or("");
        EXPECT_EQ(worker->exitStatus(), 0);
    }
    {
        // The small profile has no pack here.
        auto worker = start();
        // Same folder as the passing "validate" above; only the profile differs.
        worker->send(RecognitionWorkerCommand(session, Action::validate, kSmallModel, whisperDirectory.native()));
        const auto failed = worker->nextAnswer();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, "failed");
        EXPECT_EQ(failed->failureKind, "runtime");
        EXPECT_EQ(worker->exitStatus(), 74);
    }
}

TEST_F(RecognitionWorkerTest, InstallDownloadsWithProgressOfItsRequestThenValidatesAndNamesTheFolder) {
    // The worker inherits this environment, and a proxy set on the machine could draw the download
    // away from the loopback server. This must come before start(). The variables stay unset for
    // later tests in the same process.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    const fs::path served = folder / "served";
    const auto files = test::generatePinnedFiles(
        served / "model", {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                           {"Encoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt},
                           {"parakeet_vocab.json", 0, "", std::nullopt}});
    // The test server answers under the built-in hub's own host name, so the address the worker is
    // given and the name in the log line are those of the real hub.
    const std::string hub(ModelHubConfiguration::builtIn().hubHost);
    test::ModelHubTestServer server(served, folder / "certificates", {hub});
    const fs::path temporary = folder / "download-tmp";
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    const fs::path destination = folder / "installed" / "parakeet";
    // Replaces the list from SetUp, so that the worker expects the files being served, at 100, 137
    // and 174 bytes.
    script["parakeetFiles"] = pinnedJson(files);
    script["parakeetBaseURL"] = "https://" + hub + ":" + std::to_string(server.port()) + "/files/model";
    script["download"] = {{"resolve", {hub + ":" + std::to_string(server.port()) + ":127.0.0.1"}},
                          {"certificateAuthority", server.certificateAuthority().native()},
                          {"temporaryFolder", temporary.native()}};
    auto worker = start();
    const RecognitionWorkerCommand sent(session, Action::install, kParakeet, destination.native());
    worker->send(sent);
    std::vector<double> fractions;
    std::optional<RecognitionWorkerEvent> answer;
    // Uses next() so that every event is seen. The loop stops at the first one that is not
    // progress, or when the output closes, which the assertion below reports.
    while ((answer = worker->next()) && answer->kind == "progress") {
        EXPECT_EQ(answer->request, sent.request);
        EXPECT_EQ(answer->session, sent.session);
        // A missing fraction is stored as -1. It then fails either the check that the first value
        // is at least 0 or, further on, the check that the values are sorted.
        fractions.push_back(answer->progress.value_or(-1));
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, "result") << answer->text.value_or("");
    EXPECT_EQ(answer->request, sent.request);
    EXPECT_EQ(answer->directory, destination.native());
    EXPECT_FALSE(answer->text || answer->milliseconds || answer->progress);
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.front(), 0);
    EXPECT_GT(fractions.back(), 0);
    // Progress stops short of 1, so a client can learn of completion only from the "result", which
    // comes after validation.
    EXPECT_LE(fractions.back(), 0.99);
    EXPECT_EQ(worker->exitStatus(), 0);
    // Checks the installed copies against the pinned entries, independently of what the worker
    // reported.
    for (const auto& file : files)
        EXPECT_NO_THROW(file.verify(destination)) << file.path;
    EXPECT_NE(test::readFile(diagnostics)
                  .find("speech_model_download_destination [\"host\": \"" + hub +
                        "\", \"profile\": \"parakeet-tdt-0.6b-v2\"]"),
              std::string::npos)
        << test::readFile(diagnostics);
}

TEST_F(RecognitionWorkerTest, EndsWhenItsParentGoesEvenDuringAFinalPass) {
    // Far longer than the 15 seconds allowed below, so the worker cannot pass by finishing its
    // decode.
    script["parakeetDecodeDelaySeconds"] = 120.0;
    // Written by hand because the peer is constructed directly, without start().
    test::writeFile(scriptPath, script.dump());
    const std::string speechFile = recording("speech.s16", speech()).native();
    // A middle process starts the worker and is then killed; the worker shares its pipes.
    WorkerPeer middle(scriptPath, {std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker"},
                      std::string(VELL_TEST_BIN_DIR) + "/ParentStandIn");
    // The first output line is the worker's process number. It is read one byte at a time straight
    // from the descriptor, so that no byte of a later event is taken away from the peer's reader.
    std::string pidLine;
    char byte = 0;
    const double giveUp = uptimeNow() + 30;
    while (uptimeNow() < giveUp) {
        const ssize_t count = ::read(middle.child().standardOutput(), &byte, 1);
        if (count == 1 && byte == '\n') break;
        if (count == 1) pidLine.push_back(byte);
        // Nothing to read yet is not an error here: the loop pauses for 10 ms and tries again
        // until the 30 seconds are over.
        if (count <= 0) ::usleep(10'000);
    }
    const pid_t worker = static_cast<pid_t>(std::stoi(pidLine));
    // The worker is a grandchild, so this process cannot wait for it in the usual way. A pidfd
    // becomes readable when its process ends. It is opened while the worker is alive, so it cannot
    // come to mean another process that later gets the same number.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
    ASSERT_GE(handle, 0);
    FileDescriptor pidfd(handle);
    // An answer first, so the worker has recorded its parent before the parent goes.
    middle.send(command(Action::prepare));
    ASSERT_EQ(middle.nextAnswer()->kind, "ready");
    middle.send(command(Action::final, speechFile));
    ::usleep(500'000); // inside the 120 s decode by now
    // Kills only the middle process. This test still holds its own ends of the shared pipes, so
    // the worker's input is not closed and cannot be what ends it.
    middle.child().kill();
    pollfd ended{pidfd.get(), POLLIN, 0};
    // About a second; the margin is wide for a loaded machine.
    EXPECT_EQ(::poll(&ended, 1, 15'000), 1);
}

TEST_F(RecognitionWorkerTest, TheShippedProgramServesTheSameLoopOnItsOwnRuntimes) {
    // The application folder's worker reads no script: a folder without models fails "validate".
    const std::string shipped = std::string(VELL_APP_DIR) + "/bin/VellNativeRecognitionWorker";
    {
        // The script variable is still set, but this test never writes the file it names.
        WorkerPeer worker(scriptPath, {}, shipped);
        const auto sent = command(Action::validate);
        worker.send(sent);
        const auto failed = worker.nextAnswer();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, "failed");
        EXPECT_EQ(failed->failureKind, "runtime");
        EXPECT_EQ(failed->request, sent.request);
        EXPECT_EQ(worker.exitStatus(), 74);
    }
    {
        WorkerPeer worker(scriptPath, {}, shipped);
        // Repeats the "version 2" case of the status table, so the shipped program is held to the
        // same status as the scripted one.
        nlohmann::json value = nlohmann::json::parse(command(Action::prepare).encode());
        value["version"] = 2;
        worker.sendLine(value.dump());
        EXPECT_FALSE(worker.next());
        EXPECT_EQ(worker.exitStatus(), 72);
    }
}

} // namespace
} // namespace vell

// Processed microphones (echo cancellation, remapped sources, filter chains) are microphones: the
// real audio worker lists them from PulseAudio and from PipeWire's PulseAudio server, and route
// selection, Health, the page's list and the diagnostic report all take the one the user chose.
// The monitors of outputs stay out of all four.

#include "VellNative/Controller/ControllerCapture/FedPipeSource.hpp"
#include "VellNative/Controller/ControllerTestSupport/DictationFixture.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pactl;
using test::pumpUntil;

// The names of the sources the current server lists.
std::vector<std::string> sourceNames() {
    std::vector<std::string> names;
    std::istringstream lines(pactl("list sources short"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name) names.push_back(name);
    }
    return names;
}

bool listsAll(const std::vector<std::string>& wanted) {
    const std::vector<std::string> names = sourceNames();
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    });
}

// A module loaded into the current server for the life of the object.
class LoadedModule {
  public:
    explicit LoadedModule(const std::string& arguments)
        : index_(std::stoul(pactl("load-module " + arguments))) {}
    ~LoadedModule() { pactl("unload-module " + std::to_string(index_)); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

  private:
    unsigned long index_;
};

// An environment variable set for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A PipeWire daemon and its PulseAudio server of the test's own, with no session manager (so it
// never touches the machine's sound hardware) and off the session bus.
class PrivatePipeWire {
  public:
    PrivatePipeWire() {
        fs::create_directories(folder_.path() / "home");
        fs::create_directories(folder_.path() / "runtime");
        fs::permissions(folder_.path() / "runtime", fs::perms::owner_all);
        daemon_.emplace(options("/usr/bin/pipewire", {}));
        pulse_.emplace(options("/usr/bin/pipewire-pulse", {}));
        const fs::path socket = folder_.path() / "runtime" / "pulse" / "native";
        ready_ = pumpUntil(
            [&] {
                if (!fs::exists(socket)) return false;
                ScopedVariable server("PULSE_SERVER", address());
                return !pactl("info").empty();
            },
            std::chrono::seconds(30));
    }
    ~PrivatePipeWire() {
        for (std::optional<ChildProcess>* child : {&loopback_, &pulse_, &daemon_}) {
            if (!*child) continue;
            (*child)->kill();
            (*child)->waitForExit(uptimeNow() + 10);
            child->reset();
        }
    }
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    bool ready() const { return ready_; }
    std::string address() const {
        return "unix:" + (folder_.path() / "runtime" / "pulse" / "native").string();
    }

    // A source a filter chain makes: a loopback node whose output side is of class Audio/Source.
    void startFilterChain(const std::string& name, const std::string& description) {
        loopback_.emplace(
            options("/usr/bin/pw-loopback", {"--capture-props=node.name=" + name + "_input",
                                             "--playback-props=media.class=Audio/Source node.name=" + name +
                                                 " node.description=\"" + description + "\""}));
    }

  private:
    ChildProcess::Options options(const std::string& program, std::vector<std::string> arguments) const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "DBUS_SESSION_BUS_ADDRESS" &&
                name != "PULSE_SERVER" && name != "PIPEWIRE_RUNTIME_DIR")
                environment.push_back(text);
        }
        environment.push_back("HOME=" + (folder_.path() / "home").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (folder_.path() / "runtime").string());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        return ChildProcess::Options{program, std::move(arguments), std::move(environment), false, false, {}};
    }

    test::TemporaryFolder folder_;
    std::optional<ChildProcess> daemon_;
    std::optional<ChildProcess> pulse_;
    std::optional<ChildProcess> loopback_;
    bool ready_ = false;
};

class ProcessedMicrophoneTest : public test::ControllerFixture {
  protected:
    void start() {
        NativeParityController::Options given = options();
        given.deviceWorker = [] { return std::optional<fs::path>(test::kAudioWorker); };
        ControllerFixture::start(std::move(given));
    }

    // Lists the devices afresh through the worker; the list must hold `names`.
    void listDevices(const std::vector<std::string>& names) {
        ASSERT_TRUE(pumpUntil([&] { return listsAll(names); }, std::chrono::seconds(20)))
            << "the server never listed them";
        const double deadline = uptimeNow() + 60;
        while (uptimeNow() < deadline) {
            // The controller's own device watcher may bring the list first.
            test::runOnMain(controller->deviceCache().refresh(2, true));
            if (holds(names)) return;
            test::pumpFor(std::chrono::milliseconds(100));
        }
        FAIL() << "the worker's list never held every source";
    }
    bool holds(const std::vector<std::string>& names) {
        const std::vector<AudioInputDevice> devices = controller->deviceCache().snapshot();
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return std::any_of(devices.begin(), devices.end(),
                               [&](const AudioInputDevice& device) { return device.uid == name; });
        });
    }

    // What each of the four says with `uid` as the user's choice: the device route selection
    // takes, "Microphone found", the UIDs Settings offers and the report's count.
    struct Answers {
        std::optional<std::string> chosen;
        bool found = false;
        std::vector<std::string> offered;
        std::string reportLine;
    };
    Answers answersFor(const std::string& uid) {
        Answers answers;
        std::optional<std::string> name;
        for (const AudioInputDevice& device : controller->deviceCache().snapshot())
            if (device.uid == uid) name = device.name;
        controller->settings.preferredInputDeviceID = name;
        controller->settings.preferredInputDeviceUID = uid;
        if (const auto best = application::NativeAudioDeviceCatalog::bestInputDevice(
                controller->deviceCache(), name, uid, {}))
            answers.chosen = best->uid;
        answers.found = controller->nativeHealth()["mic_available"].get<bool>();
        for (const json& device : controller->inputDevicesPayload())
            answers.offered.push_back(device["uid"].get<std::string>());
        std::istringstream report(controller->diagnosticReport());
        for (std::string line; std::getline(report, line);)
            if (line.starts_with("Input Devices Available: ")) answers.reportLine = line;
        return answers;
    }

    static bool contains(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
    static std::string countLine(std::size_t count) {
        return "Input Devices Available: " + std::to_string(count);
    }
};

TEST_F(ProcessedMicrophoneTest, OnPulseAudioEchoCancelledAndRemappedSourcesAreChosenAndMonitorsStayOut) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "no sound server: run under scripts/test";
    const std::string suffix = std::to_string(::getpid());
    const std::string raw = "raw_mic_" + suffix, output = "speakers_" + suffix,
                      echo = "echo_cancelled_" + suffix, echoSink = "echo_sink_" + suffix,
                      remapped = "remapped_" + suffix;
    test::FedPipeSource mic(folder.path(), raw, "Raw-Mic", 0.05f, false);
    const LoadedModule speakers("module-null-sink sink_name=" + output +
                                " sink_properties=device.description=Speakers");
    // No echo-cancelling engine is needed to make the source: the "null" method passes audio on.
    const LoadedModule cancelled("module-echo-cancel aec_method=null source_master=" + raw + " sink_master=" +
                                 output + " source_name=" + echo + " sink_name=" + echoSink);
    // A word of the virtual-device names in its description: the server's class decides.
    const LoadedModule remap("module-remap-source master=" + raw + " source_name=" + remapped +
                             " source_properties=device.description=Virtual-Source-Remapped");
    start();
    listDevices({raw, echo, remapped, output + ".monitor", echoSink + ".monitor"});

    for (const std::string& chosen : {echo, remapped}) {
        const Answers answers = answersFor(chosen);
        EXPECT_EQ(answers.chosen, chosen) << "route selection passed over the user's choice";
        EXPECT_TRUE(answers.found) << chosen;
        EXPECT_TRUE(contains(answers.offered, chosen)) << chosen;
        for (const std::string& monitor : {output + ".monitor", echoSink + ".monitor"})
            EXPECT_FALSE(contains(answers.offered, monitor)) << monitor;
        EXPECT_EQ(answers.reportLine, countLine(answers.offered.size()));
    }
    // A monitor chosen all the same is passed over: the server's default serves.
    const Answers monitorChosen = answersFor(output + ".monitor");
    ASSERT_TRUE(monitorChosen.chosen.has_value());
    EXPECT_FALSE(monitorChosen.chosen->ends_with(".monitor")) << *monitorChosen.chosen;
}

TEST_F(ProcessedMicrophoneTest, OnPipeWireARemappedSourceAndAFilterChainAreChosenAndMonitorsStayOut) {
    ASSERT_TRUE(fs::exists("/usr/bin/pipewire") && fs::exists("/usr/bin/pipewire-pulse"))
        << "PipeWire is not installed: run scripts/setup";
    PrivatePipeWire pipewire;
    ASSERT_TRUE(pipewire.ready()) << "the private PipeWire server did not start";
    // The worker and pactl both talk to it; the controller's own workers start after this.
    ScopedVariable server("PULSE_SERVER", pipewire.address());
    pactl("load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
    pactl("load-module module-remap-source source_name=remapped_mic "
          "source_properties=device.description=Remapped-Mic");
    start();

    // The processed source is the only microphone: Health finds it.
    listDevices({"remapped_mic", "speakers.monitor"});
    Answers answers = answersFor("remapped_mic");
    EXPECT_EQ(answers.chosen, "remapped_mic");
    EXPECT_TRUE(answers.found) << "Health said no microphone while Settings offered one";
    EXPECT_EQ(answers.offered, (std::vector<std::string>{"remapped_mic"}));
    EXPECT_EQ(answers.reportLine, countLine(1));

    // A filter chain's source (noise suppression) next to it: each is taken when chosen.
    pipewire.startFilterChain("suppressed_mic", "Noise Suppressed Mic");
    listDevices({"remapped_mic", "suppressed_mic", "speakers.monitor"});
    for (const char* chosen : {"suppressed_mic", "remapped_mic"}) {
        answers = answersFor(chosen);
        EXPECT_EQ(answers.chosen, chosen);
        EXPECT_TRUE(answers.found) << chosen;
        std::sort(answers.offered.begin(), answers.offered.end());
        EXPECT_EQ(answers.offered, (std::vector<std::string>{"remapped_mic", "suppressed_mic"})) << chosen;
        EXPECT_EQ(answers.reportLine, countLine(2));
    }
    // Before the server goes: the controller's watcher leaves with it.
    controller.reset();
    test::pumpFor(std::chrono::milliseconds(50));
}

} // namespace
} // namespace vell

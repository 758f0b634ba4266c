/*
 * Checks the input device list that the worker prints for --devices, and the answers of
 * NativeAudioDeviceCatalog, against a live PulseAudio test server. Sources come and go by loading
 * and dropping pipe-source modules, whose properties set the description, bus and form factor the
 * list has to reflect. The first four tests run the worker as a separate program and look at its
 * output. The last two query the catalog in this process, so they can hand it a lid folder or keep
 * one catalog across a change. The default source belongs to the shared server, so a test that
 * moves it has to put it back.
 */
#include "Support/PulseTestServer.hpp"
#include "VellNativeAudioWorker/AudioWorker.hpp"
#include "VellNativeAudioWorker/NativeAudioDeviceCatalog.hpp"
#include "VellPlatform/PulseAudio/PulseInputDevices.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vell {
namespace {

using namespace vell::test;

const std::string kListWorker = std::string(VELL_APP_DIR) + "/bin/VellNativeAudioWorker";

class DeviceListTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the server.
    void SetUp() override { ASSERT_FALSE(sharedServer().empty()) << missingServerMessage; }

    // Output must be exactly one line, closed by its newline. The checks are non-fatal, so
    // decoding still runs after a mismatch.
    static std::vector<AudioInputDevice> listFromWorker() {
        const ProgramResult result = runProgram(kListWorker, {"--devices"});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(!result.output.empty() && result.output.back() == '\n');
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1);
        return AudioInputDevice::decodeList(result.output);
    }

    // The result refers into the caller's vector, so that vector must outlive it; a temporary list
    // would leave it dangling. A missing uid throws, which fails the test with the uid in the
    // message.
    static const AudioInputDevice& find(const std::vector<AudioInputDevice>& devices,
                                        const std::string& uid) {
        const auto it =
            std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.uid == uid; });
        if (it == devices.end()) throw std::runtime_error("no device " + uid);
        return *it;
    }

    // Keeps the order of the list. A device without a uid becomes an empty string, so positions
    // still match those in the device list.
    static std::vector<std::string> uids(const std::vector<AudioInputDevice>& devices) {
        std::vector<std::string> result;
        for (const auto& device : devices)
            result.push_back(device.uid.value_or(""));
        return result;
    }

    // Holds the pipes of the loaded sources. As a fixture member it outlives the modules, which
    // are locals of the test bodies.
    TemporaryFolder fifos_;
};

TEST_F(DeviceListTest, DefaultComesFirstWithExactlyItsKeysAndTheMonitorIsVirtual) {
    // With --watch-devices also given, the output must still be the plain list: parse accepts a
    // single JSON value, and the next check wants an array.
    const ProgramResult result = runProgram(kListWorker, {"--devices", "--watch-devices", "--av-audio-engine"});
    ASSERT_EQ(result.status, 0);
    const nlohmann::json list = nlohmann::json::parse(result.output);
    ASSERT_TRUE(list.is_array());
    ASSERT_GE(list.size(), 2u);
    // A device identifier is the source index plus one, so index 0 becomes 1 and identifier 0 is
    // left to mean no device.
    const std::uint32_t id = *sourceIndex("vell_test_mic") + 1;
    // Comparing the dumped text also catches a surplus or missing key. The parsed object sorts its
    // keys, so the order in which the worker wrote them is not tested.
    EXPECT_EQ(list[0].dump(),
              R"({"audioDeviceID":)" + std::to_string(id) +
                  R"(,"available":true,"bluetooth":false,"builtIn":false,"isSystemDefault":true,)"
                  R"("name":"Test Microphone","uid":"vell_test_mic"})");
    const auto devices = AudioInputDevice::decodeList(result.output);
    const AudioInputDevice& monitor = find(devices, "vell_test_sink.monitor");
    EXPECT_EQ(monitor.virtual_, true);
    EXPECT_FALSE(monitor.isSystemDefault);
}

TEST_F(DeviceListTest, HotPluggedSourcesAppearSortedAndLeave) {
    const std::string mic10 = uniqueName("mic10"), mic2 = uniqueName("mic2"), headset = uniqueName("headset"),
                      zed = uniqueName("zed");
    auto ten = std::make_unique<LoadedModule>(
        "module-pipe-source",
        pipeSourceArguments(mic10, R"(device.description="Mic 10" device.bus=usb)", fifos_.path()));
    auto two = std::make_unique<LoadedModule>(
        "module-pipe-source",
        pipeSourceArguments(mic2, R"(device.description="Mic 2" device.bus=usb)", fifos_.path()));
    auto bluetooth = std::make_unique<LoadedModule>(
        "module-pipe-source",
        pipeSourceArguments(headset,
                            R"(device.description="Headset" device.bus=bluetooth device.form_factor=headset)",
                            fifos_.path(), 16000));
    auto last = std::make_unique<LoadedModule>(
        "module-pipe-source", pipeSourceArguments(zed, R"(device.description="Zzz Last Mic" device.bus=usb)",
                                                  fifos_.path(), 44100, 2));

    auto devices = listFromWorker();
    auto order = uids(devices);
    ASSERT_EQ(order.at(0), "vell_test_mic");
    // Captures order by reference, so after order is reassigned below the same lambda searches the
    // new list.
    const auto position = [&](const std::string& uid) { return std::find(order.begin(), order.end(), uid); };
    // Numbers in names sort by value: "Mic 2" precedes "Mic 10", although plain text order and
    // load order would both put "Mic 10" first.
    EXPECT_LT(position(mic2), position(mic10));
    EXPECT_EQ(position(zed), order.end() - 1);
    EXPECT_EQ(find(devices, headset), AudioInputDevice(headset, *sourceIndex(headset) + 1, "Headset", false,
                                                       false, std::nullopt, true, true));
    // For this USB source the flag is absent, not false.
    EXPECT_EQ(find(devices, mic2).virtual_, std::nullopt);

    {
        // Other tests expect vell_test_mic as the default, so the change is confined to this
        // block.
        DefaultSourceRestorer restorer;
        pactl({"set-default-source", zed});
        devices = listFromWorker();
        EXPECT_EQ(devices.at(0).uid, zed);
        EXPECT_TRUE(devices.at(0).isSystemDefault);
        EXPECT_FALSE(find(devices, "vell_test_mic").isSystemDefault);
    }

    // Dropping two of the four modules shows that their sources leave while mic2 stays.
    ten.reset();
    bluetooth.reset();
    order = uids(listFromWorker());
    EXPECT_EQ(position(mic10), order.end());
    EXPECT_EQ(position(headset), order.end());
    EXPECT_NE(position(mic2), order.end());
}

TEST_F(DeviceListTest, UnreachableServerWritesNothingAndExitsZero) {
    TemporaryFolder nowhere;
    // The socket path lies in a new, empty folder, so nothing can be listening there. Empty output
    // keeps this case apart from a reachable server without sources, which gives "[]".
    const ProgramResult result = runProgram(
        kListWorker, {"--devices"}, environmentWith({"PULSE_SERVER=unix:" + (nowhere.path() / "none").string()}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
}

TEST_F(DeviceListTest, ServerWithoutSourcesWritesAnEmptyArray) {
    PrivatePulseServer bare;
    const ProgramResult result = runProgram(kListWorker, {"--devices"}, bare.clientEnvironment());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "[]\n");
}

TEST_F(DeviceListTest, ClosedLidMakesOnlyBuiltInSourcesUnavailable) {
    const std::string internal = uniqueName("internal");
    LoadedModule laptop("module-pipe-source",
                        pipeSourceArguments(internal,
                                            R"(device.description="Laptop Mic" device.form_factor=internal)",
                                            fifos_.path()));
    TemporaryFolder lids;
    std::filesystem::create_directories(lids.path() / "LID0");
    // The stream is a temporary, so the file is written and closed before the catalog reads it.
    const auto writeState = [&](const std::string& text) {
        std::ofstream(lids.path() / "LID0" / "state") << text;
    };

    PulseConnection connection;
    struct Case {
        const char* what;
        std::optional<std::string> state; // nullopt: no lid folder at all
        bool internalAvailable;
    };
    for (const Case& c : {Case{"closed", "state:      closed\n", false},
                          Case{"open", "state:      open\n", true}, Case{"no lid", std::nullopt, true}}) {
        std::filesystem::path folder = lids.path();
        // The state file from the previous case stays on disk; "no lid" is made by pointing the
        // catalog at a subfolder that does not exist.
        if (c.state)
            writeState(*c.state);
        else
            folder /= "missing";
        const auto devices = NativeAudioDeviceCatalog(connection, folder).queryInputDevices();
        EXPECT_EQ(find(devices, internal).available, c.internalAvailable) << c.what;
        EXPECT_EQ(find(devices, internal).builtIn, true) << c.what;
        // This source is not built in, so it must stay available even with the lid closed.
        EXPECT_EQ(find(devices, "vell_test_mic").available, true) << c.what;
    }
}

TEST_F(DeviceListTest, DeviceUIDIsReadAfresh) {
    const std::string name = uniqueName("brief");
    auto module = std::make_unique<LoadedModule>(
        "module-pipe-source", pipeSourceArguments(name, R"(device.description="Brief")", fifos_.path()));
    const std::uint32_t id = *sourceIndex(name) + 1;
    PulseConnection connection;
    const NativeAudioDeviceCatalog catalog(connection);
    EXPECT_EQ(catalog.deviceUID(id), name);
    EXPECT_EQ(catalog.deviceUID(0), std::nullopt);
    // Card identifiers name cards only (the test server has none), never the source of that index.
    EXPECT_EQ(catalog.deviceUID(PulseInputDevices::cardDeviceID(id - 1)), std::nullopt);
    EXPECT_EQ(catalog.deviceUID(PulseInputDevices::cardFlag), std::nullopt);
    // Same catalog, same connection: the identifier that resolved a moment ago must now give
    // nothing, so an earlier answer may not be reused.
    module.reset();
    EXPECT_EQ(catalog.deviceUID(id), std::nullopt);
}

} // namespace
} // namespace vell

// Installing a 512 MiB writing model from the loopback model hub (transfer into the partial file,
// size and SHA-256 check, receipt, commit) beside the curl command line fetching the same file,
// alone and followed by sha256sum. Counters: the best seconds of each, the throughput ratio
// (their time over ours; the goal is at least 0.8) and the growth of resident memory during an
// install (peak minus the level before; the goal is under 8 MiB whatever the size), and the
// seconds of an install whose partial file is already complete (check and commit alone). The file and
// the hub live in a private temporary folder removed at the end.

#include "BriefRun.hpp"
#include "ModelHubTestServer.hpp"
#include "Models/GrammarModelDownload.hpp"

#include "Base/ModelHubConfiguration.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::int64_t kFileSize = vell::bench::sized(std::int64_t{512} << 20, std::int64_t{16} << 20);

fs::path gFolder;
vell::NativeGrammarModel gModel;
std::unique_ptr<vell::test::ModelHubTestServer> gServer;
vell::GrammarDownloadConfiguration gConfiguration;
double gCurlSeconds = 0;
double gCurlAndSha256sumSeconds = 0;

std::string hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Writes the generated model and returns its digest.
std::string writeGeneratedFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
    std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::int64_t written = 0; written < kFileSize;) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto bytes = chunk.size() * sizeof(std::uint64_t);
        if (::write(fd, chunk.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
        if (EVP_DigestUpdate(context, chunk.data(), bytes) != 1) std::abort();
        written += static_cast<std::int64_t>(bytes);
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) std::abort();
    EVP_MD_CTX_free(context);
    return hex(digest, length);
}

// Runs a program to its end and returns its standard output.
std::string run(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[256];
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(count));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return output;
}

// Best of three: curl alone, and curl followed by sha256sum on what it fetched.
void measureCurl() {
    const fs::path out = gFolder / "curl-copy";
    gCurlSeconds = gCurlAndSha256sumSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        fs::remove(out);
        const auto started = std::chrono::steady_clock::now();
        run({"curl", "-sS", "--fail", "--cacert", gServer->certificateAuthority().native(), "--connect-to",
             gConfiguration.connectEntries.front(), "-o", out.native(),
             vell::GrammarModelDownload::resolveURL(gModel)});
        const auto fetched = std::chrono::steady_clock::now();
        if (run({"sha256sum", out.native()}).substr(0, 64) != gModel.sha256) std::abort();
        const auto verified = std::chrono::steady_clock::now();
        gCurlSeconds = std::min(gCurlSeconds, std::chrono::duration<double>(fetched - started).count());
        gCurlAndSha256sumSeconds =
            std::min(gCurlAndSha256sumSeconds, std::chrono::duration<double>(verified - started).count());
    }
    fs::remove(out);
}

std::int64_t statusKibibytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
    return 0;
}

void BM_InstallFiveHundredTwelveMiBModel(benchmark::State& state) {
    const fs::path root = gFolder / "grammar";
    double best = 1e9;
    std::int64_t growth = 0;
    for (auto _ : state) {
        fs::remove_all(root);
        // Resets the peak so that VmHWM below is this install's own.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t before = statusKibibytes("VmRSS:");
        const auto started = std::chrono::steady_clock::now();
        vell::GrammarModelDownload::install(gModel, root, {}, {}, {}, {}, gConfiguration);
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        growth = std::max(growth, statusKibibytes("VmHWM:") - before);
    }
    // The same install from a complete partial file: no request, so this is the share of the
    // check, the flush to disk and the commit.
    fs::remove_all(root);
    fs::create_directories(root);
    const auto started = std::chrono::steady_clock::now();
    fs::create_hard_link(gFolder / "served" / gModel.repository / "resolve" / gModel.revision /
                             gModel.filename,
                         root / (gModel.filename + ".part"));
    vell::GrammarModelDownload::install(gModel, root, {}, {}, {}, {}, gConfiguration);
    const double localSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fs::remove_all(root);
    state.counters["check_and_commit_s"] = localSeconds;
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["install_s"] = best;
    state.counters["curl_s"] = gCurlSeconds;
    state.counters["curl_sha256sum_s"] = gCurlAndSha256sumSeconds;
    state.counters["throughput_ratio_to_curl"] = gCurlSeconds / best;
    state.counters["throughput_ratio_to_curl_sha256sum"] = gCurlAndSha256sumSeconds / best;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_InstallFiveHundredTwelveMiBModel)->Unit(benchmark::kSecond)->Iterations(vell::bench::sized(3, 1))->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    std::string pattern = (fs::temp_directory_path() / "vell-grammar-download-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    gFolder = pattern;
    gModel = vell::NativeGrammarModel{"light-cleanup",
                                      "vell-bench/cleanup-GGUF",
                                      "0123456789abcdef0123456789abcdef01234567",
                                      "cleanup.gguf",
                                      "Light Cleanup",
                                      537,
                                      kFileSize,
                                      ""};
    const fs::path served =
        gFolder / "served" / gModel.repository / "resolve" / gModel.revision / gModel.filename;
    gModel.sha256 = writeGeneratedFile(served);
    const std::string hub(vell::ModelHubConfiguration::builtIn().hubHost);
    gServer = std::make_unique<vell::test::ModelHubTestServer>(gFolder / "served", gFolder / "certificates",
                                                               std::vector{hub});
    gConfiguration.connectEntries = {"::127.0.0.1:" + std::to_string(gServer->port())};
    gConfiguration.certificateAuthorityFile = gServer->certificateAuthority();
    measureCurl();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gServer.reset();
    fs::remove_all(gFolder);
    return 0;
}

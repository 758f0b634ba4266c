// Verifying a 1 GiB model file, against two yardsticks on the same file: `sha256sum` (a separate
// process, slow on some machines, so it flatters us) and OpenSSL's own SHA-256 run in this process
// over 1 MiB reads (the floor: verification adds only the checks around it). The file is generated
// in a private temporary folder and removed at the end.

#include "BriefRun.hpp"
#include "Models/PinnedModelFile.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::int64_t kFileSize = vell::bench::sized(std::int64_t{1} << 30, std::int64_t{1} << 24);

fs::path gFolder;
std::string gDigest;
double gSha256sumSeconds = 0;
double gOpenSslSeconds = 0;

void writeGeneratedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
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
        written += static_cast<std::int64_t>(bytes);
    }
    ::close(fd);
}

// Runs `sha256sum path` and returns its digest and the wall time it took.
std::pair<std::string, double> runSha256sum(const fs::path& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = "sha256sum";
    std::string argument = path.native();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    if (::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[256];
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(count));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() < 64) std::abort();
    return {output.substr(0, 64), seconds};
}

// OpenSSL's EVP SHA-256 over the file in 1 MiB reads; returns the wall time it took.
double runOpenSslSha256(const fs::path& path) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
    std::vector<unsigned char> buffer(1 << 20);
    for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) != 0;) {
        if (count < 0 || EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(count)) != 1)
            std::abort();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != 32) std::abort();
    EVP_MD_CTX_free(context);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_VerifyOneGiBFile(benchmark::State& state) {
    const vell::PinnedModelFile file{"weight.bin", kFileSize, gDigest};
    double best = 1e9;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        file.verify(gFolder);
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["sha256sum_s"] = gSha256sumSeconds;
    // Best runs on both sides.
    state.counters["verify_s"] = best;
    state.counters["ratio_to_sha256sum"] = best / gSha256sumSeconds;
    state.counters["openssl_s"] = gOpenSslSeconds;
    state.counters["ratio_to_openssl"] = best / gOpenSslSeconds;
}
BENCHMARK(BM_VerifyOneGiBFile)->Iterations(vell::bench::sized(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pattern = (fs::temp_directory_path() / "vell-verify-benchmark-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    gFolder = pattern;
    writeGeneratedFile(gFolder / "weight.bin");
    // Best of three, so that both sides read from a warm page cache.
    gSha256sumSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto [digest, seconds] = runSha256sum(gFolder / "weight.bin");
        gDigest = digest;
        gSha256sumSeconds = std::min(gSha256sumSeconds, seconds);
    }
    gOpenSslSeconds = 1e9;
    for (int i = 0; i < 3; ++i) gOpenSslSeconds = std::min(gOpenSslSeconds, runOpenSslSha256(gFolder / "weight.bin"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(gFolder, ignored);
    return 0;
}

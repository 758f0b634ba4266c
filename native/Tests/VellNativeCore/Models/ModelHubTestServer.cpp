#include "ModelHubTestServer.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Test folders elsewhere that compile this file name the script's place themselves.
#ifndef VELL_MODEL_HUB_SERVER_SCRIPT
#define VELL_MODEL_HUB_SERVER_SCRIPT VELL_TEST_SOURCE_DIR "/model_hub_server.py"
#endif

namespace vell::test {

ModelHubTestServer::ModelHubTestServer(const std::filesystem::path& root,
                                       const std::filesystem::path& certificates,
                                       const std::vector<std::string>& hosts)
    : certificates_(certificates) {
    std::filesystem::create_directories(certificates);
    std::string hostList;
    for (const auto& host : hosts)
        hostList += (hostList.empty() ? "" : ",") + host;
    const std::string script = VELL_MODEL_HUB_SERVER_SCRIPT;
    std::vector<std::string> arguments{"python3",     script,           "--root",
                                       root.native(), "--certificates", certificates.native(),
                                       "--hosts",     hostList};

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    pid_ = pid;
    input_ = in[1];

    // Certificates are made before the port is announced; allow for a slow machine.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[64];
        const ssize_t count = ::read(out[0], buffer, sizeof buffer);
        if (count <= 0) break;
        line.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        throw std::runtime_error("the test server did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
}

ModelHubTestServer::~ModelHubTestServer() {
    stop();
}

void ModelHubTestServer::stop() noexcept {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

} // namespace vell::test

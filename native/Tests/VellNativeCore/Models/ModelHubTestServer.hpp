#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vell::test {

// Runs model_hub_server.py: a loopback HTTPS server with its own certificate authority,
// created at start for `hosts`, serving the files below `root`. Stops when destroyed.
class ModelHubTestServer {
  public:
    ModelHubTestServer(const std::filesystem::path& root, const std::filesystem::path& certificates,
                       const std::vector<std::string>& hosts);
    ModelHubTestServer(const ModelHubTestServer&) = delete;
    ModelHubTestServer& operator=(const ModelHubTestServer&) = delete;
    ~ModelHubTestServer();

    int port() const noexcept { return port_; }
    std::filesystem::path certificateAuthority() const { return certificates_ / "ca.pem"; }

  private:
    void stop() noexcept;

    std::filesystem::path certificates_;
    int pid_ = -1;
    int input_ = -1; // the server's standard input; closing it stops the server
    int port_ = 0;
};

} // namespace vell::test

#pragma once

#include "Base/Async/Task.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vell {

class NativeParityWebBridge;

// What the script bridge needs of the application's controller, which runs the page's commands
// and sends its events. Main thread only.
class NativeParityBridgeHost {
  public:
    virtual ~NativeParityBridgeHost() = default;

    // Runs one command of the page. The value answers the page; a thrown error rejects its
    // request with the error's sentence (what()).
    virtual Task<nlohmann::json> invoke(std::string command, nlohmann::json arguments) = 0;

    // A new web view was made: keep its bridge weakly and send the page's events through it.
    virtual void attach(const std::shared_ptr<NativeParityWebBridge>& bridge) = 0;

    // The page, or the failure page in its place, finished loading.
    virtual void interfaceDidFinishLoading() = 0;
};

} // namespace vell

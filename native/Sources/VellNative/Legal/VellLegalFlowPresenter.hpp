#pragma once

#include "Legal/VellLegalController.hpp"

#include <memory>

namespace vell {

class NativeParityWebBridge;

// The in-app presenter that the application's controller gives the legal controller when the
// main window's page is made: it pushes "legal-flow" with the flow's payload (null when the flow
// ended) while the bridge still has its web view, and for a new flow also brings the main window
// (titled "Quendle") to the front. It answers whether a page took the event, so a request made
// after the page is gone opens the native window instead of waiting unseen. Main thread only.
VellLegalController::Presenter makeLegalFlowPresenter(std::weak_ptr<NativeParityWebBridge> bridge);

} // namespace vell

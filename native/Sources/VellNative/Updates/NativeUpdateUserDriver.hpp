#pragma once

#include "VellPlatform/Updates/SoftwareUpdater.hpp"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace vell {

// The updater's dialogs, in GTK: the offer of a new version ("Install and Relaunch" or "Later"),
// the progress of an installation, and the "up to date" and error alerts. Main thread only; GTK
// must be initialised before the first dialog is shown.
//
// The offer and the progress belong to the update session and close when it ends; the alerts
// stay until the user closes them. An offer that a scheduled check found opens without taking
// the focus from what the user is doing. Closing the offer's window counts as "Later".
//
// Window names the tests look up: "update.offer", "update.progress", "update.upToDate",
// "update.error"; the offer's buttons are "update.install" and "update.later".
class NativeUpdateUserDriver final : public UpdateUserDriver {
  public:
    // `runningVersion` is the display version the dialogs name as the one the user has.
    explicit NativeUpdateUserDriver(std::string runningVersion);
    ~NativeUpdateUserDriver() override;
    NativeUpdateUserDriver(const NativeUpdateUserDriver&) = delete;
    NativeUpdateUserDriver& operator=(const NativeUpdateUserDriver&) = delete;

    void showUpdateFound(const UpdateItem& item, bool userStarted, std::function<void(bool)> reply) override;
    void presentUpdateSession() override;
    void showUpdateNotFound() override;
    void showUpdaterError(const std::string& message) override;
    void showInstalling(const UpdateItem& item) override;
    void dismissUpdateSession() override;

    // The open windows, or nullptr.
    GtkWidget* offer() const noexcept { return offer_; }
    GtkWidget* progress() const noexcept { return progress_; }
    GtkWidget* upToDate() const noexcept { return upToDate_; }
    GtkWidget* error() const noexcept { return error_; }

  private:
    struct Signals;

    void answer(bool install);
    void closeOffer();
    void closeProgress();
    void closeAlert(GtkWidget*& alert);

    std::string runningVersion_;
    GtkWidget* offer_ = nullptr;
    std::function<void(bool)> reply_;
    GtkWidget* progress_ = nullptr;
    unsigned pulse_ = 0; // the progress bar's pulse timer
    GtkWidget* upToDate_ = nullptr;
    GtkWidget* error_ = nullptr;
};

} // namespace vell

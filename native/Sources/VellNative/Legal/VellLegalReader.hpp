#pragma once

#include "Base/Async/Task.hpp"
#include "Legal/VellLegalCopy.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace vell {

// The window in which legal documents are read when the main window cannot show them: either a
// consent window that walks through steps (documents, an optional checkbox, a confirming button)
// or the read-only library of all documents. Main thread only; GTK must be initialised.
//
// Widget names the tests look up: "legal.document" (the scrolled document), "legal.checkbox",
// "legal.accept" (the primary button).
class VellLegalReader {
  public:
    struct Step {
        std::string title;
        std::string message;
        std::vector<std::string> ids;
        std::optional<std::string> checkbox;
        std::string action;
        bool requiresReview = false;
    };

    // Records the decision; throws on failure, which keeps the window open.
    using Commit = std::function<void()>;

    struct Library {};

    // A consent window; the navigation labels are the documents' titles.
    VellLegalReader(std::vector<Step> steps, std::vector<VellLegalCopy> copies, std::string cancelTitle,
                    GtkWindow* parent = nullptr);
    // The read-only library.
    VellLegalReader(Library, std::vector<VellLegalCopy> copies, std::vector<std::string> labels,
                    std::string message, GtkWindow* parent = nullptr);
    ~VellLegalReader();
    VellLegalReader(const VellLegalReader&) = delete;
    VellLegalReader& operator=(const VellLegalReader&) = delete;

    // Shows the window modally (other main-context work goes on) and ends when it is hidden again:
    // true when the user confirmed the last step and the commit succeeded.
    Task<bool> run(Commit commit = {});

    // Writes a message into the error line and shows it.
    void showError(const std::string& message);

    // Writes the shown document to `path` (UTF-8, atomically); failures go to the error line.
    void saveCopy(const std::filesystem::path& path);

    GtkWindow* window() const noexcept { return window_; }
    // The save dialog while it is open, else nullptr.
    GtkWidget* saveChooser() const noexcept { return chooser_; }
    bool switching() const noexcept { return switching_; }
    std::size_t selectedIndex() const noexcept { return selectedIndex_; }
    std::size_t stepIndex() const noexcept { return stepIndex_; }
    const std::set<std::size_t>& reachedEnd() const noexcept { return reachedEnd_; }
    const std::vector<GtkWidget*>& documentButtons() const noexcept { return documentButtons_; }
    std::string statusText() const;
    std::string errorText() const;
    bool errorVisible() const;
    GtkWidget* backButton() const noexcept { return back_; }
    GtkWidget* cancelButton() const noexcept { return cancel_; }
    GtkWidget* saveButton() const noexcept { return save_; }

  private:
    struct Signals;

    void build(GtkWindow* parent);
    void showStep();
    void display(std::size_t index);
    void finishSwitch();
    void endCheck();
    void updateControls();
    void advance();
    void previousStep();
    void cancel();
    void openSaveChooser();
    void finish(bool accepted);

    std::vector<Step> steps_;
    std::vector<VellLegalCopy> copies_;
    std::vector<std::string> labels_;
    std::string cancelTitle_;
    bool library_ = false;
    std::size_t stepIndex_ = 0;
    std::size_t selectedIndex_ = 0;
    std::set<std::size_t> reachedEnd_;
    std::map<std::size_t, double> positions_;
    bool switching_ = false;
    double documentHeight_ = 0;
    bool accepted_ = false;
    Commit commit_;
    std::function<void(bool)> ended_;
    unsigned switchSource_ = 0;
    bool switchingButtons_ = false;

    GtkWindow* window_ = nullptr;
    GtkWidget* heading_ = nullptr;
    GtkWidget* intro_ = nullptr;
    GtkWidget* metadata_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* errorLabel_ = nullptr;
    GtkWidget* navigation_ = nullptr;
    GtkWidget* scroll_ = nullptr;
    GtkWidget* text_ = nullptr;
    GtkWidget* checkbox_ = nullptr;
    GtkWidget* primary_ = nullptr;
    GtkWidget* back_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    GtkWidget* save_ = nullptr;
    GtkWidget* chooser_ = nullptr;
    std::vector<GtkWidget*> documentButtons_;
    std::vector<unsigned long> adjustmentHandlers_;
};

} // namespace vell

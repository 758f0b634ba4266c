/*
 * Drives a legal-document window through its real GTK widgets and checks when the confirm button
 * opens up, how steps and documents switch, and which answer the run ends with. The fixture starts
 * run() on its executor, and collect() stores the result in answer_, which the tests watch while
 * they iterate the main context by hand. Layout and idle work move on only during those
 * iterations, so a test acts on a widget, pumps until the window has settled or the answer has
 * arrived, and then looks.
 */
#include "Legal/VellLegalReader.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/VellError.hpp"
#include "Support/GtkDisplay.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

// GTK, fontconfig and the accessibility bridge keep process-lifetime caches that the leak checker
// reports; our own code is still checked.
extern "C" const char* __lsan_default_suppressions() {
    // Holds one pattern per line, each matched as a substring against the frames of a leak's
    // stack. Adjacent literals are joined before use, so "libgobject-" and the "2" on the next
    // source line form one pattern.
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\nleak:libpango\nleak:libglib-2\nleak:libgobject-"
           "2\n"
           "leak:libgio-2\nleak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libX11\nleak:libepoxy\n"
           "leak:libpixman\nleak:libgdk_pixbuf\n";
}

namespace vell {
namespace {

// Tries the display once per process and remembers the result, so after a failed attempt later
// tests fail here too instead of trying again.
void ensureGtk() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = test::openGtkDisplay(); });
    ASSERT_TRUE(ready) << "no X display: run under scripts/test";
}

// Iterates the default main context until `done` holds; false after a wide timeout.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right when the system time is changed during a run. The
    // condition is tested before the deadline, so one that already holds succeeds without a single
    // iteration.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes the iteration non-blocking, so the deadline is still checked when no event
        // arrives. The short sleep, taken when nothing was dispatched, keeps the wait from using a
        // whole core.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lets pending work (layout, idle steps) run for a while.
void pumpFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Searches depth first, starting with the widget itself, and returns the first match or null. The
// pointer is borrowed from the widget tree and is valid only as long as that widget lives.
GtkWidget* findNamed(GtkWidget* widget, const std::string& name) {
    if (gtk_widget_get_name(widget) == name) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next)
        found = findNamed(GTK_WIDGET(child->data), name);
    // The list belongs to the caller but the widgets in it do not, so the list is freed and the
    // children are left alone.
    g_list_free(children);
    return found;
}

// Derives the metadata from the id: copy("b", text) has the title "Title b" and the filename
// "b.txt". The saving test relies on that filename as the name the chooser proposes.
VellLegalCopy copy(const std::string& id, const std::string& text) {
    VellLegalCopy result;
    result.document.id = id;
    result.document.title = "Title " + id;
    result.document.version = "1";
    result.document.effectiveDate = "2026-01-01";
    result.document.filename = id + ".txt";
    result.document.sha256 = std::string(64, '0');
    result.document.approved = true;
    result.text = text;
    return result;
}

// 600 lines are far more than one page of the view holds, which the scrolling tests need: with
// less text the end would be reached without scrolling.
std::string longText() {
    std::string text;
    for (int line = 0; line < 600; ++line)
        text += "Clause " + std::to_string(line) + ": the licensee shall read this line with care.\n";
    return text;
}

// Takes the task by value so that the coroutine frame owns it while it is suspended. The answer
// stays empty until the run finishes, which lets a test tell "still open" from "answered false".
// The pointer must outlive the run; here it points into the fixture.
Task<void> collect(Task<bool> run, std::optional<bool>* answer) {
    bool accepted = co_await run;
    *answer = accepted;
}

// Owns the parent window, the executor and the reader under test. A test builds reader_ itself,
// because steps and documents differ, and then calls start() before it looks up widgets.
class LegalReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureGtk();
        parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(parent_, "main");
        gtk_widget_show(GTK_WIDGET(parent_));
    }
    // The reader goes first because it was built with parent_ as its parent window. The short pump
    // then lets work left over from both windows run while the executor still exists.
    void TearDown() override {
        reader_.reset();
        gtk_widget_destroy(GTK_WIDGET(parent_));
        pumpFor(std::chrono::milliseconds(20));
    }

    // Starts the run and waits until the shown document has settled in the view.
    void start(VellLegalReader::Commit commit = {}) {
        // The commit callback is handed on to run(); by default it is empty, for tests that do not
        // look at saving the decision.
        spawn(executor_, collect(reader_->run(std::move(commit)), &answer_));
        settle();
    }
    // Waits for two conditions, the window being mapped and no document switch being under way,
    // and then pumps 50 ms more so that sizes and scroll positions are final before a test reads
    // them.
    void settle() {
        ASSERT_TRUE(pumpUntil(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(reader_->window())) && !reader_->switching(); }));
        pumpFor(std::chrono::milliseconds(50));
    }
    GtkWidget* named(const std::string& name) { return findNamed(GTK_WIDGET(reader_->window()), name); }
    // Looked up anew on each call, so no pointer to an adjustment is kept across a switch of
    // documents or steps.
    GtkAdjustment* adjustment() {
        return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(named("legal.document")));
    }
    bool primaryEnabled() { return gtk_widget_get_sensitive(named("legal.accept")); }
    // Suits presses that leave the window open. settle() needs a mapped window, so after a press
    // that ends the run it would wait until its timeout; those tests call gtk_button_clicked
    // directly and pump for answer_.
    void click(GtkWidget* button) {
        gtk_button_clicked(GTK_BUTTON(button));
        settle();
    }
    // GTK limits the value to the adjustment's range. The pause lets the reader react to the new
    // position before the test asks what counts as read.
    void scrollTo(double value) {
        gtk_adjustment_set_value(adjustment(), value);
        pumpFor(std::chrono::milliseconds(30));
    }
    // The largest value the adjustment can take: with an upper bound of 9000 and a page of 500 it
    // is 8500. Text that fits the page gives 0. The result is meaningful only after layout, so
    // call it on a settled window.
    double end() {
        return gtk_adjustment_get_upper(adjustment()) - gtk_adjustment_get_page_size(adjustment());
    }

    // Declared first and therefore destroyed last, after the reader and the answer that the
    // coroutine on it uses.
    MainExecutor executor_;
    GtkWindow* parent_ = nullptr;
    std::unique_ptr<VellLegalReader> reader_;
    // Empty while the run is open, true after the final confirm, false after any of the ways to
    // cancel.
    std::optional<bool> answer_;
};

TEST_F(LegalReaderTest, WindowIsModalTitledAndTransientForTheMainWindow) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{{"Terms", "Please read.", {"a"}, "I agree", "Agree", true}},
        std::vector<VellLegalCopy>{copy("a", "Short.")}, "Cancel", parent_);
    start();
    GtkWindow* window = reader_->window();
    EXPECT_STREQ(gtk_window_get_title(window), "Quendle — Legal & Licenses");
    EXPECT_TRUE(gtk_window_get_modal(window));
    EXPECT_EQ(gtk_window_get_transient_for(window), parent_);
    EXPECT_NE(named("legal.checkbox"), nullptr);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // These are lower bounds, since a window manager or the content may make the window larger.
    EXPECT_GE(width, 760);
    EXPECT_GE(height, 560);
}

// Covers a step with a checkbox label: reading to the end is not enough, and the button follows
// the box in both directions.
TEST_F(LegalReaderTest, ShortDocumentCountsAtOnceAndTheCheckboxGatesTheButton) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{{"Terms", "Please read.", {"a"}, "I agree", "Agree", true}},
        std::vector<VellLegalCopy>{copy("a", "Short.")}, "Cancel", parent_);
    start();
    // The text fits the page, so its end is in view without scrolling and document 0 counts as
    // read straight away.
    EXPECT_TRUE(reader_->reachedEnd().contains(0));
    EXPECT_EQ(reader_->statusText(),
              "End reached for all required documents. Choose whether to agree below.");
    EXPECT_FALSE(primaryEnabled());
    GtkWidget* box = named("legal.checkbox");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), TRUE);
    EXPECT_TRUE(primaryEnabled());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), FALSE);
    EXPECT_FALSE(primaryEnabled());
    // A disabled button does nothing when pressed anyway.
    gtk_button_clicked(GTK_BUTTON(named("legal.accept")));
    // Gives a wrongly accepted press time to deliver an answer, so that the missing answer below
    // means something.
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(answer_.has_value());
}

// Both texts fit the page, yet the second counts only after its button has been pressed. The count
// therefore goes from 1 of 2 to complete without any scrolling.
TEST_F(LegalReaderTest, EachShortDocumentCountsOnlyOnceShown) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{
            {"Terms", "Read both.", {"a", "b"}, std::nullopt, "Continue", true}},
        std::vector<VellLegalCopy>{copy("a", "Short a."), copy("b", "Short b.")}, "Cancel", parent_);
    start();
    EXPECT_EQ(reader_->statusText(),
              "Scroll to the end of each document to continue. 1 of 2 documents at end.");
    EXPECT_FALSE(primaryEnabled());
    ASSERT_EQ(reader_->documentButtons().size(), 2u);
    click(reader_->documentButtons()[1]);
    EXPECT_EQ(reader_->selectedIndex(), 1u);
    // The document buttons behave like a radio group: selecting one must release the other.
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(reader_->documentButtons()[1])));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(reader_->documentButtons()[0])));
    EXPECT_EQ(reader_->statusText(),
              "End reached for all required documents. You can acknowledge and continue.");
    EXPECT_TRUE(primaryEnabled());
    // The description carries the status text, so a screen reader can say why the button is or is
    // not available.
    EXPECT_EQ(atk_object_get_description(gtk_widget_get_accessible(named("legal.accept"))),
              reader_->statusText());
}

TEST_F(LegalReaderTest, LongDocumentCountsOnlyNearItsEndAndEachPositionIsRestored) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{
            {"Terms", "Read both.", {"long", "short"}, std::nullopt, "Continue", true}},
        std::vector<VellLegalCopy>{copy("long", longText()), copy("short", "Short.")}, "Cancel", parent_);
    start();
    // The whole text is laid out before it is judged: a long document is not read at once.
    EXPECT_FALSE(reader_->reachedEnd().contains(0));
    EXPECT_EQ(reader_->statusText(),
              "Scroll to the end of each document to continue. 0 of 2 documents at end.");
    // Guards the steps below: 300 and end() - 10 must be distinct positions well inside the text.
    ASSERT_GT(end(), 1000);

    // Ten units short of the end is not read, one and a half is. The tolerance lies between the
    // two and absorbs fractional scroll values without letting the last line be skipped.
    scrollTo(end() - 10);
    EXPECT_FALSE(reader_->reachedEnd().contains(0));
    scrollTo(end() - 1.5);
    EXPECT_TRUE(reader_->reachedEnd().contains(0));
    EXPECT_EQ(reader_->statusText(),
              "Scroll to the end of each document to continue. 1 of 2 documents at end.");

    // Moves away from the end to a position that can be recognised later. Document 0 stays
    // counted, as the enabled button at the end of the test shows.
    scrollTo(300);
    click(reader_->documentButtons()[1]);
    EXPECT_EQ(gtk_adjustment_get_value(adjustment()), 0);
    click(reader_->documentButtons()[0]);
    // Compared exactly: the stored position has to come back unchanged, not merely close to it.
    EXPECT_EQ(gtk_adjustment_get_value(adjustment()), 300);
    EXPECT_TRUE(primaryEnabled());
}

// Runs two steps, one that must be read and one whose last field is false and which therefore asks
// for no reading. Confirming the first step moves on; confirming the last one ends the run.
TEST_F(LegalReaderTest, StepsMoveForwardAndBackAndKeepWhatWasRead) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{
            {"Terms", "Read.", {"a"}, std::nullopt, "Continue", true},
            {"Notices", "Model notices.", {"n"}, std::nullopt, "Download", false}},
        std::vector<VellLegalCopy>{copy("a", "Short."), copy("n", longText())}, "Cancel", parent_);
    start();
    EXPECT_FALSE(gtk_widget_get_visible(reader_->backButton()));
    click(named("legal.accept"));
    EXPECT_EQ(reader_->stepIndex(), 1u);
    // A notice step: nothing to scroll, nothing to tick.
    EXPECT_TRUE(primaryEnabled());
    EXPECT_FALSE(gtk_widget_get_visible(named("legal.checkbox")));
    EXPECT_EQ(reader_->statusText(), "Full notices are available here. Download records their presentation.");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(named("legal.accept"))), "Download");
    EXPECT_TRUE(gtk_widget_get_visible(reader_->backButton()));
    // The document buttons belong to the current step, so the notice step lists its own single
    // document. Fetch them again after a step change.
    ASSERT_EQ(reader_->documentButtons().size(), 1u);

    click(reader_->backButton());
    EXPECT_EQ(reader_->stepIndex(), 0u);
    EXPECT_TRUE(primaryEnabled());
    click(named("legal.accept"));
    // This press ends the run and hides the window, so it must not go through click(), which would
    // wait for a mapped window.
    gtk_button_clicked(GTK_BUTTON(named("legal.accept")));
    ASSERT_TRUE(pumpUntil([&] { return answer_.has_value(); }));
    EXPECT_TRUE(*answer_);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(reader_->window())));
}

// Uses the other constructor, which takes labels parallel to the copies: label 1 belongs to copy
// 1. The long first document stays unread on purpose, to show that the button does not depend on
// reading here.
TEST_F(LegalReaderTest, LibraryIsReadOnlyAndDoneAlwaysEnabled) {
    reader_ = std::make_unique<VellLegalReader>(
        VellLegalReader::Library{}, std::vector<VellLegalCopy>{copy("a", longText()), copy("b", "B.")},
        std::vector<std::string>{"A (current)", "B (recorded)"}, "All documents.", parent_);
    start();
    EXPECT_EQ(reader_->cancelButton(), nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(reader_->backButton()));
    EXPECT_FALSE(gtk_widget_get_visible(named("legal.checkbox")));
    EXPECT_TRUE(primaryEnabled());
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(named("legal.accept"))), "Done");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(reader_->documentButtons()[1])), "B (recorded)");
    EXPECT_EQ(reader_->statusText(), "Read-only. Viewing a document does not record acceptance.");
    gtk_button_clicked(GTK_BUTTON(named("legal.accept")));
    ASSERT_TRUE(pumpUntil([&] { return answer_.has_value(); }));
    EXPECT_TRUE(*answer_);
}

// Builds a key event by hand and gives it straight to the window's handlers, so the test does not
// depend on keyboard focus. The window must be realized, because the event needs its GdkWindow;
// start() sees to that.
void pressEscape(GtkWindow* window) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event owns a reference to its window, which gdk_event_free releases. Without the extra
    // reference the window would lose one that it still needs.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.keyval = GDK_KEY_Escape;
    event->key.send_event = TRUE;
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(window), event);
    gdk_event_free(event);
}

TEST_F(LegalReaderTest, CancelEscapeAndTheCloseButtonAnswerFalseAndOnlyHideTheWindow) {
    for (const std::string way : {"Cancel", "Escape", "close button"}) {
        SCOPED_TRACE(way);
        // The fixture is reused for the three ways, so the last answer has to be cleared or the
        // wait below would end at once.
        answer_.reset();
        // The assignment destroys the reader of the previous round once the new one has been
        // built.
        reader_ = std::make_unique<VellLegalReader>(
            std::vector<VellLegalReader::Step>{{"Terms", "Read.", {"a"}, std::nullopt, "Agree", true}},
            std::vector<VellLegalCopy>{copy("a", "Short.")}, "Not now", parent_);
        bool committed = false;
        start([&] { committed = true; });
        if (way == "close button")
            gtk_window_close(reader_->window());
        else if (way == "Escape")
            pressEscape(reader_->window());
        else
            gtk_button_clicked(GTK_BUTTON(reader_->cancelButton()));
        ASSERT_TRUE(pumpUntil([&] { return answer_.has_value(); }));
        EXPECT_FALSE(*answer_);
        EXPECT_FALSE(committed);
        // GTK destroys a window on a close request unless a handler stops it. The owner still uses
        // the window after the answer, so it may be hidden but must remain a live object.
        EXPECT_TRUE(GTK_IS_WINDOW(reader_->window()));
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(reader_->window())));
    }
}

// The commit throws on its first call and succeeds on its second. The run must take the exception
// as "not decided yet": no answer, an open window, and a button that can be pressed again.
TEST_F(LegalReaderTest, FailedCommitKeepsTheWindowOpenAndASecondConfirmSucceeds) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{{"Terms", "Read.", {"a"}, std::nullopt, "Agree", true}},
        std::vector<VellLegalCopy>{copy("a", "Short.")}, "Cancel", parent_);
    int attempts = 0;
    start([&] {
        if (++attempts == 1) throw VellError("disk full");
    });
    click(named("legal.accept"));
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(answer_.has_value());
    EXPECT_TRUE(reader_->errorVisible());
    // The exception's own text follows the fixed message on a new line, so the cause stays visible
    // to the user.
    EXPECT_EQ(
        reader_->errorText(),
        "Your decision could not be saved. No download or enablement has started. Try again.\ndisk full");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(reader_->window())));
    gtk_button_clicked(GTK_BUTTON(named("legal.accept")));
    ASSERT_TRUE(pumpUntil([&] { return answer_.has_value(); }));
    EXPECT_TRUE(*answer_);
    EXPECT_EQ(attempts, 2);
}

// A folder that lives as long as its scope, so it is removed even when a failed assertion leaves
// the test early.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer of its own.
        std::string pattern = (std::filesystem::temp_directory_path() / "legal-reader-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST_F(LegalReaderTest, SavingThroughTheChooserWritesTheExactTextAndFailuresAreShown) {
    // Has multi-byte characters and a final newline, so a change of encoding or a trimmed end
    // would show up in the comparison.
    const std::string text = "Licence — “quoted” ünïcödé ✓\nsecond line\n";
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{{"Terms", "Read.", {"a", "b"}, std::nullopt, "Agree", true}},
        std::vector<VellLegalCopy>{copy("a", "Other."), copy("b", text)}, "Cancel", parent_);
    start();
    // Selects the second document, so that saving the first one by mistake would be noticed by
    // both name and content.
    click(reader_->documentButtons()[1]);
    TemporaryFolder folder;

    // The chooser does not block: the press returns with it open, and the test then plays the
    // user.
    gtk_button_clicked(GTK_BUTTON(reader_->saveButton()));
    GtkWidget* chooser = reader_->saveChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), reader_->window());
    gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(proposed, "b.txt");
    // GTK returns a newly allocated string here, which the caller has to free.
    g_free(proposed);
    const auto target = folder.path() / "b.txt";
    ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), target.c_str()));
    // The file does not exist yet, so the name is entered explicitly once the folder has been
    // chosen.
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "b.txt");
    pumpFor(std::chrono::milliseconds(100));
    // The chooser checks the chosen name asynchronously before it answers.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pumpUntil([&] { return reader_->saveChooser() == nullptr; }));
    EXPECT_EQ(AtomicFile::read(target, 1 << 20), text);
    // Read and write for the owner, read for everyone else: a saved copy is an ordinary document,
    // not a private file.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    EXPECT_FALSE(reader_->errorVisible());

    // Cancelling the chooser writes nothing and shows nothing.
    std::filesystem::remove(target);
    gtk_button_clicked(GTK_BUTTON(reader_->saveButton()));
    ASSERT_NE(reader_->saveChooser(), nullptr);
    gtk_dialog_response(GTK_DIALOG(reader_->saveChooser()), GTK_RESPONSE_CANCEL);
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(reader_->errorVisible());

    // A location that cannot be written (its folder is a file; tests may run as root, so a mode
    // alone would not stop the write).
    const auto notAFolder = folder.path() / "plain";
    std::ofstream(notAFolder) << "x";
    // Calls the saving step directly, without a chooser. The failure must end up in the window's
    // error text and not leave as an exception.
    reader_->saveCopy(notAFolder / "b.txt");
    EXPECT_TRUE(reader_->errorVisible());
    EXPECT_EQ(reader_->errorText(), "The copy could not be saved. Choose a writable location and try again.");
}

// An error from outside goes into the window that is already open, and its text is shown
// unchanged.
TEST_F(LegalReaderTest, ControllerErrorsAppearInTheOpenWindow) {
    reader_ = std::make_unique<VellLegalReader>(
        std::vector<VellLegalReader::Step>{{"Terms", "Read.", {"a"}, std::nullopt, "Agree", true}},
        std::vector<VellLegalCopy>{copy("a", "Short.")}, "Cancel", parent_);
    start();
    EXPECT_FALSE(reader_->errorVisible());
    reader_->showError("The legal documents could not be verified.");
    EXPECT_TRUE(reader_->errorVisible());
    EXPECT_EQ(reader_->errorText(), "The legal documents could not be verified.");
}

} // namespace
} // namespace vell

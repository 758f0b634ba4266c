/*
 * Builds and runs a modal GTK window that walks the user through legal documents step by step, or
 * shows them as a read-only library. The widgets are built once; for each step the texts, checkbox
 * and document buttons are refilled and one document is displayed. Displaying is asynchronous: the
 * text is set at once, but its scroll position and end test wait until the layout has settled.
 * Documents whose end was reached are collected by index for the reader's whole life, and together
 * with the checkbox they decide whether the primary button is enabled. The awaiting coroutine gets
 * its answer when the window is finished by acceptance, cancelling or closing.
 */
#include "Legal/VellLegalReader.hpp"
#include "Legal/NativeWindowPresentation.hpp"

#include "Base/Async/Continuation.hpp"
#include "Base/AtomicFile.hpp"
#include "Page/NativeExportFiles.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace vell {

namespace {

constexpr const char* windowTitle = "Quendle — Legal & Licenses";

// Replaces the label's whole attribute list, so a later call overrides an earlier one instead of
// adding to it; the heading relies on this to become semibold.
void setFont(GtkWidget* label, int pixels, bool semibold) {
    PangoAttrList* attributes = pango_attr_list_new();
    // Absolute sizes are given in Pango units, 1024 to a pixel: 22 pixels become 22528.
    pango_attr_list_insert(attributes, pango_attr_size_new_absolute(pixels * PANGO_SCALE));
    if (semibold) pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    // The label holds its own reference by now, so this gives up the one from creation.
    pango_attr_list_unref(attributes);
}

GtkWidget* makeLabel(int pixels, bool secondary, bool wraps) {
    GtkWidget* label = gtk_label_new("");
    setFont(label, pixels, false);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    if (wraps) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        // Breaks inside a word when the word alone is wider than the line, so a long path in an
        // error message can't force the window wider.
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    }
    if (secondary) gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
    return label;
}

// The provider is added to this widget's own style context, so the rule reaches neither its
// children nor other widgets of the same kind.
void addStyle(GtkWidget* widget, const char* css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

std::string labelText(GtkWidget* label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

} // namespace

// GTK calls back into the reader through these.
struct VellLegalReader::Signals {
    // Serves both adjustment signals: scrolling, and a change of the text's height or the visible
    // page.
    static void adjustmentChanged(GtkAdjustment*, gpointer self) {
        static_cast<VellLegalReader*>(self)->endCheck();
    }
    static void checkToggled(GtkToggleButton*, gpointer self) {
        static_cast<VellLegalReader*>(self)->updateControls();
    }
    static void primaryClicked(GtkButton*, gpointer self) { static_cast<VellLegalReader*>(self)->advance(); }
    static void backClicked(GtkButton*, gpointer self) {
        static_cast<VellLegalReader*>(self)->previousStep();
    }
    static void cancelClicked(GtkButton*, gpointer self) { static_cast<VellLegalReader*>(self)->cancel(); }
    static void saveClicked(GtkButton*, gpointer self) {
        static_cast<VellLegalReader*>(self)->openSaveChooser();
    }
    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<VellLegalReader*>(self)->cancel();
        return TRUE; // the window is hidden, never destroyed, by its close button
    }
    static gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer self) {
        auto* reader = static_cast<VellLegalReader*>(self);
        // The library is built without a cancel button, so there Escape is left to GTK's normal
        // handling.
        if (event->keyval == GDK_KEY_Escape && reader->cancel_) {
            reader->cancel();
            return TRUE;
        }
        return FALSE;
    }
    static void documentClicked(GtkButton* button, gpointer self) {
        auto* reader = static_cast<VellLegalReader*>(self);
        // Toggling the shown button back on is also a click: ignore it.
        if (reader->switchingButtons_) return;
        // The tag is an index into copies_, not the button's place in the navigation, because a
        // step may show just some of the copies.
        const auto index =
            static_cast<std::size_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "legal-index")));
        reader->display(index);
    }
    static gboolean finishSwitch(gpointer self) {
        auto* reader = static_cast<VellLegalReader*>(self);
        // Cleared before the call, since finishSwitch may schedule a retry and store its id here.
        // Clearing it afterwards would lose that id, and the destructor could no longer remove the
        // source.
        reader->switchSource_ = 0;
        reader->finishSwitch();
        return G_SOURCE_REMOVE;
    }
    static void chooserResponse(GtkDialog* dialog, gint response, gpointer self) {
        auto* reader = static_cast<VellLegalReader*>(self);
        // Other responses, such as Cancel or closing the dialog, save nothing but still go on to
        // the cleanup below.
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                std::filesystem::path path(filename);
                g_free(filename);
                reader->saveCopy(path);
            }
        }
        // Forgetting the dialog lets openSaveChooser open a new one, and keeps finish and the
        // destructor from destroying this one again.
        reader->chooser_ = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }
};

// Precondition: `steps` isn't empty, because build ends in showStep, which indexes it. The
// navigation labels are the documents' own titles.
VellLegalReader::VellLegalReader(std::vector<Step> steps, std::vector<VellLegalCopy> copies,
                                 std::string cancelTitle, GtkWindow* parent)
    : steps_(std::move(steps)), copies_(std::move(copies)), cancelTitle_(std::move(cancelTitle)) {
    for (const auto& copy : copies_)
        labels_.push_back(copy.document.title);
    build(parent);
}

// The library is a single step with no ids, no checkbox and no review. Its buttons cover every
// copy because showStep skips the id filter when library_ is set.
VellLegalReader::VellLegalReader(Library, std::vector<VellLegalCopy> copies, std::vector<std::string> labels,
                                 std::string message, GtkWindow* parent)
    : steps_{Step{"Legal & Licenses", std::move(message), {}, std::nullopt, "Done", false}},
      copies_(std::move(copies)), labels_(std::move(labels)), cancelTitle_("Done"), library_(true) {
    // Keeps labels_ parallel to copies_, as showStep indexes both with the same number: two labels
    // for three copies leave the third button blank, and surplus labels are dropped.
    labels_.resize(copies_.size());
    build(parent);
}

// Everything that could call back with this pointer goes first: the pending idle or timer, then
// the chooser, then the adjustment handlers. Tearing down the window can still change the
// adjustment, which would otherwise run endCheck on a half-destroyed reader.
VellLegalReader::~VellLegalReader() {
    if (switchSource_) g_source_remove(switchSource_);
    if (chooser_) gtk_widget_destroy(chooser_);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    for (auto handler : adjustmentHandlers_)
        g_signal_handler_disconnect(adjustment, handler);
    gtk_widget_destroy(GTK_WIDGET(window_));
}

// Creates the widgets once and leaves the window hidden until run presents it. What differs
// between steps is filled in by showStep.
void VellLegalReader::build(GtkWindow* parent) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, windowTitle);
    gtk_window_set_default_size(window_, 880, 680);
    GdkGeometry geometry{};
    geometry.min_width = 760;
    geometry.min_height = 560;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_modal(window_, TRUE);
    if (parent) gtk_window_set_transient_for(window_, parent);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(Signals::keyPressed), this);

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(root, 24);
    gtk_widget_set_margin_end(root, 24);
    gtk_widget_set_margin_top(root, 20);
    gtk_widget_set_margin_bottom(root, 20);
    gtk_container_add(GTK_CONTAINER(window_), root);

    heading_ = makeLabel(22, false, false);
    setFont(heading_, 22, true);
    intro_ = makeLabel(13, true, true);
    gtk_box_pack_start(GTK_BOX(root), heading_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), intro_, FALSE, FALSE, 0);

    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_box_pack_start(GTK_BOX(root), body, TRUE, TRUE, 0);

    GtkWidget* navigationScroll = gtk_scrolled_window_new(nullptr, nullptr);
    // Without horizontal scrolling, long titles have to wrap within the column, which is why the
    // document buttons turn line wrap on.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(navigationScroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(navigationScroll, 210, -1);
    navigation_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_valign(navigation_, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(navigationScroll), navigation_);
    gtk_box_pack_start(GTK_BOX(body), navigationScroll, FALSE, FALSE, 0);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(body), column, TRUE, TRUE, 0);
    metadata_ = makeLabel(11, true, false);
    gtk_label_set_ellipsize(GTK_LABEL(metadata_), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(column), metadata_, FALSE, FALSE, 0);

    scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_name(scroll_, "legal.document");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_), GTK_SHADOW_IN);
    gtk_widget_set_size_request(scroll_, -1, 250);
    gtk_box_pack_start(GTK_BOX(column), scroll_, TRUE, TRUE, 0);

    text_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(text_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text_), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text_), 14);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text_), 14);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(text_), 14);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(text_), 14);
    addStyle(text_, "textview { font-size: 14px; }");
    atk_object_set_name(gtk_widget_get_accessible(text_), "Legal document text");
    gtk_container_add(GTK_CONTAINER(scroll_), text_);

    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    // Both signals are needed: "value-changed" reports scrolling, while "changed" reports new
    // bounds, as when enlarging the window brings the end into view with no scrolling. The ids are
    // kept for the destructor.
    adjustmentHandlers_.push_back(
        g_signal_connect(adjustment, "value-changed", G_CALLBACK(Signals::adjustmentChanged), this));
    adjustmentHandlers_.push_back(
        g_signal_connect(adjustment, "changed", G_CALLBACK(Signals::adjustmentChanged), this));

    status_ = makeLabel(12, true, true);
    gtk_box_pack_start(GTK_BOX(root), status_, FALSE, FALSE, 0);

    checkbox_ = gtk_check_button_new_with_label("");
    gtk_widget_set_name(checkbox_, "legal.checkbox");
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(checkbox_))) {
        gtk_label_set_line_wrap(GTK_LABEL(child), TRUE);
        gtk_label_set_xalign(GTK_LABEL(child), 0);
    }
    g_signal_connect(checkbox_, "toggled", G_CALLBACK(Signals::checkToggled), this);
    gtk_box_pack_start(GTK_BOX(root), checkbox_, FALSE, FALSE, 0);

    errorLabel_ = makeLabel(13, false, true);
    addStyle(errorLabel_, "label { color: #c01c28; }");
    gtk_label_set_selectable(GTK_LABEL(errorLabel_), TRUE);
    gtk_box_pack_start(GTK_BOX(root), errorLabel_, FALSE, FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(root), row, FALSE, FALSE, 0);
    save_ = gtk_button_new_with_label("Save a copy…");
    g_signal_connect(save_, "clicked", G_CALLBACK(Signals::saveClicked), this);
    gtk_box_pack_start(GTK_BOX(row), save_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(""), TRUE, TRUE, 0); // takes the free space
    back_ = gtk_button_new_with_label("Back");
    g_signal_connect(back_, "clicked", G_CALLBACK(Signals::backClicked), this);
    gtk_box_pack_start(GTK_BOX(row), back_, FALSE, FALSE, 0);
    // In the library the primary button, labelled "Done", is the way out, so cancel_ stays unset
    // and keyPressed tests it.
    if (!library_) {
        cancel_ = gtk_button_new_with_label(cancelTitle_.c_str());
        g_signal_connect(cancel_, "clicked", G_CALLBACK(Signals::cancelClicked), this);
        gtk_box_pack_start(GTK_BOX(row), cancel_, FALSE, FALSE, 0);
    }
    primary_ = gtk_button_new_with_label("");
    gtk_widget_set_name(primary_, "legal.accept");
    // GTK accepts a widget as the window's default only if it can be one, so this must come before
    // gtk_window_set_default.
    gtk_widget_set_can_default(primary_, TRUE);
    g_signal_connect(primary_, "clicked", G_CALLBACK(Signals::primaryClicked), this);
    gtk_box_pack_start(GTK_BOX(row), primary_, FALSE, FALSE, 0);
    gtk_window_set_default(window_, primary_);

    // Shows the contents but not the window. It has to come before the hiding of the error line
    // and before showStep, which hides the checkbox and Back where they don't apply; a later
    // show_all would reveal them again.
    gtk_widget_show_all(root);
    gtk_widget_hide(errorLabel_);
    showStep();
}

// Refills the window for steps_[stepIndex_]. The set of documents read is left alone, so one
// already read to its end in an earlier step counts here as well.
void VellLegalReader::showStep() {
    const Step& step = steps_[stepIndex_];
    gtk_label_set_text(GTK_LABEL(heading_), step.title.c_str());
    gtk_label_set_text(GTK_LABEL(intro_), step.message.c_str());
    gtk_button_set_label(GTK_BUTTON(checkbox_), step.checkbox.value_or("").c_str());
    // Setting a button's label can replace its child label, which would lose the wrapping set in
    // build.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(checkbox_)))
        gtk_label_set_line_wrap(GTK_LABEL(child), TRUE);
    // Each step starts unticked, also on going back, so a tick given for one step never counts for
    // another.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checkbox_), FALSE);
    gtk_widget_set_visible(checkbox_, step.checkbox.has_value());
    gtk_button_set_label(GTK_BUTTON(primary_), step.action.c_str());
    gtk_widget_set_visible(back_, !library_ && stepIndex_ > 0);

    // The old buttons must leave the vector before display runs, as it walks documentButtons_ and
    // would touch destroyed widgets.
    for (GtkWidget* button : documentButtons_)
        gtk_widget_destroy(button);
    documentButtons_.clear();
    for (std::size_t index = 0; index < copies_.size(); ++index) {
        const auto& ids = step.ids;
        if (!library_ && std::find(ids.begin(), ids.end(), copies_[index].document.id) == ids.end()) continue;
        GtkWidget* button = gtk_toggle_button_new_with_label(labels_[index].c_str());
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(button))) {
            gtk_label_set_line_wrap(GTK_LABEL(child), TRUE);
            gtk_label_set_xalign(GTK_LABEL(child), 0);
        }
        atk_object_set_name(gtk_widget_get_accessible(button), labels_[index].c_str());
        // Index 0 is stored as a null pointer, which reads back as 0, so the first copy needs no
        // special case.
        g_object_set_data(G_OBJECT(button), "legal-index", GSIZE_TO_POINTER(index));
        g_signal_connect(button, "clicked", G_CALLBACK(Signals::documentClicked), this);
        gtk_box_pack_start(GTK_BOX(navigation_), button, FALSE, FALSE, 0);
        // These buttons are made after build's show_all on the first pass, and on later steps too,
        // so they must be shown here.
        gtk_widget_show_all(button);
        documentButtons_.push_back(button);
    }
    // Opens the first document of the step, not of copies_: if the step names copies 2 and 3, the
    // front button carries 2.
    if (!documentButtons_.empty())
        display(static_cast<std::size_t>(
            GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(documentButtons_.front()), "legal-index"))));
    updateControls();
}

// Shows copies_[index], which must exist, and leaves the reader in the switching state until
// finishSwitch has run. Clicking the button already shown comes here too, which turns it back on.
void VellLegalReader::display(std::size_t index) {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_));
    // Remember where the shown document was left, unless a switch to it is still settling.
    if (gtk_text_buffer_get_char_count(buffer) > 0 && !switching_)
        positions_[selectedIndex_] = gtk_adjustment_get_value(adjustment);
    // From here until finishSwitch the adjustment doesn't yet describe the new text, so endCheck
    // must ignore it; otherwise the old document's scroll state could mark the new one as read.
    switching_ = true;
    selectedIndex_ = index;
    const auto& document = copies_[index].document;
    const std::string line =
        document.title + " · " + document.version + " · Effective " + document.effectiveDate;
    gtk_label_set_text(GTK_LABEL(metadata_), line.c_str());
    // The length is in bytes, and GTK requires the text to be valid UTF-8.
    gtk_text_buffer_set_text(buffer, copies_[index].text.data(),
                             static_cast<gint>(copies_[index].text.size()));

    // gtk_toggle_button_set_active emits "clicked" when it changes a button; the flag keeps
    // documentClicked from calling display again from inside this loop.
    switchingButtons_ = true;
    for (GtkWidget* button : documentButtons_) {
        const auto tag =
            static_cast<std::size_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "legal-index")));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), tag == index);
    }
    switchingButtons_ = false;

    // The text view lays lines out in idle steps of higher priority; a low-priority idle runs only
    // once they are done, so the height and the restored position are those of the whole text.
    if (!switchSource_) switchSource_ = g_idle_add_full(G_PRIORITY_LOW, Signals::finishSwitch, this, nullptr);
}

// Ends a switch once the layout is known. It reads selectedIndex_ only now, so after several quick
// clicks one pending source settles the last document chosen.
void VellLegalReader::finishSwitch() {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    // Not laid out yet (window hidden or not yet allocated): try again once it is.
    if (!gtk_widget_get_mapped(text_) || gtk_adjustment_get_page_size(adjustment) <= 0) {
        // A 20 ms timer, since an idle would run again and again for as long as the window stays
        // hidden. switching_ remains true meanwhile, so nothing is counted as read.
        switchSource_ = g_timeout_add_full(G_PRIORITY_LOW, 20, Signals::finishSwitch, this, nullptr);
        return;
    }
    documentHeight_ = gtk_adjustment_get_upper(adjustment);
    const auto remembered = positions_.find(selectedIndex_);
    // A document left at 900 comes back at 900, and one without a stored position starts at the
    // top. The signal this raises is ignored, as switching_ is still true.
    gtk_adjustment_set_value(adjustment, remembered == positions_.end() ? 0 : remembered->second);
    // Must be cleared before endCheck, which returns at once while it is set. The explicit call
    // catches a document short enough to fit without scrolling, for which no scroll signal may
    // follow.
    switching_ = false;
    endCheck();
}

// Marks the shown document as read when the bottom of the visible page reaches the end of the
// text. Once marked it stays so, even if the user scrolls back up.
void VellLegalReader::endCheck() {
    if (switching_ || copies_.empty()) return;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    documentHeight_ = gtk_adjustment_get_upper(adjustment);
    const double bottom = gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment);
    // The 2 pixel tolerance absorbs rounding: with a height of 3000 and a page of 400, a scroll
    // value of 2598 gives a bottom of 2998 and counts, while 2597 doesn't. A page size of 0 means
    // there is no layout to judge.
    if (gtk_adjustment_get_page_size(adjustment) <= 0 || bottom < documentHeight_ - 2) return;
    // Only a first arrival changes the counts, so further scrolling at the end doesn't recompute
    // the controls.
    if (reachedEnd_.insert(selectedIndex_).second) updateControls();
}

// Derives the primary button's state and the status line from the step, the documents read and the
// checkbox. Whatever changes one of these must call it again.
void VellLegalReader::updateControls() {
    const Step& step = steps_[stepIndex_];
    std::size_t required = 0;
    std::size_t read = 0;
    for (std::size_t index = 0; index < copies_.size(); ++index) {
        // Counts just the copies this step names: if it names two of three and one of them was
        // read, the line says "1 of 2" and a step requiring review stays blocked.
        if (std::find(step.ids.begin(), step.ids.end(), copies_[index].document.id) == step.ids.end())
            continue;
        ++required;
        if (reachedEnd_.contains(index)) ++read;
    }
    const bool unread = read < required;
    const bool ticked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(checkbox_));
    std::string text;
    bool enabled = true;
    if (library_) {
        text = "Read-only. Viewing a document does not record acceptance.";
    } else {
        // Two independent conditions: no unread document where review is required, and a tick
        // where the step has a checkbox. A step with neither is enabled from the start.
        enabled = !(step.requiresReview && unread) && (!step.checkbox || ticked);
        if (step.requiresReview && unread)
            text = "Scroll to the end of each document to continue. " + std::to_string(read) + " of " +
                   std::to_string(required) + " documents at end.";
        else if (step.requiresReview)
            text = std::string("End reached for all required documents. ") +
                   (step.checkbox ? "Choose whether to agree below." : "You can acknowledge and continue.");
        else
            text = "Full notices are available here. Download records their presentation.";
    }
    gtk_widget_set_sensitive(primary_, enabled);
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    // Gives assistive technology the same explanation next to the button, so a disabled button
    // also tells why.
    atk_object_set_description(gtk_widget_get_accessible(primary_), text.c_str());
}

// Moves to the next step, or on the last one commits and finishes. With two steps, index 0 leads
// to step 1 and index 1 to the commit, so nothing is recorded before the final step.
void VellLegalReader::advance() {
    // The button's sensitivity is the gate that updateControls worked out; it is read here instead
    // of testing the conditions a second time.
    if (!gtk_widget_get_sensitive(primary_)) return;
    if (!library_ && stepIndex_ + 1 < steps_.size()) {
        ++stepIndex_;
        showStep();
        return;
    }
    if (commit_) {
        try {
            commit_();
        } catch (const std::exception& error) {
            // A failed commit leaves the window open and the awaiting task waiting, so the user
            // can press the button again, which repeats the commit, or cancel.
            showError(
                std::string("Your decision could not be saved. No download or enablement has started. Try "
                            "again.\n") +
                error.what());
            return;
        }
    }
    finish(true);
}

void VellLegalReader::previousStep() {
    if (stepIndex_ == 0) return;
    --stepIndex_;
    showStep();
}

void VellLegalReader::cancel() {
    finish(false);
}

// The common end for accepting, cancelling and closing. The window is only hidden; destroying it
// is left to the destructor.
void VellLegalReader::finish(bool accepted) {
    accepted_ = accepted;
    if (chooser_) {
        gtk_widget_destroy(chooser_);
        chooser_ = nullptr;
    }
    gtk_widget_hide(GTK_WIDGET(window_));
    // Taking the callback out first means it runs at most once: a second finish finds ended_ empty
    // and resumes nobody. The local copy also lives through the call, whatever the resumed side
    // does.
    if (auto ended = std::exchange(ended_, {})) ended(accepted_);
}

void VellLegalReader::showError(const std::string& message) {
    gtk_label_set_text(GTK_LABEL(errorLabel_), message.c_str());
    gtk_widget_show(errorLabel_);
}

void VellLegalReader::openSaveChooser() {
    // One chooser at a time, and none when there is no document to save.
    if (copies_.empty() || chooser_) return;
    chooser_ = gtk_file_chooser_dialog_new("Save a copy…", window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                           GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    // Being modal, it keeps the user from switching documents while it is open; saveCopy reads
    // selectedIndex_ at the end, so the text saved matches the name suggested here.
    gtk_window_set_modal(GTK_WINDOW(chooser_), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser_), TRUE);
    // GTK would start in the working folder, which for a copy started from a terminal is anywhere.
    if (const auto folder = NativeExportFiles::savingFolder())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser_), folder->c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser_),
                                      copies_[selectedIndex_].document.filename.c_str());
    // The answer arrives through this signal, without a nested main loop, so this method returns
    // while the dialog is still open.
    g_signal_connect(chooser_, "response", G_CALLBACK(Signals::chooserResponse), this);
    gtk_widget_show(chooser_);
}

void VellLegalReader::saveCopy(const std::filesystem::path& path) {
    if (copies_.empty()) return;
    try {
        // Mode 0644 lets the owner write the file and everyone read it.
        AtomicFile::write(path, copies_[selectedIndex_].text, 0644);
    } catch (const std::exception&) {
        showError("The copy could not be saved. Choose a writable location and try again.");
    }
}

// Presents the window and suspends until finish answers. The commit runs inside advance before
// that, so an answer of true means it didn't throw.
Task<bool> VellLegalReader::run(Commit commit) {
    commit_ = std::move(commit);
    Continuation<bool> done;
    // Set before the window is presented, so that a close can't come while there is nobody to
    // tell.
    ended_ = [done](bool accepted) { done.resume(accepted); };
    gtk_window_set_position(window_, gtk_window_get_transient_for(window_) ? GTK_WIN_POS_CENTER_ON_PARENT
                                                                           : GTK_WIN_POS_CENTER);
    NativeWindowPresentation::present(GTK_WIDGET(window_));
    // Does nothing while the first document is still settling, as finishSwitch makes the same
    // check then; it matters when the layout was already done before this call.
    endCheck();
    bool accepted = false;
    try {
        bool answer = co_await done;
        accepted = answer;
    } catch (...) {
        // Cancelled: the window must not stay open with nobody waiting for it.
        ended_ = {};
        gtk_widget_hide(GTK_WIDGET(window_));
        throw;
    }
    co_return accepted;
}

std::string VellLegalReader::statusText() const {
    return labelText(status_);
}
std::string VellLegalReader::errorText() const {
    return labelText(errorLabel_);
}
bool VellLegalReader::errorVisible() const {
    return gtk_widget_get_visible(errorLabel_);
}

} // namespace vell

// Where a user's application would be on a Wayland desktop: a GTK 3 window with one text entry,
// on the Wayland backend only, or on X11 (XWayland) where GDK_BACKEND says x11. Usage: WaylandPasteTarget
// APP_ID TITLE [COPY | --ignore-keys]. Prints, a line each: "focused" / "unfocused" as the window gains and loses the
// keyboard focus, "key <name> <mods>" for each key press it gets (mods: the Shift, Control, Alt and Super it
// saw, as "SCAM" letters or
// "-"), and "text <content>" each time the entry's text changes. With COPY, the window puts COPY
// on the clipboard each time it gains the focus (GNOME takes a copy only from the focused client)
// and prints "copied"; with --ignore-keys in its place, no key reaches the entry (an application
// that takes no paste keys), and each is still printed. On standard error, for a failure to show,
// a line each (wall-clock time, UTC): when the clipboard's owner changed as GTK saw it and when
// the entry began a paste.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

const char* copyOnFocus = nullptr;
bool ignoreKeys = false;

gboolean onFocus(GtkWidget*, GdkEventFocus* event, gpointer) {
    std::printf("%s\n", event->in ? "focused" : "unfocused");
    if (event->in && copyOnFocus != nullptr) {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copyOnFocus, -1);
        std::printf("copied\n");
    }
    return FALSE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    std::string mods;
    if ((event->state & GDK_SHIFT_MASK) != 0) mods += 'S';
    if ((event->state & GDK_CONTROL_MASK) != 0) mods += 'C';
    if ((event->state & GDK_MOD1_MASK) != 0) mods += 'A';
    if ((event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0) mods += 'M';
    const char* name = gdk_keyval_name(event->keyval);
    std::printf("key %s %s\n", name != nullptr ? name : "?", mods.empty() ? "-" : mods.c_str());
    return ignoreKeys ? TRUE : FALSE;
}

void notice(const char* what) {
    const gint64 now = g_get_real_time();
    const std::time_t seconds = static_cast<std::time_t>(now / G_USEC_PER_SEC);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::fprintf(stderr, "%02d:%02d:%02d.%03d %s\n", parts.tm_hour, parts.tm_min, parts.tm_sec,
                 static_cast<int>(now % G_USEC_PER_SEC / 1000), what);
}

void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer) { notice("clipboard owner changed"); }
void onPaste(GtkEntry*, gpointer) { notice("paste begun"); }

void onChanged(GtkEditable* editable, gpointer) {
    std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 64;
    if (argc == 4 && std::string(argv[3]) == "--ignore-keys")
        ignoreKeys = true;
    else if (argc == 4)
        copyOnFocus = argv[3];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    g_set_prgname(argv[1]);
    const char* backend = std::getenv("GDK_BACKEND");
    gdk_set_allowed_backends(backend != nullptr && std::string(backend) == "x11" ? "x11" : "wayland");
    if (!gtk_init_check(nullptr, nullptr)) return 69;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(entry, "paste-clipboard", G_CALLBACK(onPaste), nullptr);
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(onOwnerChange), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

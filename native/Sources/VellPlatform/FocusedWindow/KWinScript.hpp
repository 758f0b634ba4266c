#pragma once

#include <string>

#include <sys/types.h>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace vell {

// One script of ours in the KWin that runs as a given compositor, over a session-bus connection.
// KWin is trusted by the unique bus name that owns org.kde.KWin, and only where that name's
// process is the compositor: every call goes to that name, never to whoever owns org.kde.KWin
// later. The script's text lives in a file of its own (0600, in a 0700 folder under
// $XDG_RUNTIME_DIR) until KWin has run it; the script is unloaded when this goes, unless KWin was
// forgotten meanwhile.
//
// Every call blocks the calling thread, each for `callMilliseconds` at most: use it from a thread
// that may wait (one at a time), never from the main loop's.
class KWinScript {
  public:
    // KWin answers from its own loop; one that does not within this is taken for absent.
    static constexpr int callMilliseconds = 5000;

    // `cancellable` (may be null) ends the calls but the unload.
    KWinScript(GDBusConnection* bus, GCancellable* cancellable);
    ~KWinScript();
    KWinScript(const KWinScript&) = delete;
    KWinScript& operator=(const KWinScript&) = delete;

    // Whether the owner of org.kde.KWin is the process `compositor`; from then on that name is
    // KWin's.
    bool trust(pid_t compositor);
    // The unique bus name of the KWin trusted; empty before, and once forgotten.
    const std::string& kwin() const { return kwin_; }
    // KWin went or another took its name: nothing more is asked of it, nor unloaded from it.
    void forget() { kwin_.clear(); }

    // Writes `text`, loads it into KWin under `name` (unique among KWin's scripts) and runs it; the
    // file is gone once KWin answered the run, which it does once it has read the file. Whether
    // KWin ran it.
    bool run(const std::string& name, const std::string& text);

  private:
    bool write(const std::string& text);
    void removeFile();
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType, GCancellable* cancellable);

    GDBusConnection* bus_;
    GCancellable* cancellable_;
    std::string kwin_;
    std::string folder_; // holds the script's file while it is there
    std::string name_;   // once loaded
};

} // namespace vell

// Build step: copies the pinned voice-activity detector files from a local folder into the
// application folder's share/SpeechDetection, checking each against its pinned size and digest
// before and after the copy. With no source folder it keeps a share/SpeechDetection whose files all
// match their pins (FetchSpeechDetector puts them there) and removes any other, so a build never
// ships stale or unchecked detector files.
//
// Usage: InstallSpeechDetector <source folder or ""> <destination folder>

#include "Models/PinnedSpeechDetector.hpp"

#include <exception>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: InstallSpeechDetector <source folder or \"\"> <destination folder>\n";
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path destination = argv[2];
    try {
        if (source.empty()) {
            try {
                vell::PinnedSpeechDetector::verify(destination);
                return 0;
            } catch (const std::exception&) {
            }
            fs::remove_all(destination);
            std::cout
                << "No speech detector in " << destination.native()
                << ": every final pass fails with \"speech-detection\" until FetchSpeechDetector (run by "
                   "scripts/run) fetches it, or VELL_SPEECH_DETECTOR_DIR names a folder that holds it.\n";
            return 0;
        }
        fs::remove_all(destination);
        vell::PinnedSpeechDetector::verify(source);
        for (const vell::PinnedModelFile& file : vell::PinnedSpeechDetector::files()) {
            const fs::path target = destination / file.path;
            fs::create_directories(target.parent_path());
            fs::copy_file(source / file.path, target, fs::copy_options::overwrite_existing);
        }
        vell::PinnedSpeechDetector::verify(destination);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "InstallSpeechDetector: " << error.what() << "\n";
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        return 1;
    }
}

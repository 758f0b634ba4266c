// Fetches the pinned voice-activity detector into an application folder's share/SpeechDetection,
// unless it is already there. Without these files every final pass of the recognition worker fails
// with "speech-detection".
//
// Usage: FetchSpeechDetector <share/SpeechDetection folder>

#include "Models/DownloadTransportError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "SpeechDetectorFetch.hpp"

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::cerr << "usage: FetchSpeechDetector <share/SpeechDetection folder>\n";
        return 2;
    }
    const std::filesystem::path destination = argv[1];
    const std::string address = vell::SpeechDetectorFetch::hubAddress();
    const char* without = "Until the files are present, every final pass fails with \"speech-detection\".";
    try {
        int shown = -1;
        const auto outcome = vell::SpeechDetectorFetch::fetch(
            destination, vell::PinnedSpeechDetector::files(), address, [&](double fraction) {
                const int percent = static_cast<int>(fraction * 100);
                if (percent / 10 != shown / 10) {
                    shown = percent;
                    std::cout << "FetchSpeechDetector: " << percent << "%\n" << std::flush;
                }
            });
        if (outcome == vell::SpeechDetectorFetch::Outcome::alreadyPresent)
            std::cout << "FetchSpeechDetector: the speech detector files are present in "
                      << destination.native() << "\n";
        else
            std::cout << "FetchSpeechDetector: fetched and checked the speech detector into "
                      << destination.native() << "\n";
        return 0;
    } catch (const vell::DownloadTransportError& error) {
        std::cerr << "FetchSpeechDetector: cannot reach the model hub at " << address << " (" << error.what()
                  << "). " << without << "\n";
    } catch (const vell::PinnedModelError& error) {
        std::cerr << "FetchSpeechDetector: the model hub did not serve the pinned files (" << error.what()
                  << "); nothing was placed. " << without << "\n";
    } catch (const std::exception& error) {
        std::cerr << "FetchSpeechDetector: " << error.what() << " " << without << "\n";
    }
    return 1;
}

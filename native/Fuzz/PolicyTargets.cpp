// The web policies: which links the page may open outside, which exported file it may reveal,
// and which page may drive the bridge. Their input is any text the page or the web view sends.
#include "FuzzTargets.hpp"

#include "Base/ProductConfiguration.hpp"
#include "Session/ExternalURLPolicy.hpp"
#include "Session/FinderRevealPolicy.hpp"
#include "Session/ParsedURL.hpp"
#include "Session/StandardPath.hpp"
#include "Session/TrustedWebDocument.hpp"

#include <optional>
#include <string>

namespace vell::Fuzz {

namespace {

namespace fs = std::filesystem;

bool isURLCharacter(char c) {
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
}

// No empty, "." or ".." piece, no trailing "/" (except the root itself).
bool isStandardPath(std::string_view path) {
    if (path == "/") return true;
    if (path.empty() || path.front() != '/' || path.back() == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

// A link the page asks to open: only the text itself comes back, and only for the web schemes or
// the support address; whatever comes back is plain URL characters that parse to that scheme.
void externalURL(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = bytes(data, size);
    const std::optional<std::string> authorized = ExternalURLPolicy::authorizedURL(text);
    const std::optional<ParsedURL> parsed = ParsedURL::parse(text);
    if (parsed) {
        VELL_FUZZ_CHECK(!parsed->scheme.empty());
        VELL_FUZZ_CHECK(parsed->path.find('\0') == std::string::npos);
        for (char c : parsed->scheme)
            VELL_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
    if (!authorized) return;
    VELL_FUZZ_CHECK(*authorized == text && parsed);
    for (char c : *authorized)
        VELL_FUZZ_CHECK(isURLCharacter(c));
    if (parsed->scheme == "mailto") {
        VELL_FUZZ_CHECK(!parsed->hasQuery && !parsed->hasFragment);
        VELL_FUZZ_CHECK(parsed->path.size() == ProductConfiguration::supportEmailAddress.size());
    } else {
        VELL_FUZZ_CHECK(parsed->scheme == "http" || parsed->scheme == "https");
    }
}

// The scratch folder as the policies see it (links resolved), with one exported file and a link.
struct RevealFolder {
    std::string folder;
    std::string exported;
    std::string exportedURL;

    RevealFolder() {
        const fs::path made = freshFolder("reveal");
        writeBytes(made / "export.json", "[]");
        fs::create_directories(made / "sub dir");
        writeBytes(made / "sub dir" / "other.txt", "x");
        fs::create_symlink(made / "export.json", made / "link.json");
        folder = *StandardPath::resolvingSymlinks(made.string());
        exported = folder + "/export.json";
        exportedURL = StandardPath::fileURL(exported);
    }
};

// A path the page asks to reveal. Only the registered export is ever authorized, and only as its
// own URL. Standard paths are fixed points, file URLs of them parse back to the same path, and a
// URL registered as an export is a file URL of an existing file.
void revealPath(const std::uint8_t* data, std::size_t size) {
    static const RevealFolder shared;
    const std::string_view text = bytes(data, size);

    FinderRevealPolicy policy;
    policy.registerExport(shared.exportedURL);
    VELL_FUZZ_CHECK(policy.exports().size() == 1);
    const std::optional<std::string> authorized = policy.authorizedURL(text);
    if (authorized) VELL_FUZZ_CHECK(*authorized == shared.exportedURL);

    // The text also stands for a path below the folder, since random paths rarely exist.
    const std::string inside = shared.folder + "/" + std::string(text);
    for (const std::string& path : {std::string(text), inside}) {
        if (path.empty() || path.front() != '/') continue;
        const std::string standard = StandardPath::standardized(path);
        VELL_FUZZ_CHECK(isStandardPath(standard));
        VELL_FUZZ_CHECK(StandardPath::standardized(standard) == standard);
        if (standard.find('\0') == std::string::npos) {
            const std::string url = StandardPath::fileURL(standard);
            const std::optional<ParsedURL> parsed = ParsedURL::parse(url);
            VELL_FUZZ_CHECK(parsed && parsed->scheme == "file" && parsed->path == standard);
        }
        if (const std::optional<std::string> allowed = policy.authorizedURL(path))
            VELL_FUZZ_CHECK(*allowed == shared.exportedURL && standard == shared.exported);
    }

    FinderRevealPolicy other;
    other.registerExport(text);
    for (const auto& [standard, resolved] : other.exports()) {
        VELL_FUZZ_CHECK(isStandardPath(standard));
        VELL_FUZZ_CHECK(StandardPath::fileExists(standard));
    }
}

// The page allowed to drive the bridge: its own entry URL, in the main frame only, and a URL the
// document allows names the same file as its entry.
void trustedDocument(const std::uint8_t* data, std::size_t size) {
    static const RevealFolder shared;
    static const TrustedWebDocument document(shared.exportedURL);
    const std::string_view text = bytes(data, size);
    VELL_FUZZ_CHECK(document.allows(document.entry(), true));
    VELL_FUZZ_CHECK(!document.allows(text, false));
    if (document.allows(text, true)) {
        const std::optional<ParsedURL> parsed = ParsedURL::parse(text);
        VELL_FUZZ_CHECK(parsed && parsed->scheme == "file");
        VELL_FUZZ_CHECK(StandardPath::standardizedResolvingSymlinks(parsed->path) == shared.exported);
    }

    const TrustedWebDocument fromText(text);
    if (fromText.entryPath()) {
        VELL_FUZZ_CHECK(isStandardPath(*fromText.entryPath()));
        VELL_FUZZ_CHECK(fromText.allows(fromText.entry(), true));
    } else {
        VELL_FUZZ_CHECK(fromText.entry().empty() && !fromText.allows(text, true));
    }
}

} // namespace

std::vector<Target> policyTargets() {
    return {
        {"external-url", externalURL},
        {"reveal-path", revealPath},
        {"trusted-document", trustedDocument},
    };
}

} // namespace vell::Fuzz

/*
 * Tests the rules for what a web page may load, open or reveal, using real files and symbolic
 * links in a temporary folder. One policy admits a single entry document in the main frame, one
 * passes web links and mail to the support address, and one reveals exported files that were
 * registered before. The file rules compare resolved paths, so the tests swap links and files
 * between calls to see whether the answer follows. The last test covers the purely textual path
 * clean-up.
 */
#include "Base/ProductConfiguration.hpp"
#include "Session/ExternalURLPolicy.hpp"
#include "Session/FinderRevealPolicy.hpp"
#include "Session/StandardPath.hpp"
#include "Session/TrustedWebDocument.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vell {
namespace {

namespace fs = std::filesystem;

// A private folder of real files and links, removed afterwards.
class WebPoliciesTests : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern needs a writable buffer,
        // and afterwards holds the real folder name.
        std::string pattern = (fs::path(::testing::TempDir()) / "vell-web-policies-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolved, so expectations compare against real paths.
        root_ = fs::canonical(pattern);
    }
    void TearDown() override {
        // The overload with an error code keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Creates missing parent folders and replaces existing contents. The temporary stream is
    // closed at the end of its statement, so the file is complete on disk when the path is
    // returned.
    fs::path write(const fs::path& relative, const std::string& contents = "{}") {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << contents;
        return path;
    }

    static std::string url(const fs::path& path) { return StandardPath::fileURL(path.string()); }

    fs::path root_;
};

TEST_F(WebPoliciesTests, TrustedDocumentAllowsOnlyTheEntryPageInTheMainFrame) {
    const fs::path entry = write("app share/web/index.html", "<html></html>");
    write("app share/web/other.html");
    // Two ways to reach the same page: through a link to its folder and through a link to the file
    // itself. Both must be accepted, since they resolve to the entry.
    fs::create_directory_symlink(entry.parent_path(), root_ / "web-link");
    fs::create_symlink(entry, root_ / "entry-link.html");

    const TrustedWebDocument document(url(entry));
    EXPECT_EQ(document.entryPath(), entry.string());
    EXPECT_EQ(document.entry(), url(entry));
    const std::string entryPath = entry.string();
    // The folder name holds a space, so the URLs carry "%20".
    ASSERT_NE(url(entry).find("%20"), std::string::npos);

    struct Row {
        std::string url;
        bool mainFrame;
        bool allowed;
    };
    const Row rows[] = {
        {url(entry), true, true},
        {url(entry), false, false},
        {url(entry) + "?page=history#top", true, true},
        {url(entry) + "#settings", false, false},
        {"file://localhost" + url(entry).substr(7), true, true},
        {"FILE://localhost" + url(entry).substr(7), true, true},
        {"file://example.com" + url(entry).substr(7), true, false},
        {"file://LOCALHOST" + url(entry).substr(7), true, false},
        {"file:" + url(entry).substr(7), true, true},
        {url(root_ / "entry-link.html"), true, true},
        {url(root_ / "web-link" / "index.html"), true, true},
        {url(entry.parent_path()) + "/../web/./index.html", true, true},
        {url(entry.parent_path() / "other.html"), true, false},
        {url(entry.parent_path() / "INDEX.html"), true, false},
        {url(entry.parent_path()), true, false},
        {"http://localhost" + url(entry).substr(7), true, false},
        {"about:blank", true, false},
        {"", true, false},
        {"file://" + entryPath, true, false}, // a raw space is no URL
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + (row.mainFrame ? " (main frame)" : " (subframe)"));
        EXPECT_EQ(document.allows(row.url, row.mainFrame), row.allowed);
    }
    // A missing URL is refused even in the main frame.
    EXPECT_FALSE(document.allows(std::nullopt, true));
}

TEST_F(WebPoliciesTests, TrustedDocumentBuiltThroughALinkStoresTheResolvedEntry) {
    const fs::path entry = write("share/web/index.html");
    fs::create_directory_symlink(root_ / "share", root_ / "bundle");
    // The document is built from the path through "bundle", yet entryPath holds the one under
    // "share". The resolved URL is therefore accepted although it was not the one passed in.
    const TrustedWebDocument document(url(root_ / "bundle" / "web" / "index.html"));
    EXPECT_EQ(document.entryPath(), entry.string());
    EXPECT_TRUE(document.allows(url(entry), true));

    // A URL that is no file URL leaves the entry path empty, and such a document then refuses even
    // the URL it was built from.
    const TrustedWebDocument notAFile("https://example.com/index.html");
    EXPECT_FALSE(notAFile.entryPath());
    EXPECT_FALSE(notAFile.allows("https://example.com/index.html", true));
}

TEST(ExternalURLPolicyTests, AuthorizesWebLinksAndSupportMailOnly) {
    const std::string support(ProductConfiguration::supportEmailAddress);
    std::string upper = support;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        std::string text;
        bool authorized;
    };
    // Web links need an http or https scheme, in either letter case, and must be well-formed: raw
    // spaces, control or non-ASCII bytes, a bad percent escape and a second "#" are refused. Mail
    // must be the support address alone, letter case aside, so a subject, a fragment or a further
    // recipient turns it down.
    const Row rows[] = {
        {"https://example.com/docs?x=1#part", true},
        {"http://example.com", true},
        {"HTTPS://Example.com/Path", true},
        {"HtTp://example.com", true},
        {"https://user@example.com:8443/a/b", true},
        {"mailto:" + support, true},
        {"mailto:" + upper, true},
        {"MAILTO:" + support, true},
        {"mailto:" + support + "?subject=Help", false},
        {"mailto:" + support + "#x", false},
        {"mailto:someone@example.com", false},
        {"mailto:" + support + ",someone@example.com", false},
        {"mailto:%C5%BF" + support.substr(1), false}, // U+017F would fold to "s"
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"vell://settings", false},
        {"example.com", false},
        {"//example.com/path", false},
        {"", false},
        {"https://exa mple.com", false},
        {"https://example.com/\n", false},
        {"https://example.com/\xC3\xA4", false},
        {"https://example.com/%zz", false},
        {"https://example.com/#a#b", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::optional<std::string> authorized = ExternalURLPolicy::authorizedURL(row.text);
        EXPECT_EQ(authorized.has_value(), row.authorized);
        if (authorized) {
            EXPECT_EQ(*authorized, row.text); // as given, scheme case included
        }
    }
}

TEST_F(WebPoliciesTests, RevealOnlyRegisteredExportsThatAreStillTheSameFile) {
    const fs::path exported = write("Downloads/vell-history-2025.json");
    const fs::path other = write("elsewhere/vell-history-2025.json");
    FinderRevealPolicy policy;
    policy.registerExport(url(exported));
    ASSERT_EQ(policy.exports().size(), 1u);
    // The key is the path as registered and the value is what it resolved to at that time. They
    // are equal here because root_ is already resolved and no link is involved.
    EXPECT_EQ(policy.exports().at(exported.string()), exported.string());

    const std::string path = exported.string();
    EXPECT_EQ(policy.authorizedURL(path), url(exported));
    // Standardised before the lookup; the answer is the standardised URL.
    EXPECT_EQ(policy.authorizedURL(root_.string() + "//Downloads/./vell-history-2025.json"), url(exported));
    // The path must be absolute; a relative one is refused even if it names the export.
    EXPECT_FALSE(policy.authorizedURL(fs::relative(exported, root_).string()));
    // Unlike a doubled slash or "/./", a ".." is refused outright, although removing it would give
    // exactly the registered path.
    EXPECT_FALSE(policy.authorizedURL(root_.string() + "/Downloads/../Downloads/vell-history-2025.json"));
    EXPECT_FALSE(policy.authorizedURL(root_.string() + "/elsewhere/../Downloads/vell-history-2025.json"));
    EXPECT_FALSE(policy.authorizedURL(other.string()));
    EXPECT_FALSE(policy.authorizedURL(""));

    // The file swapped for a link to another file.
    fs::remove(exported);
    // The path is still registered and still leads to a file, but it now resolves to the one in
    // "elsewhere" instead of the recorded target.
    fs::create_symlink(other, exported);
    EXPECT_FALSE(policy.authorizedURL(path));

    // Deleted (a dangling link is no file either).
    fs::remove(other);
    EXPECT_FALSE(policy.authorizedURL(path));
    fs::remove(exported);
    EXPECT_FALSE(policy.authorizedURL(path));

    // Written again in place: the same file once more.
    write("Downloads/vell-history-2025.json");
    // Being the same file is judged by the resolved path, not by the file's identity on disk, so a
    // new file at the old place is accepted without registering again.
    EXPECT_EQ(policy.authorizedURL(path), url(exported));
}

TEST_F(WebPoliciesTests, RevealRefusesAnExportThatNowResolvesThroughADifferentLink) {
    write("first/vell-diagnostics-1.txt");
    write("second/vell-diagnostics-1.txt");
    const fs::path link = root_ / "exports";
    fs::create_directory_symlink(root_ / "first", link);

    FinderRevealPolicy policy;
    const fs::path throughLink = link / "vell-diagnostics-1.txt";
    policy.registerExport(url(throughLink));
    // The key keeps the path through the link while the value records the file under "first". A
    // later request is looked up by the key and checked against the value.
    EXPECT_EQ(policy.exports().at(throughLink.string()),
              (root_ / "first" / "vell-diagnostics-1.txt").string());
    EXPECT_EQ(policy.authorizedURL(throughLink.string()), url(throughLink)); // not the resolved one

    fs::remove(link);
    fs::create_directory_symlink(root_ / "second", link);
    // The requested path has not changed and a file exists there, but it now resolves under
    // "second" while the record says "first".
    EXPECT_FALSE(policy.authorizedURL(throughLink.string()));

    // Registering again after the change accepts the new target.
    policy.registerExport(url(throughLink));
    EXPECT_EQ(policy.authorizedURL(throughLink.string()), url(throughLink));
}

TEST_F(WebPoliciesTests, RegisterIgnoresMissingFilesAndOtherURLs) {
    const fs::path later = root_ / "Downloads" / "vell-history-later.csv";
    FinderRevealPolicy policy;
    // The file does not exist yet, so there is nothing to resolve and no entry is made. Creating
    // it later does not make up for that; it has to be registered again.
    policy.registerExport(url(later));
    fs::create_directories(root_ / "target");
    fs::create_symlink(root_ / "target" / "missing.csv", root_ / "dangling.csv");
    policy.registerExport(url(root_ / "dangling.csv"));
    policy.registerExport("https://example.com" + later.string());
    policy.registerExport(later.string()); // a path, not a URL
    EXPECT_TRUE(policy.exports().empty());

    write("Downloads/vell-history-later.csv");
    EXPECT_FALSE(policy.authorizedURL(later.string())); // never registered
    policy.registerExport(url(later));
    EXPECT_EQ(policy.authorizedURL(later.string()), url(later));
}

TEST(StandardPathTests, StandardizedIsLexical) {
    // Only the text is worked on, so these paths need not exist and links are not followed. A ".."
    // removes the segment before it and has no effect at the root, so "/../../a" gives "/a". Names
    // that merely contain dots, such as "..." and "..b", are kept.
    const std::pair<const char*, const char*> rows[] = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a//b/", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../a", "/a"},
        {"/a/b/..", "/a"},
        {"//", "/"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(StandardPath::standardized(input), expected) << input;
}

} // namespace
} // namespace vell

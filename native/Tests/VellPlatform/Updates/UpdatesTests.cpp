/*
 * Drives the update code from signed feeds and HTTPS transfers through unpacking and installing to
 * the relaunch. UpdatesTest gives each test its own temporary folder, a loopback server and a new
 * key. Its helpers build an archive, sign it and then publish it in a signed feed, in that order,
 * since a feed item holds the archive's length and signature. SoftwareUpdaterTest adds a scripted
 * driver, a recording delegate, and an executor and timers that the test itself moves on. caseOf
 * turns a thrown UpdateError into a value to compare.
 */
#include "VellPlatform/Updates/SoftwareUpdater.hpp"
#include "VellPlatform/Updates/UpdateError.hpp"
#include "VellPlatform/Updates/UpdateFeed.hpp"
#include "VellPlatform/Updates/UpdateInstaller.hpp"
#include "VellPlatform/Updates/UpdateTransfer.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Base64.hpp"
#include "Support/OtherUsers.hpp"
#include "VellNativeCore/Models/ModelHubTestServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the chosen letters over the six X in place, so it needs the writable buffer of
// name, which then holds the real path. The folder starts open to its owner alone, and the test
// that runs as another user has to widen that.
fs::path makeTemporaryFolder() {
    std::string name = (fs::temp_directory_path() / "vell-updates-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return name;
}

std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    std::string output;
    char buffer[4096];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    // pclose waits for the command and gives its status. Throwing on a non-zero one keeps a
    // missing tool or a failed script from passing as empty output.
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    // Callers decode this output as Base64 or serve it as a feed envelope, so the line break that
    // a command prints at its end is cut.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a command or the server reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string signer = std::string(VELL_REPOSITORY_DIR) + "/scripts/sign-update";

// A key pair made now with the openssl tool, and signatures made by scripts/sign-update.
struct SigningKey {
    fs::path pem;
    std::vector<std::uint8_t> publicKey;

    // pem is set before the body runs, which writes the private key there and then asks the script
    // for the matching public half. The name keeps two keys in one folder apart.
    explicit SigningKey(const fs::path& folder, const std::string& name) : pem(folder / (name + ".pem")) {
        run("openssl genpkey -algorithm ed25519 -out " + pem.string());
        publicKey = *Base64::decode(run(signer + " public-key " + pem.string()));
    }
    std::string signArchive(const fs::path& file) const {
        return run(signer + " archive " + pem.string() + " " + file.string());
    }
    std::string envelope(const fs::path& feedFile) const {
        return run(signer + " feed " + pem.string() + " " + feedFile.string());
    }
};

// A folder to serve, the loopback server for "updates.test" and "other.test", and a key pair.
class UpdatesTest : public testing::Test {
  protected:
    // Members are built in the order of their declaration: root, served, server, key. The comma
    // expression creates the served folder before the server is given it.
    UpdatesTest()
        : root(makeTemporaryFolder()), served(root / "served"),
          server((fs::create_directories(served), served), root / "certificates",
                 {"updates.test", "other.test"}),
          key(root, "key") {
        const std::string port = std::to_string(server.port());
        // Points both names at the loopback address for the server's port, so the tests can use
        // two different host names without DNS.
        transfer.resolveEntries = {"updates.test:" + port + ":127.0.0.1",
                                   "other.test:" + port + ":127.0.0.1"};
        transfer.certificateAuthorityFile = server.certificateAuthority();
        transfer.connectTimeout = std::chrono::seconds(30);
        transfer.totalTimeout = std::chrono::seconds(60);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    ~UpdatesTest() override {
        // The error_code overloads keep a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    std::string url(const std::string& rest) const {
        return "https://updates.test:" + std::to_string(server.port()) + "/" + rest;
    }

    // An application folder holding bin/VellNative with `content`.
    static void makeApplication(const fs::path& folder, const std::string& content) {
        // The content is both the program's bytes and the version in the settings file, so reading
        // bin/VellNative tells which copy is in place.
        writeFile(folder / "bin" / "VellNative", content);
        fs::permissions(folder / "bin" / "VellNative", fs::perms::owner_all);
        writeFile(folder / "share" / "application.ini", "[Application]\nVersion=" + content + "\n");
    }

    // A tar.gz of an application folder, served as `name`; answers its feed item.
    UpdateItem publishArchive(const std::string& name, const std::string& version, const SigningKey& by) {
        const fs::path source = root / ("source-" + name);
        makeApplication(source, version);
        const fs::path archive = served / name;
        // Packing "." from inside the source folder stores paths such as ./bin/VellNative, with no
        // outer folder around them.
        run("tar -czf " + archive.string() + " -C " + source.string() + " .");
        return itemFor(name, version, by);
    }

    // The archive must already be in the served folder, as its size and signature are read from
    // there. The version is taken as given and not compared with the contents, so a test can offer
    // one archive under two versions.
    UpdateItem itemFor(const std::string& name, const std::string& version, const SigningKey& by) {
        UpdateItem item;
        item.version = version;
        item.displayVersion = "Version " + version;
        item.url = url("files/" + name);
        item.length = static_cast<std::int64_t>(fs::file_size(served / name));
        item.signature = *Base64::decode(by.signArchive(served / name));
        return item;
    }

    // Serves a signed feed of `items` as "feed.json" and answers its address.
    std::string publishFeed(const std::vector<UpdateItem>& items, const SigningKey& by) {
        // The text is put together without JSON escaping, so the values must hold no quotes or
        // backslashes.
        std::string feed = "{\"items\": [";
        for (std::size_t i = 0; i < items.size(); ++i) {
            const UpdateItem& item = items[i];
            feed += (i ? "," : "") + std::string("{\"version\": \"") + item.version +
                    "\", \"displayVersion\": \"" + item.displayVersion + "\", \"url\": \"" + item.url +
                    "\", \"length\": " + std::to_string(item.length) + ", \"signature\": \"" +
                    Base64::encode(item.signature) + "\"}";
        }
        feed += "]}";
        writeFile(root / "feed-source.json", feed);
        // The source stays outside the served folder and only its signed envelope is served. A
        // second call replaces the feed at the same address.
        writeFile(served / "feed.json", by.envelope(root / "feed-source.json"));
        return url("files/feed.json");
    }

    fs::path root;
    fs::path served;
    test::ModelHubTestServer server;
    SigningKey key;
    UpdateTransferOptions transfer;
};

// Exceptions of other types pass through to the test. When nothing is thrown, this records a
// failure and returns installFailed, a case that no test here expects, so the caller's comparison
// fails as well.
UpdateErrorCase caseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const UpdateError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no UpdateError";
    return UpdateErrorCase::installFailed;
}

TEST(UpdateFeedVersions, NewestAboveTheRunningVersionIsChosenAndNeverAnOlderOne) {
    const auto items = [](std::vector<std::string> versions) {
        std::vector<UpdateItem> list;
        for (auto& version : versions)
            list.push_back(UpdateItem{version, "v" + version, "https://x/" + version, 1, {}});
        return list;
    };
    struct Case {
        std::vector<std::string> offered;
        std::string running;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases{
        {{"1.2", "1.10", "0.9"}, "1.9", "1.10"}, // numeric, not textual, order
        {{"1.2", "1.10"}, "1.10", std::nullopt}, // equal is not newer
        {{"1.0.0"}, "1", std::nullopt},          // missing parts count as zero
        {{"0.9"}, "1.0", std::nullopt},
        {{"2.x", "1.5"}, "1.0", "1.5"}, // an unreadable version is never offered
        {{"2.0"}, "dev", std::nullopt}, // nor is anything when the running version is unreadable
        {{}, "1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto chosen = UpdateFeed::newestAbove(items(c.offered), c.running);
        // Wrapping the version in an optional lets one comparison cover both an offer and no
        // offer.
        EXPECT_EQ(chosen ? std::optional(chosen->version) : std::nullopt, c.chosen) << c.running;
    }
}

TEST_F(UpdatesTest, ASignedFeedIsReadAndAnyTamperingOrOtherKeyIsRefused) {
    const SigningKey other(root, "other");
    writeFile(root / "feed.json",
              R"({"items": [{"version": "2.0", "displayVersion": "Two", "url": "https://u/a", "length": 5,)"
              R"( "signature": "AAAA"}]})");
    const std::string envelope = key.envelope(root / "feed.json");
    const auto items = UpdateFeed::verifiedItems(envelope, key.publicKey);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].displayVersion, "Two");
    EXPECT_EQ(items[0].length, 5);

    std::string tampered = envelope;
    // The offset of 12 skips the nine characters of "feed": " and three more, landing on the
    // fourth Base64 character. A feed that starts with {"i encodes as eyJp, so the p turns into q.
    // That is still valid Base64, so the expected error is one of trust and not of form.
    tampered[tampered.find("\"feed\": \"") + 12] ^= 1; // one Base64 character of the feed
    const std::string otherKeys = other.envelope(root / "feed.json");
    struct Case {
        std::string envelope;
        UpdateErrorCase expected;
    };
    // An envelope that can be read but whose signature does not match counts as untrusted. One
    // that cannot be read, here for a space inside the Base64 or for not being JSON, counts as
    // malformed.
    for (const Case& c :
         std::vector<Case>{{tampered, UpdateErrorCase::feedNotTrusted},
                           {otherKeys, UpdateErrorCase::feedNotTrusted},
                           {R"({"feed": "e30=", "signature": "AAAA"})", UpdateErrorCase::feedNotTrusted},
                           {R"({"feed": "e30 =", "signature": "AAAA"})", UpdateErrorCase::feedMalformed},
                           {"not json", UpdateErrorCase::feedMalformed}}) {
        EXPECT_EQ(caseOf([&] { UpdateFeed::verifiedItems(c.envelope, key.publicKey); }), c.expected)
            << c.envelope;
    }
}

TEST_F(UpdatesTest, TheFeedComesOnlyOverHttpsFromItsOwnHost) {
    writeFile(served / "feed.json", "feed bytes");
    // Twice the limit of 1000 bytes that the fetches below pass.
    writeFile(served / "large.json", std::string(2000, 'x'));
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(UpdateTransfer::fetch(url("files/feed.json"), 1000, transfer, {}, true), "feed bytes");
    EXPECT_EQ(
        UpdateTransfer::fetch(url("redirect/https/updates.test/files/feed.json"), 1000, transfer, {}, true),
        "feed bytes");
    // In turn: plain http, a redirect down to http, a redirect to another host, a body over the
    // limit and a missing file. They share one error case. The redirect accepted above differs in
    // that it keeps both https and the host.
    for (const std::string& refused :
         {"http://updates.test:" + port + "/files/feed.json",
          url("redirect/http/updates.test/files/feed.json"), url("redirect/https/other.test/files/feed.json"),
          url("files/large.json"), url("files/missing.json")}) {
        EXPECT_EQ(caseOf([&] { UpdateTransfer::fetch(refused, 1000, transfer, {}, true); }),
                  UpdateErrorCase::feedUnavailable)
            << refused;
    }
}

TEST_F(UpdatesTest, AVerifiedArchiveTakesTheApplicationFolderInOneExchange) {
    const fs::path application = root / "apps" / "Quendle";
    makeApplication(application, "1.0");
    UpdateInstaller installer(application, key.publicKey, transfer);
    installer.install(publishArchive("good.tar.gz", "2.0", key), {});

    EXPECT_EQ(readFile(application / "bin" / "VellNative"), "2.0");
    // The old copy waits beside it until the relaunched copy clears it.
    int leftovers = 0;
    // The test does not know the name of the old copy, so it looks at whatever else lies in the
    // application's parent folder.
    for (const auto& entry : fs::directory_iterator(root / "apps"))
        if (entry.path() != application) {
            ++leftovers;
            EXPECT_EQ(readFile(entry.path() / "bin" / "VellNative"), "1.0");
        }
    EXPECT_EQ(leftovers, 1);
    installer.removeLeftovers();
    // The one entry left is the application itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "apps"), fs::directory_iterator()), 1);
    // Nothing stays in the download cache.
    EXPECT_TRUE(fs::is_empty(root / "cache" / "com.vell.app" / "updates"));
}

TEST_F(UpdatesTest, EveryUntrustworthyArchiveAbortsWithNothingInstalled) {
    const SigningKey other(root, "other");
    const fs::path application = root / "apps" / "Quendle";
    makeApplication(application, "1.0");
    UpdateInstaller installer(application, key.publicKey, transfer);

    // Archives with members that would land outside the staging folder, made with Python's tarfile.
    const auto craft = [&](const std::string& name, const std::string& member,
                           const std::string& linkTo = "") {
        // Writes the member under test and then an ordinary bin/VellNative, so a refusal cannot be
        // put down to a missing program. A non-empty third argument turns the first member into a
        // symbolic link to that target, without data. The finished archive gets a valid signature,
        // so it is the members that must cause the refusal.
        run("python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz'); "
            "d=b'evil'; i=tarfile.TarInfo(sys.argv[2]); i.size=len(d); "
            "i.type=tarfile.SYMTYPE if sys.argv[3] else tarfile.REGTYPE; i.linkname=sys.argv[3]; "
            "i.size=0 if sys.argv[3] else len(d); t.addfile(i, io.BytesIO(d)); "
            "i=tarfile.TarInfo('bin/VellNative'); i.size=len(d); i.mode=0o755; t.addfile(i, io.BytesIO(d)); "
            "t.close()\" " +
            (served / name).string() + " '" + member + "' '" + linkTo + "'");
        return itemFor(name, "2.0", key);
    };
    UpdateItem tampered = publishArchive("tampered.tar.gz", "2.0", key);
    // The archive stays whole and one bit of its signature flips.
    tampered.signature[0] ^= 1;
    UpdateItem longer = publishArchive("longer.tar.gz", "2.0", key);
    // The item now promises one byte less than the server sends, while the signature still matches
    // the served file.
    longer.length -= 1;
    // An empty list of names makes a valid archive with no members, which is then signed like the
    // others.
    run("tar -czf " + (served / "empty.tar.gz").string() + " -T /dev/null");
    const UpdateItem withoutProgram = itemFor("empty.tar.gz", "2.0", key);

    struct Case {
        std::string what;
        UpdateItem item;
        UpdateErrorCase expected;
    };
    const std::vector<Case> cases{
        {"tampered", tampered, UpdateErrorCase::archiveNotTrusted},
        {"other key", publishArchive("other.tar.gz", "2.0", other), UpdateErrorCase::archiveNotTrusted},
        {"past its length", longer, UpdateErrorCase::archiveUnavailable},
        {"dot-dot member", craft("dotdot.tar.gz", "../../outside"), UpdateErrorCase::archiveUnsafe},
        {"absolute member", craft("absolute.tar.gz", (root / "absolute-outside").string()),
         UpdateErrorCase::archiveUnsafe},
        {"no program", withoutProgram, UpdateErrorCase::archiveUnsafe},
        {"link leading outside", craft("link.tar.gz", "bin/escape", "../../outside"),
         UpdateErrorCase::archiveUnsafe},
    };
    // One installer and one application folder serve the whole list, so a case that left something
    // behind would disturb the ones after it.
    for (const Case& c : cases) {
        EXPECT_EQ(caseOf([&] { installer.install(c.item, {}); }), c.expected) << c.what;
        EXPECT_EQ(readFile(application / "bin" / "VellNative"), "1.0") << c.what;
        // A count of 1 also rules out a staging folder or an old copy left beside the application.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "apps"), fs::directory_iterator()), 1)
            << c.what;
    }
    // From a folder directly inside root/apps, ../../outside is root/outside, where the dot-dot
    // member would land.
    EXPECT_FALSE(fs::exists(root / "outside"));
    EXPECT_FALSE(fs::exists(root / "absolute-outside"));
}

// Each link alone stays inside, but one read through another led out of the staging folder with
// libarchive's own checks on. A hard link to a link is refused (a hard link names only files).
TEST_F(UpdatesTest, NoLinkLeadsOutThroughAnotherLink) {
    // The script adds the program and then runs its second argument as Python, so the cases below
    // state their members as calls to add.
    writeFile(root / "make.py", "import tarfile,io,sys\n"
                                "t=tarfile.open(sys.argv[1],'w')\n"
                                "def add(n,kind,to=''):\n"
                                "    i=tarfile.TarInfo(n); d=b'#!/bin/sh\\n'; i.mode=0o755\n"
                                "    if kind=='sym': i.type=tarfile.SYMTYPE; i.linkname=to; t.addfile(i)\n"
                                "    elif kind=='hard': i.type=tarfile.LNKTYPE; i.linkname=to; t.addfile(i)\n"
                                "    elif kind=='dir': i.type=tarfile.DIRTYPE; t.addfile(i)\n"
                                "    else: i.size=len(d); t.addfile(i, io.BytesIO(d))\n"
                                "add('bin/VellNative','file')\n"
                                "exec(sys.argv[2])\n"
                                "t.close()\n");
    struct Case {
        std::string what;
        std::string members;
        bool unpacks;
    };
    // Read as text, self/.. is the staging folder, but the system follows self to that folder and
    // then goes one up, outside it. In the second case a/b/l points two folders up from a/b, which
    // is the staging folder; the same link under the name h at the top would point two folders
    // above it. The third stays inside: from lib, ../lib/libx.so.1 leads back into lib.
    const std::vector<Case> cases{
        {"up through a link to the folder itself", "add('self','sym','.'); add('up','sym','self/..')", false},
        {"a second name for a link, in another folder",
         "add('a','dir'); add('a/b','dir'); add('a/b/l','sym','../..'); add('h','hard','a/b/l')", false},
        {"links that climb before they name anything",
         "add('lib','dir'); add('lib/libx.so.1','file'); add('lib/libx.so','sym','../lib/libx.so.1'); "
         "add('bin/tool','sym','./VellNative')",
         true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path archive = root / ("links-" + std::to_string(i) + ".tar");
        const fs::path staging = root / ("staging-" + std::to_string(i));
        fs::create_directory(staging);
        run("python3 " + (root / "make.py").string() + " " + archive.string() + " \"" + c.members + "\"");
        if (c.unpacks) {
            EXPECT_NO_THROW(UpdateInstaller::unpack(archive, staging)) << c.what;
            // Reading follows the link, so the content shows that it reaches the file inside the
            // staging folder.
            EXPECT_EQ(readFile(staging / "lib" / "libx.so"), "#!/bin/sh\n") << c.what;
        } else {
            EXPECT_EQ(caseOf([&] { UpdateInstaller::unpack(archive, staging); }),
                      UpdateErrorCase::archiveUnsafe)
                << c.what;
            std::error_code ignored;
            // is_symlink looks at the entry itself, so it would also find a link whose target does
            // not exist, which exists would miss.
            EXPECT_FALSE(fs::is_symlink(staging / "up", ignored) || fs::is_symlink(staging / "h", ignored))
                << c.what;
        }
    }
}

// A hard link is a second name for a file the archive wrote before it; one that names anything
// else is refused for what it is.
TEST_F(UpdatesTest, AHardLinkIsASecondNameForAnEarlierFileOfTheArchive) {
    // Every archive in one run: the arguments are pairs of an archive and the members to add.
    writeFile(root / "make.py", "import tarfile,io,sys\n"
                                "def add(n,kind,to=''):\n"
                                "    i=tarfile.TarInfo(n); d=b'#!/bin/sh\\n'; i.mode=0o755\n"
                                "    if kind=='sym': i.type=tarfile.SYMTYPE; i.linkname=to; t.addfile(i)\n"
                                "    elif kind=='hard': i.type=tarfile.LNKTYPE; i.linkname=to; t.addfile(i)\n"
                                "    elif kind=='dir': i.type=tarfile.DIRTYPE; t.addfile(i)\n"
                                "    else: i.size=len(d); t.addfile(i, io.BytesIO(d))\n"
                                "for out, members in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                "    t=tarfile.open(out,'w:gz')\n"
                                "    add('bin/VellNative','file')\n"
                                "    exec(members)\n"
                                "    t.close()\n");
    struct Case {
        std::string what;
        std::string members;
        std::optional<std::string> refusedTarget; // none: unpacks
    };
    // In the case of the replaced file, f is a regular file first and a link by the time h names
    // it. Its refusal shows that what f is at that moment decides, not what it was when first
    // written.
    const std::vector<Case> cases{
        {"to an earlier file",
         "add('lib','dir'); add('lib/libx.so.1','file'); add('lib/libx.so','hard','lib/libx.so.1')",
         std::nullopt},
        {"to a link", "add('lib','dir'); add('lib/l','sym','../bin/VellNative'); add('lib/h','hard','lib/l')",
         "lib/l"},
        {"to a folder", "add('lib','dir'); add('h','hard','lib')", "lib"},
        {"to a later member", "add('h','hard','late'); add('late','file')", "late"},
        {"to a file replaced by a link",
         "add('f','file'); add('f','sym','bin/VellNative'); add('h','hard','f')", "f"},
        {"outside", "add('h','hard','../outside')", "../outside"},
        {"to an absolute path", "add('h','hard','/etc/passwd')", "/etc/passwd"},
    };
    // From a staging folder directly under root, ../outside is this file. As it exists, the
    // refusal cannot come from a missing target.
    writeFile(root / "outside", "outside\n");
    std::string arguments;
    const auto archive = [&](std::size_t i) { return root / ("hard-" + std::to_string(i) + ".tar.gz"); };
    for (std::size_t i = 0; i < cases.size(); ++i)
        arguments += " " + archive(i).string() + " \"" + cases[i].members + "\"";
    // The shell gets archive paths and member texts in turn. The texts are in double quotes and
    // use single quotes inside, so they arrive whole.
    run("python3 " + (root / "make.py").string() + arguments);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path staging = root / ("staging-" + std::to_string(i));
        fs::create_directory(staging);
        if (!c.refusedTarget) {
            ASSERT_NO_THROW(UpdateInstaller::unpack(archive(i), staging));
            struct stat first {};
            struct stat second {};
            ASSERT_EQ(::lstat((staging / "lib/libx.so.1").c_str(), &first), 0);
            ASSERT_EQ(::lstat((staging / "lib/libx.so").c_str(), &second), 0);
            // lstat does not follow links, so a symbolic link would fail this check. The same
            // inode and a link count of 2 then show two names for one file and not a copy.
            EXPECT_TRUE(S_ISREG(second.st_mode));
            EXPECT_EQ(first.st_ino, second.st_ino);
            EXPECT_EQ(first.st_nlink, 2u);
            continue;
        }
        try {
            UpdateInstaller::unpack(archive(i), staging);
            ADD_FAILURE() << "unpacked";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.errorCase(), UpdateErrorCase::archiveUnsafe);
            // Other refusals share the same error case, so the message must name the exact target
            // to show that the hard link caused this one.
            EXPECT_NE(std::string(error.what()).find("hard link to \"" + *c.refusedTarget + "\""),
                      std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(fs::exists(staging / "h") || fs::exists(staging / "lib/h"));
    }
    struct stat outside {};
    ASSERT_EQ(::lstat((root / "outside").c_str(), &outside), 0);
    // A count above 1 would mean that a hard link to the file outside had been made.
    EXPECT_EQ(outside.st_nlink, 1u);
}

TEST_F(UpdatesTest, UnpackedMembersNeverRunAsTheirOwnerOrGroup) {
    // Owned by whoever unpacks them, which is when an unpacker would keep those bits; the other
    // bits, sticky included, stay as the archive gives them.
    writeFile(root / "modes.py",
              "import tarfile,io,os,sys\n"
              "t=tarfile.open(sys.argv[1],'w:gz')\n"
              "for n,m in [('bin/VellNative',0o6755),('bin/helper',0o4711),"
              "('lib/libx.so',0o2644),('share/plain',0o644)]:\n"
              "    i=tarfile.TarInfo(n); i.size=1; i.mode=m; i.uid=os.getuid(); i.gid=os.getgid()\n"
              "    t.addfile(i, io.BytesIO(b'x'))\n"
              "i=tarfile.TarInfo('shared'); i.type=tarfile.DIRTYPE; i.mode=0o3775\n"
              "i.uid=os.getuid(); i.gid=os.getgid(); t.addfile(i)\n"
              "t.close()\n");
    const fs::path archive = root / "modes.tar.gz";
    run("python3 " + (root / "modes.py").string() + " " + archive.string());
    const fs::path staging = root / "staging";
    fs::create_directory(staging);
    UpdateInstaller::unpack(archive, staging);
    // The set-user bit 04000 and the set-group bit 02000 are gone and the rest is kept: 06755
    // becomes 0755, and the folder's 03775 becomes 01775.
    const std::vector<std::pair<std::string, unsigned>> expected{{"bin/VellNative", 0755},
                                                                 {"bin/helper", 0711},
                                                                 {"lib/libx.so", 0644},
                                                                 {"share/plain", 0644},
                                                                 {"shared", 01775}};
    for (const auto& [name, mode] : expected) {
        struct stat info {};
        ASSERT_EQ(::lstat((staging / name).c_str(), &info), 0) << name;
        // The mask drops the file type but keeps the set-user, set-group and sticky bits, so a
        // leftover 04000 would show up here.
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
    }
}

TEST_F(UpdatesTest, AFolderTheUserCannotWriteAbortsBeforeAnythingIsDownloaded) {
    const fs::path application = root / "apps" / "Quendle";
    makeApplication(application, "1.0");
    const UpdateItem item = publishArchive("good.tar.gz", "2.0", key);
    // Lets other users pass through the root folder without listing it, which the child process
    // below needs to reach the application.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Takes write permission from the parent folder and leaves the application folder inside as it
    // was, because replacing that folder means changing entries in its parent.
    fs::permissions(root / "apps", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    // The installer is made inside the lambda, so in the child process it is created after the
    // change of user.
    const auto attempt = [&] {
        UpdateInstaller installer(application, key.publicKey, transfer);
        return caseOf([&] { installer.install(item, {}); });
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(attempt(), UpdateErrorCase::folderNotWritable);
    } else {
        // Permission bits do not bind root: try as an ordinary user in a child process.
        if (const auto reason = test::unreachableByOtherUsers(root)) GTEST_SKIP() << *reason;
        // Giving up root cannot be undone within a process, so a child does it and the test
        // process keeps its rights.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The group goes first, because a process that has given up root may no longer change it.
        // The exit status is 0 for the expected error, 1 for another result and 3 when the change
        // of user failed. _exit leaves without running destructors, which would remove the folder
        // that the parent still uses.
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(attempt() == UpdateErrorCase::folderNotWritable ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status, so WIFEXITED is asked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(readFile(application / "bin" / "VellNative"), "1.0");
}

// Stands in for the update dialogs: answers every offer as told and records what was shown.
class ScriptedUserDriver final : public UpdateUserDriver {
  public:
    bool install = true;
    std::vector<std::string> shown;
    // Replies before it returns, so the updater receives the answer while it is still inside its
    // own call to the driver.
    void showUpdateFound(const UpdateItem& item, bool, std::function<void(bool)> reply) override {
        shown.push_back("found " + item.displayVersion);
        reply(install);
    }
    void presentUpdateSession() override { shown.push_back("presented"); }
    void showUpdateNotFound() override { shown.push_back("not found"); }
    void showUpdaterError(const std::string&) override { shown.push_back("error"); }
    void showInstalling(const UpdateItem&) override { shown.push_back("installing"); }
    void dismissUpdateSession() override { shown.push_back("dismissed"); }
};

// Keeps the error case apart from the events and counts finished cycles, which is what runCycle
// watches. The count runs on when one test makes several updaters.
class RecordingDelegate final : public SoftwareUpdaterDelegate {
  public:
    std::vector<std::string> events;
    std::optional<UpdateErrorCase> aborted;
    int finished = 0;
    void didFindValidUpdate(const UpdateItem& item) override { events.push_back("found " + item.version); }
    void willInstallUpdate(const UpdateItem&) override { events.push_back("will install"); }
    void didAbortWithError(const UpdateError& error) override { aborted = error.errorCase(); }
    void didFinishUpdateCycle(const std::optional<UpdateError>&) override { ++finished; }
};

class SoftwareUpdaterTest : public UpdatesTest {
  protected:
    // The running version is fixed at 1.0 and not read from the application folder, so an updater
    // made after an install still counts as 1.0.
    std::shared_ptr<SoftwareUpdater> makeUpdater(const std::string& feedURL, std::function<void()> relaunch) {
        SoftwareUpdaterConfiguration configuration;
        configuration.feedURL = feedURL;
        configuration.publicKey = key.publicKey;
        configuration.currentVersion = "1.0";
        configuration.applicationFolder = application;
        // The updaters of one test share this file, so a setting stored by one is there for the
        // next.
        configuration.defaults = UserDefaults(root / "defaults.ini");
        configuration.transfer = transfer;
        configuration.relaunch = std::move(relaunch);
        return SoftwareUpdater::create(std::move(configuration), delegate, driver, executor, timers);
    }

    // Runs main-executor jobs until the cycle ends (the worker posts from its own thread).
    void runCycle(const std::shared_ptr<SoftwareUpdater>& updater, int finishedBefore) {
        // A limit in real time: when it passes, the loop ends quietly and the caller's own checks
        // report what is missing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Stops on relaunched too, because a relaunch that returns without ending the process
        // leaves the cycle open. finishedBefore must be the count before the check, 0 for a first
        // cycle and 1 for the next, or the loop ends at once.
        while (delegate.finished == finishedBefore && !relaunched &&
               std::chrono::steady_clock::now() < deadline) {
            // No job was ready, so the thread waits a little for the worker instead of spinning.
            // The manual timers are not moved here, so none of them fires during the wait.
            if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)updater;
    }

    // The comma expression writes version 1.0 to disk before giving the path. The base class has
    // already made root by then.
    fs::path application = (makeApplication(root / "apps" / "Quendle", "1.0"), root / "apps" / "Quendle");
    // These belong to the fixture and so outlive the updater that a test holds as a local
    // variable.
    ManualExecutor executor;
    ManualTimerService timers;
    ScriptedUserDriver driver;
    RecordingDelegate delegate;
    bool relaunched = false;
};

TEST_F(SoftwareUpdaterTest, ARelaunchThatNeverEndsThisProcessAbortsTheCycleAfterTwoMinutes) {
    const std::string feed = publishFeed({publishArchive("two.tar.gz", "2.0", key)}, key);
    auto updater = makeUpdater(feed, [&] { relaunched = true; }); // the quit starts but never ends
    updater->start();
    EXPECT_TRUE(updater->canCheckForUpdates());
    updater->checkForUpdates();
    EXPECT_FALSE(updater->canCheckForUpdates());
    runCycle(updater, 0);
    ASSERT_TRUE(relaunched);
    // The new version is already in place when relaunch is called, so the abort below does not
    // mean that nothing was installed.
    EXPECT_EQ(readFile(application / "bin" / "VellNative"), "2.0");
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"found 2.0", "will install"}));

    // 119 seconds is one short of the limit and must change nothing; 2 more make 121, past the
    // 120. The executor runs after each step so that work posted by a timer is done before the
    // checks.
    timers.advance(119);
    executor.runUntilIdle();
    EXPECT_EQ(delegate.finished, 0);
    timers.advance(2);
    executor.runUntilIdle();
    EXPECT_EQ(delegate.aborted, UpdateErrorCase::relaunchTimedOut);
    EXPECT_EQ(delegate.finished, 1);
    EXPECT_TRUE(updater->canCheckForUpdates());
}

TEST_F(SoftwareUpdaterTest, AFailedRelaunchAbortsAtOnceAndNoNewerVersionOffersNothing) {
    const std::string feed = publishFeed({publishArchive("two.tar.gz", "2.0", key)}, key);
    auto updater = makeUpdater(feed, [] { throw std::runtime_error("exec failed"); });
    updater->start();
    updater->checkForUpdates();
    runCycle(updater, 0);
    EXPECT_EQ(delegate.aborted, UpdateErrorCase::relaunchFailed);
    EXPECT_EQ(delegate.finished, 1);
    EXPECT_EQ(timers.pending(), 1u); // only the automatic check remains

    // Now the running version is the feed's newest: nothing is offered.
    auto current = makeUpdater(publishFeed({itemFor("two.tar.gz", "1.0", key)}, key), [] {});
    current->start();
    // Drops what the first cycle showed, since both updaters use the same driver.
    driver.shown.clear();
    current->checkForUpdates();
    // The shared delegate already counts one finished cycle, so this waits for the second. The
    // feed now offers the same archive as 1.0, which equals the running version.
    runCycle(current, 1);
    EXPECT_EQ(driver.shown, (std::vector<std::string>{"not found", "dismissed"}));
}

TEST_F(SoftwareUpdaterTest, AutomaticChecksAreOnByDefaultAndTheChoiceSurvivesARestart) {
    {
        auto updater = makeUpdater(url("files/feed.json"), [] {});
        EXPECT_TRUE(updater->automaticallyChecksForUpdates());
        // The choice is stored even though this updater was never started.
        updater->setAutomaticallyChecksForUpdates(false);
    }
    // The first updater is gone when its block ends, so the new one can know the choice only from
    // the defaults file.
    auto restarted = makeUpdater(url("files/feed.json"), [] {});
    EXPECT_FALSE(restarted->automaticallyChecksForUpdates());
    restarted->start();
    // With automatic checks off, start sets no timer.
    EXPECT_EQ(timers.pending(), 0u);

    // start itself throws for a plain http address, so the caller learns of it without a check
    // being made.
    EXPECT_EQ(caseOf([&] { makeUpdater("http://updates.test/feed.json", [] {})->start(); }),
              UpdateErrorCase::feedUnavailable);
}

TEST_F(UpdatesTest, AnApplicationUpdatesItselfAndTheRelaunchedCopyRuns) {
    const std::string program = std::string(VELL_TEST_BIN_DIR) + "/VellUpdatingApplication";
    const std::string publicKey = Base64::encode(key.publicKey);
    // The same binary goes into both copies, and the version in application.ini is what differs
    // between them.
    const auto assemble = [&](const fs::path& folder, const std::string& version) {
        fs::create_directories(folder / "bin");
        fs::copy_file(program, folder / "bin" / "VellNative");
        // The feed address and public key are packed inside the archive, so they must be known
        // before it is built. The feed can be published only afterwards, as it needs the archive's
        // length and signature.
        writeFile(folder / "share" / "application.ini", "[Application]\nVersion=" + version +
                                                            "\nUpdateFeedURL=" + url("files/feed.json") +
                                                            "\nUpdatePublicKey=" + publicKey + "\n");
    };
    const fs::path application = root / "apps" / "Quendle";
    assemble(application, "1.0");
    assemble(root / "new", "2.0");
    run("tar -czf " + (served / "new.tar.gz").string() + " -C " + (root / "new").string() + " .");
    // The returned address is not needed, because both copies already carry it in application.ini.
    publishFeed({itemFor("new.tar.gz", "2.0", key)}, key);

    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    const fs::path output = root / "output.txt";
    // The program runs as a process of its own and shares none of this test's transfer options, so
    // it is given the certificate file and the entry for updates.test as arguments.
    const std::string command = (application / "bin" / "VellNative").string() + " " + output.string() + " " +
                                transfer.certificateAuthorityFile->string() + " " +
                                transfer.resolveEntries[0];
    // system returns when the started command has ended, so the relaunched copy must have written
    // its output by then. On a failure that output is shown.
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(output);
    // The program's name, the output file, the certificate file and the host entry make four.
    EXPECT_EQ(readFile(output), "2.0 4"); // the new version, given the same arguments
    EXPECT_NE(readFile(application / "share" / "application.ini").find("Version=2.0"), std::string::npos);
    // The relaunched copy removed the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "apps"), fs::directory_iterator()), 1);
}

} // namespace
} // namespace vell

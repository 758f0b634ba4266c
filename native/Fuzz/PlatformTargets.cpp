// Readers of the platform layer: the updater's signed feed and the archive it points at, the
// defaults file it keeps its switch in, and the login item's desktop entry.
#include "FuzzTargets.hpp"

#include "Base/Base64.hpp"
#include "Base/FileError.hpp"
#include "VellPlatform/LoginItem/XdgAutostartEntry.hpp"
#include "VellPlatform/Updates/UpdateError.hpp"
#include "VellPlatform/Updates/UpdateFeed.hpp"
#include "VellPlatform/Updates/UpdateInstaller.hpp"
#include "VellPlatform/UserDefaults/UserDefaults.hpp"

#include <glib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace vell::Fuzz {

namespace {

// A fixed Ed25519 key of the fuzz targets alone (the seed envelopes are signed with it).
constexpr std::array<std::uint8_t, 32> kPrivateKey = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

const EVP_PKEY& signingKey() {
    static const std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kPrivateKey.data(), kPrivateKey.size()));
    if (!key) violated("no Ed25519 key");
    return *key;
}

const std::vector<std::uint8_t>& publicKey() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> raw(UpdateFeed::publicKeyBytes);
        std::size_t length = raw.size();
        if (EVP_PKEY_get_raw_public_key(&signingKey(), raw.data(), &length) != 1 || length != raw.size())
            violated("no public key");
        return raw;
    }();
    return bytes;
}

std::vector<std::uint8_t> sign(std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(&signingKey())) !=
            1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        violated("cannot sign");
    return signature;
}

std::string envelope(std::string_view feed, const std::vector<std::uint8_t>& signature) {
    const std::vector<std::uint8_t> feedBytes(feed.begin(), feed.end());
    return nlohmann::json{{"feed", Base64::encode(feedBytes)}, {"signature", Base64::encode(signature)}}
        .dump();
}

std::optional<std::vector<UpdateItem>> items(std::string_view text, std::optional<UpdateErrorCase>& refusal) {
    try {
        return UpdateFeed::verifiedItems(text, publicKey());
    } catch (const UpdateError& error) {
        refusal = error.errorCase();
        VELL_FUZZ_CHECK(error.errorCase() == UpdateErrorCase::feedMalformed ||
                        error.errorCase() == UpdateErrorCase::feedNotTrusted);
        return std::nullopt;
    }
}

bool sameItems(const std::vector<UpdateItem>& a, const std::vector<UpdateItem>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const UpdateItem& x, const UpdateItem& y) {
        return x.version == y.version && x.displayVersion == y.displayVersion && x.url == y.url &&
               x.length == y.length && x.signature == y.signature;
    });
}

std::string feedText(const std::vector<UpdateItem>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const UpdateItem& item : list)
        array.push_back({{"version", item.version},
                         {"displayVersion", item.displayVersion},
                         {"url", item.url},
                         {"length", item.length},
                         {"signature", Base64::encode(item.signature)}});
    return nlohmann::json{{"items", array}}.dump();
}

// The newest item above a running version is above it and below none of the others; version
// comparison is antisymmetric and reflexive wherever it compares at all.
void checkOrdering(const std::vector<UpdateItem>& list) {
    for (const UpdateItem& a : list) {
        for (const UpdateItem& b : list) {
            const auto ab = UpdateFeed::compareVersions(a.version, b.version);
            const auto ba = UpdateFeed::compareVersions(b.version, a.version);
            VELL_FUZZ_CHECK(ab.has_value() == ba.has_value());
            if (ab) VELL_FUZZ_CHECK(*ab == -*ba);
        }
        if (UpdateFeed::compareVersions(a.version, a.version))
            VELL_FUZZ_CHECK(*UpdateFeed::compareVersions(a.version, a.version) == 0);
        const auto newest = UpdateFeed::newestAbove(list, a.version);
        if (!newest) continue;
        VELL_FUZZ_CHECK(UpdateFeed::compareVersions(newest->version, a.version).value_or(0) > 0);
        for (const UpdateItem& other : list)
            VELL_FUZZ_CHECK(UpdateFeed::compareVersions(other.version, newest->version).value_or(0) <= 0);
    }
}

// Byte 0 chooses: even, the rest is an envelope as fetched; odd, the rest is the feed's own text,
// signed here with the fixed key, so the fuzzer reaches the item decoder behind the signature.
// Only the feed's two refusals may come out. A feed that decodes, written again and signed,
// decodes to the same items; with one signature bit flipped it is not trusted.
void updateFeed(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::string_view rest = bytes(data + 1, size - 1);
    const bool signHere = (data[0] & 1) != 0;
    std::optional<UpdateErrorCase> refusal;
    std::vector<std::uint8_t> signature;
    if (signHere) signature = sign(rest);
    const auto decoded = items(signHere ? std::string_view(envelope(rest, signature)) : rest, refusal);
    if (signHere && refusal) VELL_FUZZ_CHECK(*refusal == UpdateErrorCase::feedMalformed);
    if (!decoded) return;

    for (const UpdateItem& item : *decoded)
        VELL_FUZZ_CHECK(item.length > 0);
    checkOrdering(*decoded);
    const std::string again = feedText(*decoded);
    std::optional<UpdateErrorCase> second;
    const auto reread = items(envelope(again, sign(again)), second);
    VELL_FUZZ_CHECK(reread && sameItems(*reread, *decoded));

    if (signHere) {
        signature[data[0] % signature.size()] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
        std::optional<UpdateErrorCase> tampered;
        VELL_FUZZ_CHECK(!items(envelope(rest, signature), tampered));
        VELL_FUZZ_CHECK(tampered == UpdateErrorCase::feedNotTrusted);
    }
}

// The defaults file (a key file) as found on disk. Reading never fails outright; a flag set over
// a file that reads keeps every other flag of it, and reads back as set.
void userDefaults(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = freshFolder("defaults");
    const std::filesystem::path file = folder / "defaults.ini";
    writeBytes(file, bytes(data, size));
    UserDefaults defaults(file);
    static const std::array<std::string, 4> keys = {"UpdatesAutomaticChecks", "A", "Flag", "b"};
    std::array<std::optional<bool>, keys.size()> before;
    for (std::size_t i = 0; i < keys.size(); ++i)
        before[i] = defaults.optionalBool(keys[i]);
    const bool value = size > 0 && (data[0] & 1) != 0;
    defaults.setBool(keys[0], value);
    VELL_FUZZ_CHECK(defaults.optionalBool(keys[0]) == value);
    VELL_FUZZ_CHECK(defaults.boolValue(keys[0]) == value);
    for (std::size_t i = 1; i < keys.size(); ++i) {
        // A file that did not read is replaced, so only flags it really held must survive.
        if (before[i]) VELL_FUZZ_CHECK(defaults.optionalBool(keys[i]) == before[i]);
    }
    // Not byte-stable: GLib drops one carriage return from each blank or comment line per write.
}

// The command a desktop entry's Exec value runs, read as the session reads it: key-file escapes,
// then "%%" for "%" (any other field code is refused), then shell quoting.
std::optional<std::vector<std::string>> execArguments(const std::string& value) {
    std::string unfielded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%') {
            if (i + 1 >= value.size() || value[i + 1] != '%') return std::nullopt;
            ++i;
        }
        unfielded += value[i];
    }
    gint count = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(unfielded.c_str(), &count, &argv, nullptr)) return std::nullopt;
    std::vector<std::string> arguments(argv, argv + count);
    g_strfreev(argv);
    return arguments;
}

// Byte 0 chooses: even, the rest is the entry file as the desktop left it, which must read as
// enabled or not without failing; odd, the rest is the executable's path (which holds no NUL),
// and the entry written for it must be enabled and run exactly that path as its one argument (a
// path not every launcher takes as written through its launcher, a link to it). A path that is
// not UTF-8 is refused as EILSEQ.
void autostartEntry(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    static const std::filesystem::path folder = freshFolder("autostart");
    const XdgAutostartEntry entry("com.vell.app", "Vell", folder);
    const std::string rest(bytes(data + 1, size - 1));
    if ((data[0] & 1) == 0) {
        writeBytes(entry.file(), rest);
        static_cast<void>(entry.isEnabled());
        return;
    }
    if (rest.find('\0') != std::string::npos) return;
    try {
        entry.install(rest);
    } catch (const FileError& error) {
        VELL_FUZZ_CHECK(error.errorNumber() == EILSEQ && !g_utf8_validate(rest.data(), -1, nullptr));
        return;
    }
    VELL_FUZZ_CHECK(entry.isEnabled());
    GKeyFile* keys = g_key_file_new();
    VELL_FUZZ_CHECK(g_key_file_load_from_file(keys, entry.file().c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    VELL_FUZZ_CHECK(exec != nullptr);
    const auto arguments = execArguments(exec);
    g_free(exec);
    g_key_file_free(keys);
    if (XdgAutostartEntry::namesAsWritten(rest)) {
        VELL_FUZZ_CHECK(arguments && *arguments == std::vector<std::string>{rest});
        return;
    }
    VELL_FUZZ_CHECK(arguments && *arguments == std::vector<std::string>{entry.launcher().string()});
    std::error_code failed;
    VELL_FUZZ_CHECK(std::filesystem::read_symlink(entry.launcher(), failed) == std::filesystem::path(rest));
}

namespace fs = std::filesystem;

// Makes every folder under `folder` (links not followed) open to its owner again, so that what an
// archive unpacked with odd modes can be removed.
void reopen(const fs::path& folder) {
    ::chmod(folder.c_str(), 0700);
    std::error_code failed;
    for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed))
        if (it->is_directory(failed) && !it->is_symlink(failed)) reopen(it->path());
}

// Every link below `staging` is relative and leads to a place inside it, as written and as the
// file system resolves it (a chain of links may not climb out either).
void checkLinksInside(const fs::path& staging, const fs::path& folder) {
    std::error_code failed;
    for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
        if (it->is_symlink(failed)) {
            const fs::path target = fs::read_symlink(it->path(), failed);
            VELL_FUZZ_CHECK(!failed && target.is_relative());
            const fs::path where = (folder.lexically_relative(staging) / target).lexically_normal();
            VELL_FUZZ_CHECK(where.empty() || *where.begin() != "..");
            std::error_code unresolved;
            const fs::path resolved = fs::weakly_canonical(it->path(), unresolved);
            if (unresolved) continue; // a loop of links leads nowhere
            const fs::path inside = resolved.lexically_relative(staging);
            VELL_FUZZ_CHECK(!inside.empty() && *inside.begin() != "..");
        } else if (it->is_directory(failed)) {
            checkLinksInside(staging, it->path());
        }
    }
}

// An update archive, signed here with the fixed key as the feed would list it, so the fuzzer
// reaches the unpacking behind the signature. The signed archive is trusted and the same with
// one signature bit flipped is not. Unpacking refuses only as unsafe; either way nothing lands
// outside the staging folder, and no link in it leads outside; an archive that unpacks holds an
// executable bin/VellNative. Files are capped at 8 MB, so a compression bomb ends as a write
// failure.
void updateArchive(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{8 << 20, 8 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) violated("no file size limit");
        return fs::canonical(freshFolder("update-archive"));
    }();
    reopen(root);
    for (const auto& entry : fs::directory_iterator(root))
        fs::remove_all(entry.path());
    const fs::path archive = root / "update.archive";
    const fs::path staging = root / "staging";
    fs::create_directory(staging);
    writeBytes(archive, bytes(data, size));

    UpdateItem item;
    item.version = "2.0";
    item.url = "https://updates.invalid/update.archive";
    item.length = static_cast<std::int64_t>(size);
    item.signature = sign(bytes(data, size));
    if (size == 0) {
        try {
            UpdateInstaller::checkArchive(archive, publicKey(), item);
            violated("an empty archive was trusted");
        } catch (const UpdateError& error) {
            VELL_FUZZ_CHECK(error.errorCase() == UpdateErrorCase::archiveNotTrusted);
        }
        return;
    }
    UpdateInstaller::checkArchive(archive, publicKey(), item);
    UpdateItem tampered = item;
    tampered.signature[data[0] % tampered.signature.size()] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
    try {
        UpdateInstaller::checkArchive(archive, publicKey(), tampered);
        violated("a tampered signature was trusted");
    } catch (const UpdateError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == UpdateErrorCase::archiveNotTrusted);
    }

    bool unpacked = false;
    try {
        UpdateInstaller::unpack(archive, staging);
        unpacked = true;
    } catch (const UpdateError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == UpdateErrorCase::archiveUnsafe);
    }
    reopen(root);
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(root))
        beside.push_back(entry.path().filename());
    std::sort(beside.begin(), beside.end());
    VELL_FUZZ_CHECK((beside == std::vector<fs::path>{"staging", "update.archive"}));
    std::size_t scratch = 0;
    for (const auto& entry : fs::directory_iterator(scratchFolder()))
        scratch += entry.path().filename() == "update-archive" ? 0 : 1;
    VELL_FUZZ_CHECK(scratch == 0);
    checkLinksInside(staging, staging);
    if (unpacked) {
        struct stat info {};
        VELL_FUZZ_CHECK(::lstat((staging / "bin" / "VellNative").c_str(), &info) == 0 &&
                        S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0);
    }
}

} // namespace

std::vector<Target> platformTargets() {
    return {{"update-feed", updateFeed},
            {"update-archive", updateArchive},
            {"user-defaults", userDefaults},
            {"autostart-entry", autostartEntry}};
}

} // namespace vell::Fuzz

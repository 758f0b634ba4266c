/*
 * Gives the legal tests throwaway folders, restorable process settings and a complete set of legal
 * documents on disk. A fixture owns a temporary folder, writes document files and a manifest with
 * their digests into it, and hands out stores that point there. Tests then rewrite the manifest or
 * single files to produce the state they need. The environment and umask guards change state
 * shared by the whole process, so they must be destroyed in reverse order of creation.
 */
#pragma once

#include "Legal/VellLegalStore.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace vell::test {

namespace fs = std::filesystem;

// A fresh folder under TMPDIR (default /tmp), removed with everything in it.
class TemporaryFolder {
  public:
    // mkdtemp creates the folder and replaces the X's in the string's own buffer, so the final
    // name is known only after the call.
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "vell-legal-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // The error_code overload reports a failed removal without throwing a filesystem error, which
    // would end the program if it escaped a destructor.
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

  private:
    fs::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
  public:
    // Passing nullopt removes the variable, which differs from setting it to an empty string.
    ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        // The old value is copied at once because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnvironment() {
        // An empty old_ means the variable did not exist before, so it is removed again instead of
        // being left empty.
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets the file creation mask for the life of the object. umask returns the previous mask as it
// installs the new one, so one call does both; the mask affects files made by any thread.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

// Computed here with OpenSSL directly, so the fixtures do not depend on the code under test.
inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0x2f becomes "2" then "f". SHA-256 gives 32
        // bytes, hence 64 characters.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

// Creates absent parent folders and replaces earlier content. Binary mode keeps the bytes as
// given, so a digest of the string matches the file.
inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.native());
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence itself.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644. A
// failed stat also gives 0. Symbolic links are followed.
inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// One document of a fixture manifest; its file holds `text` unless `writeText` is false.
struct FixtureDocument {
    std::string id;
    std::string text;
    std::string version = "1.0";
    std::string effectiveDate = "1 March 2025";
    std::optional<std::string> filename; // default: id + ".txt"
    std::optional<std::string> sha256;   // default: the digest of `text`
    std::optional<std::string> url;
    bool approved = true;
    bool writeText = true;

    // A filename set to "" stays empty and does not fall back to the default, which lets a test
    // put an empty name in the manifest.
    std::string file() const { return filename.value_or(id + ".txt"); }
};

// The documents every consent flow asks for, with texts of their own.
inline std::vector<FixtureDocument> standardDocuments() {
    // Tests index this list, so the order matters: entry 0 has a url and entry 1 has none. The
    // cleanup text holds multi-byte UTF-8 characters.
    return {
        {.id = "vell-terms", .text = "Terms of use.\nUse it well.\n", .url = "https://quendle.app/terms"},
        {.id = "vell-privacy", .text = "Privacy notice: speech stays on this computer.\n"},
        {.id = "gemma-terms", .text = "Model terms.\n"},
        {.id = "gemma-prohibited-use", .text = "Prohibited uses of the model.\n"},
        {.id = "vell-cleanup", .text = "Light Cleanup agreement \xe2\x80\x94 caf\xc3\xa9.\n"},
        {.id = "gemma-notice", .text = "Model notice.\n"},
        {.id = "speech-notice", .text = "Speech model attribution.\n"},
        {.id = "speech-licence", .text = "Speech model licence.\n"},
    };
}

// A Legal folder and a records folder in a temporary folder, with the manifest written from
// `documents` and digests computed by the test.
class LegalFixture {
  public:
    // The records folder is not created here; only the resources folder gets files.
    LegalFixture() { writeManifest(standardDocuments()); }

    fs::path resources() const { return root_ / "Resources" / "Legal"; }
    fs::path directory() const { return root_ / "Data" / "com.vell.app" / "native" / "legal"; }
    fs::path recordsFile() const { return directory() / "records.json"; }
    const fs::path& root() const { return root_.path(); }
    // Makes a new store on each call. The folders vanish with the fixture, so a store must not be
    // used after it.
    VellLegalStore store() const { return VellLegalStore(resources(), directory()); }

    // The ordered type keeps keys as inserted, so url lands between sha256 and approved, and is
    // left out when unset.
    static nlohmann::ordered_json documentJson(const FixtureDocument& document) {
        nlohmann::ordered_json object = {
            {"id", document.id},           {"title", "Title of " + document.id},
            {"version", document.version}, {"effectiveDate", document.effectiveDate},
            {"filename", document.file()}, {"sha256", document.sha256.value_or(sha256Hex(document.text))}};
        if (document.url) object["url"] = *document.url;
        object["approved"] = document.approved;
        return object;
    }

    // Lists each document, even one whose file is not written. Names that are empty or contain a
    // slash are skipped for writing, so no file lands outside the folder. Files from an earlier
    // call stay in place.
    void writeManifest(const std::vector<FixtureDocument>& documents, int schemaVersion = 1,
                       bool releaseApproved = true) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const FixtureDocument& document : documents) {
            list.push_back(documentJson(document));
            const std::string name = document.file();
            if (document.writeText && !name.empty() && name.find('/') == std::string::npos)
                writeFile(resources() / name, document.text);
        }
        nlohmann::ordered_json manifest = {
            {"schemaVersion", schemaVersion}, {"releaseApproved", releaseApproved}, {"documents", list}};
        writeManifestText(manifest.dump(2));
    }

    // Takes raw text so that tests can also write malformed JSON.
    void writeManifestText(const std::string& text) { writeFile(resources() / "manifest.json", text); }

    // Replaces one document in the standard set and rewrites the manifest.
    void replaceDocument(const FixtureDocument& replacement) {
        // Starts from the standard set, so earlier replacements do not add up. An id outside the
        // set changes nothing.
        std::vector<FixtureDocument> documents = standardDocuments();
        for (FixtureDocument& document : documents)
            if (document.id == replacement.id) document = replacement;
        writeManifest(documents);
    }

  private:
    TemporaryFolder root_;
};

} // namespace vell::test

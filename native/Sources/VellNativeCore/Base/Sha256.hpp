#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vell {

// SHA-256 (FIPS 180-4) through OpenSSL. Digests are written as 64 lower-case hexadecimal digits,
// the form pinned model files and legal manifests store, so comparisons are plain string equality.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, std::size_t count);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything passed to update(); the object is finished afterwards.
    std::string finalHex();

    // The digest of `bytes` in one call.
    static std::string hex(std::string_view bytes);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace vell

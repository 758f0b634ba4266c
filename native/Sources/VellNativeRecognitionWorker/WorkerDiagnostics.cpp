#include "VellNativeRecognitionWorker/WorkerDiagnostics.hpp"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace vell::WorkerDiagnostics {
namespace {

void appendEscapedScalar(std::string& out, unsigned scalar) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", scalar);
    out += buffer;
}

void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            appendEscapedScalar(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080...U+009F, the second block of control characters.
            appendEscapedScalar(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    out.push_back('"');
}

} // namespace

std::string line(std::string_view name, const Fields& fields) {
    std::string out(name);
    out += " [";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, key);
        out += ": ";
        appendQuoted(out, value);
    }
    out += "]\n";
    return out;
}

void record(std::string_view name, const Fields& fields) noexcept {
    try {
        const std::string text = line(name, fields);
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    } catch (...) {
        // A diagnostic never fails its caller.
    }
}

} // namespace vell::WorkerDiagnostics

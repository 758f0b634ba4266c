/*
 * Brings paths into one comparable spelling, so that locations can be matched as plain strings.
 * The link-resolving form starts from the standard form and can fall back to it, and
 * isSameOrInside expects both arguments in the same form.
 */
#include "Models/ModelPath.hpp"

namespace vell::ModelPath {

namespace fs = std::filesystem;

fs::path standardized(const fs::path& path) {
    // A relative path is taken from the current working directory. Normalising is purely textual:
    // "/a/link/.." becomes "/a" wherever the link points.
    fs::path result = fs::absolute(path).lexically_normal();
    std::string text = result.native();
    // lexically_normal keeps a trailing separator; the size test preserves "/" itself.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(std::move(text));
}

fs::path resolved(const fs::path& path, std::error_code& error) {
    error.clear();
    fs::path result = fs::weakly_canonical(standardized(path), error);
    if (error) return {};
    std::string text = result.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(std::move(text));
}

fs::path resolvedOrStandardized(const fs::path& path) {
    std::error_code error;
    fs::path result = resolved(path, error);
    return error ? standardized(path) : result;
}

bool isSameOrInside(const std::string& path, const std::string& ancestor) {
    if (path == ancestor) return true;
    if (ancestor == "/") return path.size() > 1 && path.front() == '/';
    // The separator test keeps siblings apart: "/m/base-2" starts with "/m/base" but has "-" at
    // index 7, so it is not inside.
    return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
           path[ancestor.size()] == '/';
}

} // namespace vell::ModelPath

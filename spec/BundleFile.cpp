/*
 * Turns a raw bundle file name into its one accepted form. It trims white space, swaps backslashes
 * for slashes, then walks the slash-separated elements and throws at the first name that is empty,
 * absolute or has an element that could leave the bundle directory.
 */
#include "spec/BundleFile.h"

#include <stdexcept>

namespace karv {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string normalizeBundleFileName(std::string_view name) {
    size_t begin = 0;
    size_t end = name.size();
    while (begin < end && isBlank(name[begin])) ++begin;
    while (end > begin && isBlank(name[end - 1])) --end;
    if (begin == end) throw std::runtime_error("bundle file name is required");

    // Example: " a\b.json " becomes "a/b.json".
    std::string normalized(name.substr(begin, end - begin));
    for (char& c : normalized) {
        if (c == '\\') c = '/';
    }
    // This check comes after the backslash swap, so "\a" is also refused as absolute.
    if (normalized.front() == '/') throw std::runtime_error("bundle file name must be relative");

    // A run of slashes separates two elements; a trailing slash leaves an empty
    // last element. The name itself is kept as written (no simplification).
    size_t pos = 0;
    while (true) {
        const size_t slash = normalized.find('/', pos);
        const std::string_view element =
            std::string_view(normalized).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (element.empty() || element == "." || element == "..") {
            throw std::runtime_error("bundle file name must not traverse directories");
        }
        if (slash == std::string::npos) break;
        // Skipping the whole run of slashes lets "a//b" pass unchanged, while "a/" finds no
        // further element and is refused.
        pos = normalized.find_first_not_of('/', slash);
        if (pos == std::string::npos) {
            throw std::runtime_error("bundle file name must not traverse directories");
        }
    }
    return normalized;
}

}  // namespace karv

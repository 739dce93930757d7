#pragma once

#include <string>
#include <string_view>

namespace karv {

// One file of a vehicle bundle: its relative name and its whole JSON text.
struct BundleFile {
    std::string name;
    std::string content;
};

// The one rule for bundle file names (the names of bundle files and the "path"
// texts of ECU entries): surrounding ASCII white space is removed and
// backslashes become slashes. Empty names, absolute names and names with an
// empty, "." or ".." element are refused. Idempotent.
std::string normalizeBundleFileName(std::string_view name);

}  // namespace karv

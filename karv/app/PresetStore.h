#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace karv::app {

// 1 to 64 bytes of A-Z, a-z, 0-9, '_', '.', '-'; neither "." nor "..".
bool isValidPresetName(std::string_view name);

// Where presets live: KARV_PRESET_DIR, else XDG_DATA_HOME/karvelo++/presets,
// else HOME/.local/share/karvelo++/presets, else the temporary directory's
// karvelo++/presets.
std::filesystem::path defaultPresetDirectory();
// Whether the directory came from the shared temporary directory, where
// anyone could have planted it.
bool presetDirectoryIsShared();
std::filesystem::path presetPathForName(std::string_view name);

bool validatePresetDocument(const nlohmann::json& document, std::string_view expectedName, std::string& error);

}  // namespace karv::app

#pragma once

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace karv::test {

// The message of the exception that `action` throws, or "<no error>".
template <typename Action>
std::string errorOf(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

inline nlohmann::json operator""_j(const char* text, size_t size) {
    return nlohmann::json::parse(text, text + size);
}

}  // namespace karv::test

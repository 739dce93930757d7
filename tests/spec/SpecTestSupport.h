#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace karv::test {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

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

inline json operator""_j(const char* text, size_t size) {
    return json::parse(text, text + size);
}

// A per-ECU document of `kind` whose protocol object is `members` plus each
// member of `defaults` that it lacks.
inline json ecuDocument(const char* kind, const char* members, const json& defaults) {
    json body = json::parse(members);
    for (const auto& [key, value] : defaults.items()) {
        if (!body.contains(key)) body[key] = value;
    }
    return json{{"kind", kind}, {kind, body}};
}

// A document text and the exact message reading it must fail with.
struct Refusal {
    const char* document;
    const char* message;
};

// Reads every document with `read` and expects its message.
template <typename Read>
void expectRefusals(Read read, std::initializer_list<Refusal> refusals) {
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(errorOf([&] { read(json::parse(refusal.document)); }), refusal.message) << refusal.document;
    }
}

}  // namespace karv::test

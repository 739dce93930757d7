#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace karv {

// An object that sees every request of a UDS ECU before its service engine
// and may answer it itself.
class UDSServiceExtension {
public:
    virtual ~UDSServiceExtension() = default;

    // Nothing declines the request (the next handler is asked). A list is the
    // answer, each payload sent at once; an empty list answers with silence.
    virtual std::optional<std::vector<std::vector<uint8_t>>> handle(std::vector<uint8_t> const& request) = 0;
};

}  // namespace karv

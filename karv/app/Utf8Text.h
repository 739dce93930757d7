#pragma once

#include <string>
#include <string_view>

namespace karv::app {

// The text with every byte sequence that is not well-formed UTF-8 replaced by
// U+FFFD, one replacement per maximal ill-formed subpart. Texts that services
// hand in (peers, client commands, broker names, error texts) pass through it
// before they enter a JSON document, so one stray byte from a client cannot
// make a report unserialisable.
std::string validUtf8(std::string_view text);

}  // namespace karv::app

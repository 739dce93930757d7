/*
 * Checks IdentifierSequence::take, which yields one value per call: without looping it then holds
 * at the last value, with looping it wraps to the first, a single value leaves the position at 0,
 * and an empty sequence yields an empty value.
 */
#include "model/IdentifierSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karv {
namespace {

TEST(IdentifierSequence, TakesValuesInTurn) {
    std::vector<std::vector<uint8_t>> const xy{{'X'}, {'Y'}};
    auto takeAll = [](IdentifierSequence& seq, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += static_cast<char>(seq.take().front());
        }
        return out;
    };
    IdentifierSequence stay{xy, false, 0};
    EXPECT_EQ(takeAll(stay, 4), "XYYY");
    IdentifierSequence looping{xy, true, 0};
    EXPECT_EQ(takeAll(looping, 4), "XYXY");
    IdentifierSequence single{{{'Z'}}, true, 0};
    EXPECT_EQ(takeAll(single, 3), "ZZZ");
    EXPECT_EQ(single.position, 0u);

    // A position left beyond the values (a shorter list restored) does not read past them.
    IdentifierSequence restored{xy, false, 7};
    // Position 7 of two values reads as the last one, Y.
    EXPECT_EQ(takeAll(restored, 2), "YY");
    IdentifierSequence empty;
    EXPECT_TRUE(empty.take().empty());
}

}  // namespace
}  // namespace karv

#pragma once

#include "model/Clock.h"

namespace karv {

// A clock that always reports the time it was built with, so that loading a
// generated vehicle never depends on the wall clock.
class FakeClock : public Clock {
public:
    explicit FakeClock(double value) : value(value) {}
    double seconds() const override { return value; }

private:
    double value;
};

}  // namespace karv

#pragma once

#include <memory>
#include <vector>

#include "model/Participant.h"
#include "spec/KLineEndpoint.h"

namespace karv {

class KWPECU;
class OBD2ECU;
class UDSECU;

// The emulated ECUs of one loaded vehicle and its optional K-Line endpoint.
// The loaders attach nothing: the caller attaches the participants to its bus,
// keeps the runtime alive while they are attached and detaches them before it
// is destroyed. The ECUs keep a reference to the loader's clock.
struct LoadedRuntime {
    std::unique_ptr<KLineEndpoint> kline;               // empty without a "kline" member
    std::vector<std::unique_ptr<Participant>> participants;  // one per ECU entry, in entry order

    LoadedRuntime() = default;
    LoadedRuntime(LoadedRuntime&& other) noexcept = default;
    LoadedRuntime& operator=(LoadedRuntime&& other) noexcept;
    LoadedRuntime(const LoadedRuntime&) = delete;
    LoadedRuntime& operator=(const LoadedRuntime&) = delete;
    // Destroys the participants from the last to the first, then the endpoint.
    ~LoadedRuntime();

    std::vector<OBD2ECU*> obd2Ecus() const;
    std::vector<KWPECU*> kwpEcus() const;
    std::vector<UDSECU*> udsEcus() const;

private:
    void release();
};

}  // namespace karv

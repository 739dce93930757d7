/*
 * Checks that LoadedRuntime owns its participants and destroys them last-added first, both at
 * scope end and when move assignment replaces them. It also checks that udsEcus, kwpEcus and
 * obd2Ecus return pointers to each protocol's participants in participant order, using a runtime
 * built by PresetLoader::loadVehicleBundle from an inline bundle.
 */
#include "spec/LoadedRuntime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "spec/PresetLoader.h"
#include "support/TestClock.h"

namespace karv {
namespace {

// Records its own destruction.
class MortalParticipant : public Participant {
public:
    MortalParticipant(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    // Appending to the shared log records destruction order. The log is declared outside the
    // runtime's scope, so it outlives every participant.
    ~MortalParticipant() override { log.push_back(name); }
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame&, VirtualBus&) override {}

    std::string name;
    std::vector<std::string>& log;
};

TEST(LoadedRuntime, DestroysParticipantsLastFirstAlsoWhenReplaced) {
    std::vector<std::string> log;
    {
        LoadedRuntime runtime;
        for (const char* name : {"a", "b", "c"}) runtime.participants.push_back(std::make_unique<MortalParticipant>(name, log));
        LoadedRuntime moved(std::move(runtime));
        EXPECT_TRUE(runtime.participants.empty());
        LoadedRuntime replacement;
        replacement.participants.push_back(std::make_unique<MortalParticipant>("x", log));
        replacement.participants.push_back(std::make_unique<MortalParticipant>("y", log));
        // Move assignment destroys the replacement's own participants at once, y before x, before
        // it takes over a, b and c.
        replacement = std::move(moved);
        EXPECT_EQ(log, (std::vector<std::string>{"y", "x"}));
    }
    // Only one runtime still owns a, b and c, and it destroys them in reverse order at scope end.
    EXPECT_EQ(log, (std::vector<std::string>{"y", "x", "c", "b", "a"}));
}

TEST(LoadedRuntime, KindQueriesKeepParticipantOrder) {
    TestClock clock;
    // Two ECUs named Engine under different protocols both load. The OBD-II ECU carries one frame
    // because the OBD-II parser refuses a document without any.
    const LoadedRuntime runtime = PresetLoader::loadVehicleBundle(R"({"ecus": [
        {"name": "Engine", "protocol": "uds"}, {"name": "Engine", "protocol": "kwp"},
        {"name": "Body", "protocol": "uds"}, {"name": "OBD", "protocol": "obd2", "obd2": {"frames": [{}]}}]})",
                                                                  {}, clock);
    ASSERT_EQ(runtime.udsEcus().size(), 2u);
    EXPECT_EQ(runtime.udsEcus()[0], runtime.participants[0].get());
    EXPECT_EQ(runtime.udsEcus()[1], runtime.participants[2].get());
    ASSERT_EQ(runtime.kwpEcus().size(), 1u);
    EXPECT_EQ(runtime.kwpEcus()[0], runtime.participants[1].get());
    ASSERT_EQ(runtime.obd2Ecus().size(), 1u);
    EXPECT_EQ(runtime.obd2Ecus()[0]->name, "OBD");
}

}  // namespace
}  // namespace karv

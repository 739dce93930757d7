/*
 * Checks the defaults that ICanDevice supplies to a subclass that overrides only open, close,
 * send, receive and isOpen. It covers the short open form, which takes a bitrate alone, and the
 * health, error, reconnect and link queries the subclass never touches.
 */
#include <gtest/gtest.h>

#include <memory>

#include "devices/DeviceTestSupport.h"
#include "devices/ICanDevice.h"

using karv::desktop::CanOpenOptions;
using karv::desktop::CanSelfTestMode;

namespace {

// Keeps every default of the interface.
class MinimalDevice : public karv::desktop::ICanDevice {
public:
    using ICanDevice::open;
    // Records every option set it is given. An open while a session runs closes that session
    // first, which the first test counts through closes.
    void open(std::string_view, const CanOpenOptions& o) override {
        if (open_) close();
        options.push_back(o);
        open_ = true;
    }
    void close() override {
        open_ = false;
        ++closes;
    }
    void send(const karv::CANFrame&) override {}
    std::optional<karv::CANFrame> receive(std::chrono::milliseconds) override { return std::nullopt; }
    bool isOpen() const override { return open_; }
    std::vector<CanOpenOptions> options;
    int closes = 0;

private:
    bool open_ = false;
};

}  // namespace

TEST(ICanDevice, ShortOpenUsesThePlainOptions) {
    MinimalDevice d;
    // A bitrate of 0 reaches the subclass as 500000, as the check of options[0] below shows.
    d.open("x", 0u);
    d.open("x", 250000u);
    ASSERT_EQ(d.options.size(), 2u);
    for (const auto& o : d.options) {
        EXPECT_EQ(o.selfTest, CanSelfTestMode::none);
        EXPECT_FALSE(o.fd);
        EXPECT_EQ(o.dataBitrate, 2000000u);
        EXPECT_FALSE(o.listenOnly);
        EXPECT_FALSE(o.termination.has_value());
        EXPECT_FALSE(o.receiveAll);
        EXPECT_TRUE(o.filterIds.empty());
    }
    EXPECT_EQ(d.options[0].bitrate, 500000u);
    EXPECT_EQ(d.options[1].bitrate, 250000u);
    EXPECT_EQ(d.closes, 1);  // the second open closed the first session
}

TEST(ICanDevice, DefaultsOfTheInterface) {
    MinimalDevice d;
    karv::desktop::ICanDevice& i = d;
    bool called = false;
    // The sink must stay uncalled, because the default setPromiscuous changes no state.
    i.setStateChangeSink([&] { called = true; });
    i.setPromiscuous(true);
    EXPECT_FALSE(called);
    EXPECT_EQ(i.lastError(), "");
    EXPECT_FALSE(i.reconnecting());
    EXPECT_FALSE(i.linkRoundTrip().has_value());
    EXPECT_FALSE(i.hasPendingTransmissions());
    const karv::CANBusHealth h = i.busHealth();
    EXPECT_FALSE(h.supported);
    EXPECT_FALSE(h.stale);
    EXPECT_EQ(h.state, karv::CANBusState::unknown);
    // The default health compares equal to a default-constructed CANBusHealth, so every field
    // beyond the three above is empty too.
    EXPECT_EQ(h, karv::CANBusHealth{});
}

/*
 * Runs a background thread that polls a snapshot source and calls a callback when the attached USB
 * devices or serial ports change. The constructor starts the thread on Impl::run, which compares
 * sorted key lists of successive snapshots every 250 ms. The destructor sets the stop flag under
 * the mutex, wakes the thread and joins it. eventCount counts every delivery, start-up ones
 * included. If the first snapshot has no USB listing, the thread never reads snapshots again and
 * simply delivers once a second.
 */
#include "devices/CanHotplugMonitor.h"

#include "devices/usb/LibusbLibrary.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace karv::desktop {

struct CanHotplugMonitor::Impl {
    std::function<void()> callback;
    SnapshotSource source;
    // Atomic because the worker increments it while eventCount() may read it from another thread.
    std::atomic<uint64_t> eventCount{0};
    std::mutex mutex;
    std::condition_variable wakeUp;
    bool stop = false;
    std::thread thread;

    void deliver() {
        eventCount.fetch_add(1);
        // Runs on the worker thread; the count rises even when no callback was given.
        if (callback) callback();
    }
    // Waits `period` or until stopping; true when stopping.
    bool waitFor(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate makes the wait end early on stop and ignore spurious wake-ups.
        wakeUp.wait_for(lock, period, [&] { return stop; });
        return stop;
    }
    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stop;
    }
    void run();
};

namespace {

// One notification per direction: arrivals, then removals.
int changesBetween(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    // binary_search needs both lists sorted, which is why sortKeys runs on every snapshot. The
    // result is 0 to 2: three arrivals give 1, and one arrival with one removal gives 2.
    const bool arrived = std::any_of(after.begin(), after.end(), [&](const std::string& k) {
        return !std::binary_search(before.begin(), before.end(), k);
    });
    const bool removed = std::any_of(before.begin(), before.end(), [&](const std::string& k) {
        return !std::binary_search(after.begin(), after.end(), k);
    });
    return (arrived ? 1 : 0) + (removed ? 1 : 0);
}

void sortKeys(HotplugSnapshot& s) {
    if (s.usb) std::sort(s.usb->begin(), s.usb->end());
    std::sort(s.serial.begin(), s.serial.end());
}

}  // namespace

void CanHotplugMonitor::Impl::run() {
    HotplugSnapshot previous = source();
    sortKeys(previous);
    if (!previous.usb) {
        // No USB listing: poll once a second, and once more on the way out.
        while (true) {
            // After stop is set there is one last delivery before returning.
            const bool stopped = waitFor(std::chrono::milliseconds(1000));
            deliver();
            if (stopped) return;
        }
    }
    // At start-up, one delivery is made for each kind that is not empty.
    if (!previous.usb->empty()) deliver();
    if (!previous.serial.empty()) deliver();
    while (!waitFor(std::chrono::milliseconds(250))) {
        HotplugSnapshot now = source();
        sortKeys(now);
        // A USB listing that fails later counts as unchanged.
        const int usbChanges = now.usb ? changesBetween(*previous.usb, *now.usb) : 0;
        const int serialChanges = changesBetween(previous.serial, now.serial);
        // When the new listing failed, previous.usb keeps the last good listing, so the next
        // successful one is compared against it.
        if (now.usb) previous.usb = std::move(now.usb);
        previous.serial = std::move(now.serial);
        // stopping() is checked before each delivery, so the destructor is not held back by the
        // deliveries still due.
        for (int i = 0; i < usbChanges + serialChanges && !stopping(); ++i) deliver();
    }
}

namespace {

// The loaded library; only called with a context made from it.
const LibusbLibrary& usb() { return *LibusbLibrary::load(); }

// One libusb context for the watcher's listings, made on first use and kept
// for the life of the process; null when libusb cannot start.
libusb_context* listingContext() {
    // The static is initialised once and thread-safely. A failed init is stored as null and never
    // retried.
    static libusb_context* context = [] {
        const LibusbLibrary* library = LibusbLibrary::load();
        libusb_context* c = nullptr;
        return library != nullptr && library->init(&c) == 0 ? c : nullptr;
    }();
    return context;
}

}  // namespace

HotplugSnapshot CanHotplugMonitor::systemSnapshot() {
    HotplugSnapshot snapshot;
    if (libusb_context* context = listingContext()) {
        libusb_device** list = nullptr;
        // A negative count means the listing failed, and snapshot.usb then stays unset.
        const ssize_t n = usb().get_device_list(context, &list);
        if (n >= 0) {
            std::vector<std::string> keys;
            for (ssize_t i = 0; i < n; ++i) {
                libusb_device_descriptor d{};
                usb().get_device_descriptor(list[i], &d);
                // The key is bus-address-vendor:product, so a device that comes back at a new
                // address counts as one removal and one arrival.
                char key[64];
                snprintf(key, sizeof key, "%u-%u-%04x:%04x", usb().get_bus_number(list[i]),
                         usb().get_device_address(list[i]), d.idVendor, d.idProduct);
                keys.emplace_back(key);
            }
            // The second argument 1 also unreferences the listed devices.
            usb().free_device_list(list, 1);
            snapshot.usb = std::move(keys);
        }
    }
    std::error_code ec;
    // A directory error ends the scan quietly, keeping whatever ports were found so far.
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0) snapshot.serial.push_back(it->path().string());
    }
    return snapshot;
}

CanHotplugMonitor::CanHotplugMonitor(std::function<void()> callback)
    : CanHotplugMonitor(std::move(callback), &CanHotplugMonitor::systemSnapshot) {}

CanHotplugMonitor::CanHotplugMonitor(std::function<void()> callback, SnapshotSource source)
    : impl_(std::make_unique<Impl>()) {
    impl_->callback = std::move(callback);
    impl_->source = std::move(source);
    // The raw Impl pointer stays valid because the destructor joins the thread before impl_ is
    // freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

CanHotplugMonitor::~CanHotplugMonitor() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->wakeUp.notify_all();
    // Joining means the destructor waits for any callback running at that moment.
    impl_->thread.join();
}

uint64_t CanHotplugMonitor::eventCount() const { return impl_->eventCount.load(); }

}  // namespace karv::desktop

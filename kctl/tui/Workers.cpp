/*
 * Runs the TUI's two background loops and its action launcher. The subscription loop and the
 * health loop each open a fresh ControlClient for every attempt. They write what they learn into
 * Shared, taking its mutex for each update. Both loops end once their thread's stop is requested
 * or the global interrupt flag is set; they check between attempts and every 25 ms while waiting.
 */
#include <algorithm>
#include <optional>
#include <thread>

#include "kctl/client/ControlClient.h"
#include "kctl/tui/Shared.h"

namespace kctl {

using nlohmann::json;
using karv::client::ControlClient;
using karv::client::interrupted;

namespace {

// Either signal ends a loop: the jthread's own stop or the process-wide interrupt flag.
bool ending(const std::stop_token& stop) { return stop.stop_requested() || interrupted.load(); }

// Waits in 25 ms steps so a stop or an interrupt takes effect quickly.
void wait(const std::stop_token& stop, std::chrono::milliseconds total) {
    using namespace std::chrono_literals;
    // Rounds up to whole steps: 500 ms gives 20 steps, 30 ms gives 2 (50 ms), and zero or negative
    // totals give no wait.
    const long steps = static_cast<long>((total.count() + 24) / 25);
    for (long i = 0; i < steps && !ending(stop); ++i) std::this_thread::sleep_for(25ms);
}

}  // namespace

void subscription_thread(std::stop_token stop, Target target, Shared& shared) {
    // Reset to 500 ms whenever a result arrives, then doubled after each wait, up to 2000 ms.
    std::chrono::milliseconds backoff(500);
    while (!ending(stop)) {
        try {
            ControlClient client(target.host, target.port, target.timeout);
            std::stop_token token;
            {
                std::lock_guard lock(shared.mutex);
                // A fresh stop source for each connection, so a reconnect request made against the
                // previous one cannot cancel this one.
                shared.subscription_stop = std::stop_source();
                token = shared.subscription_stop.get_token();
            }
            // The thread's own stop ends the subscription as well.
            std::stop_callback relay(stop, [&shared] {
                std::lock_guard lock(shared.mutex);
                shared.subscription_stop.request_stop();
            });
            client.subscribe(token, [&](const json& result) {
                std::lock_guard lock(shared.mutex);
                shared.snapshot = result;
                shared.connected = true;
                shared.error.clear();
                // Because the reset happens inside the callback, the wait after a subscription
                // that delivered anything is 500 ms.
                backoff = std::chrono::milliseconds(500);
            });
        } catch (const std::exception& e) {
            std::lock_guard lock(shared.mutex);
            shared.connected = false;
            shared.error = e.what();
        }
        // Runs after a normal end as well as after an error, so every reconnect is delayed.
        wait(stop, backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    }
}

void health_thread(std::stop_token stop, Target target, double interval_seconds, Shared& shared) {
    std::optional<std::chrono::steady_clock::time_point> lastConfig;
    json lastRev;
    // Seconds become whole milliseconds, truncated: 1.5 gives 1500.
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(interval_seconds * 1000.0));
    while (!ending(stop)) {
        try {
            ControlClient client(target.host, target.port, target.timeout);
            // A target without a health request gets a placeholder instead of an error.
            json health = client.supports("health") ? client.request("health", json::object())
                                                    : json{{"status", "not provided by target"}};
            json rev;
            {
                std::lock_guard lock(shared.mutex);
                shared.health = health;
                // The snapshot's "rev" is read under the same lock; a change means the
                // configuration may have changed.
                rev = shared.snapshot.is_object() ? shared.snapshot.value("rev", json()) : json();
            }
            const auto now = std::chrono::steady_clock::now();
            // Fetches the configuration on the first pass, after more than 5 s, or when the
            // revision moved; lastRev and lastConfig change only after get_config succeeds, so a
            // failure is retried on the next pass.
            if (!lastConfig || now - *lastConfig > std::chrono::seconds(5) || rev != lastRev) {
                json config = client.request("get_config", json::object());
                std::lock_guard lock(shared.mutex);
                shared.config = config;
                lastRev = rev;
                lastConfig = std::chrono::steady_clock::now();
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(shared.mutex);
            // Any failure, including one from get_config, replaces the stored health with the
            // error text.
            shared.health = json{{"error", e.what()}};
        }
        wait(stop, interval);
    }
}

void launch(std::future<Action>& pending, std::string& error_text, std::string& status_text,
            std::function<Action()> body) {
    // Drops the request while an action is pending.
    if (pending.valid()) return;
    error_text.clear();
    status_text = "Working...";
    // Runs body on its own thread; its result or exception reaches the UI loop through the future.
    pending = std::async(std::launch::async, std::move(body));
}

}  // namespace kctl

#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace kctl {

// The record the UI thread shares with its two worker threads; every field is
// touched only with `mutex` held, never across network I/O.
struct Shared {
    std::mutex mutex;
    nlohmann::json snapshot = nlohmann::json::object();
    nlohmann::json health = nlohmann::json::object();
    nlohmann::json config = nlohmann::json::object();
    std::string error;
    bool connected = false;
    std::stop_source subscription_stop;
};

// The outcome of one background action.
struct Action {
    std::string kind;  // "refresh_can", "loaded", "services", "choose_can" or empty
    std::string message;
    nlohmann::json result;
};

// Where every client of the UI connects.
struct Target {
    std::string host;
    int port = 0;
    std::chrono::milliseconds timeout{3000};
};

// Keeps one status subscription open, storing every result; retries after
// 0.5 s, 1 s, 2 s, 2 s, ... and back to 0.5 s once a result arrived.
void subscription_thread(std::stop_token stop, Target target, Shared& shared);
// Polls "health" every interval and refreshes the configuration when it may have changed.
void health_thread(std::stop_token stop, Target target, double interval_seconds, Shared& shared);

// Starts an action unless one is pending (then the request is dropped).
void launch(std::future<Action>& pending, std::string& error_text, std::string& status_text,
            std::function<Action()> body);

// The six action bodies; each makes its own client.
Action refresh_can_action(const Target& target);
Action load_vehicle_action(const Target& target, const nlohmann::json& entry);
Action enable_external_can_action(const Target& target, const nlohmann::json& entry);
Action reset_counters_action(const Target& target);
Action toggle_ecu_action(const Target& target, const nlohmann::json& ecu);
Action toggle_service_action(const Target& target, const std::string& key, bool enabled);

}  // namespace kctl

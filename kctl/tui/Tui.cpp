/*
 * Runs the interactive terminal session for one target. Two worker threads keep a Shared record
 * filled with the status snapshot, health and configuration. The loop below polls: it takes the
 * result of a finished background action, copies the shared fields under the mutex into a View,
 * draws it, then reads one key without blocking and dispatches it by mode ("services", "vehicles"
 * or "choose_can"). A single std::future holds at most one background action. When the function is
 * left, scope guards raise the interrupt flag, wait for that action, close curses and join the
 * workers, in that order.
 */
#include "kctl/tui/Tui.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "kctl/client/Catalog.h"
#include "kctl/client/ControlClient.h"
#include "kctl/client/Files.h"
#include "kctl/client/Services.h"
#include "kctl/tui/LogFollow.h"
#include "kctl/tui/Screens.h"
#include "kctl/tui/Shared.h"

// Last: curses defines function-like macros such as timeout().
#include <curses.h>

namespace kctl {

namespace {

using nlohmann::json;
using karv::client::interrupted;
using namespace std::chrono_literals;

// Draws each row from column 0 of the standard screen, with the attribute switched on only for
// that text.
class CursesCanvas : public Canvas {
public:
    int height() const override { return getmaxy(stdscr); }
    int width() const override { return getmaxx(stdscr); }
    void put(int row, const std::string& text, int attribute) override {
        attron(static_cast<attr_t>(attribute));
        mvaddnstr(row, 0, text.c_str(), static_cast<int>(text.size()));
        attroff(static_cast<attr_t>(attribute));
    }
};

// True only for a JSON boolean true; a string "true" or the number 1 counts as false.
bool isTrue(const json& v) { return v.is_boolean() && v.get<bool>(); }

// The value that identifies a list entry across refreshes: its "id", or its "name" when "id" is
// absent or null; null for a non-object.
json identity(const json& entry) {
    if (!entry.is_object()) return json();
    const json id = entry.value("id", json());
    return id.is_null() ? entry.value("name", json()) : id;
}

}  // namespace

// Accepts only plain decimal digits: "40" gives 40, while "", "-5", "4x" or a value above INT_MAX
// give the default 25.
int escape_delay_ms(const char* user_setting) {
    constexpr int kDefaultDelayMs = 25;
    if (user_setting == nullptr || *user_setting == '\0') return kDefaultDelayMs;
    long value = 0;
    for (const char* c = user_setting; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return kDefaultDelayMs;
        value = value * 10 + (*c - '0');
        if (value > std::numeric_limits<int>::max()) return kDefaultDelayMs;
    }
    return static_cast<int>(value);
}

int run_tui(const std::string& host, int port, std::chrono::milliseconds timeout, double health_interval,
            const std::filesystem::path& vehicle_dir, const std::filesystem::path& log_file, bool no_color) {
    // Refused before any thread or curses setup, so a script gets a plain error instead of a
    // broken screen.
    if (!isatty(0) || !isatty(1))
        throw std::runtime_error("The TUI needs an interactive terminal; use list or --json config in scripts");
    UiState ui;
    // Loaded once up front; the 'v' key reloads it each time the vehicle list opens.
    if (!vehicle_dir.empty()) ui.catalog_entries = karv::client::catalog(vehicle_dir);

    const Target target{host, port, timeout};
    Shared shared;
    // Both workers capture target and shared by reference; those locals are declared earlier, so
    // they outlive the threads that joinGuard joins.
    std::jthread subscription([&](std::stop_token stop) { subscription_thread(stop, target, shared); });
    std::jthread health([&](std::stop_token stop) { health_thread(stop, target, health_interval, shared); });

    // Raises the global interrupt flag as well as each thread's stop request, since the workers'
    // loops end on either one.
    auto stopWorkers = [&] {
        interrupted = true;
        subscription.request_stop();
        health.request_stop();
    };
    // Declared before the curses guard, so it runs after curses is closed: it stops and then joins
    // both workers.
    struct JoinGuard {
        std::function<void()> stop;
        std::jthread& health;
        std::jthread& subscription;
        ~JoinGuard() {
            stop();
            if (health.joinable()) health.join();
            if (subscription.joinable()) subscription.join();
        }
    } joinGuard{stopWorkers, health, subscription};

    // The locale must be set before newterm so that curses handles the terminal's multibyte
    // characters.
    std::setlocale(LC_ALL, "");
    // Uses newterm on the standard streams, so a failure yields a null screen to throw on.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) throw std::runtime_error("Cannot initialize terminal");
    struct CursesGuard {
        SCREEN* screen;
        ~CursesGuard() {
            endwin();
            delscreen(screen);
        }
    } cursesGuard{screen};
    // Sets how long curses waits after Esc to tell a lone Esc from the start of an escape
    // sequence.
    set_escdelay(escape_delay_ms(std::getenv("ESCDELAY")));
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // A non-blocking getch lets the loop keep redrawing; it returns ERR when no key is waiting.
    nodelay(stdscr, TRUE);
    curs_set(0);
    if (!no_color && has_colors()) {
        // Colors are flagged only when start_color succeeds; pairs 2 to 5 use the terminal's
        // default background (-1).
        ui.colors = start_color() == OK;
        use_default_colors();
        init_pair(2, COLOR_GREEN, -1);
        init_pair(3, COLOR_RED, -1);
        init_pair(4, COLOR_YELLOW, -1);
        init_pair(5, COLOR_CYAN, -1);
    }

    // Holds at most one running action; valid() is true from launch until get() consumes the
    // result.
    std::future<Action> pending;
    // Leaving for any reason first raises the flag, so a running action gives up.
    struct EarlyStop {
        std::function<void()> stop;
        ~EarlyStop() { stop(); }
    } earlyStop{stopWorkers};

    // The last can_interfaces_revision a refresh was started for; it starts null, so a non-null
    // revision triggers a refresh on first entering the chooser.
    json canRevision;
    LogFollow logFollow;
    CursesCanvas canvas;
    // Every action goes through launch, which ignores the request while pending is valid.
    auto start = [&](std::function<Action()> body) { launch(pending, ui.error_text, ui.status_text, std::move(body)); };

    for (;;) {
        if (interrupted.load()) break;
        // wait_for(0s) polls without blocking; get() then rethrows any exception the action threw,
        // and the catch shows it as error text.
        if (pending.valid() && pending.wait_for(0s) == std::future_status::ready) {
            try {
                const Action action = pending.get();
                ui.status_text = action.message;
                ui.error_text.clear();
                if (action.kind == "choose_can") {
                    ui.mode = "choose_can";
                    // at() throws if the result lacks "interfaces" or "config", which reaches the
                    // catch below.
                    ui.can_choices = action.result.at("interfaces");
                    ui.can_settings = action.result.at("config");
                    ui.list_selection = 0;
                    const json wanted = ui.can_settings.value("interface", json());
                    // Preselects the entry whose id or name equals the configured interface; with
                    // several matches the last one wins, and with none row 0 stays selected.
                    for (std::size_t i = 0; i < ui.can_choices.size(); ++i) {
                        const json& entry = ui.can_choices[i];
                        if (entry.is_object() && (wanted == entry.value("id", json()) || wanted == entry.value("name", json())))
                            ui.list_selection = static_cast<int>(i);
                    }
                } else if (action.kind == "refresh_can" && ui.mode == "choose_can") {
                    const int n = static_cast<int>(ui.can_choices.size());
                    // max(n, 1) - 1 keeps the upper bound at 0 for an empty list, so clamp never
                    // gets an upper bound below its lower one.
                    const int clamped = std::clamp(ui.list_selection, 0, std::max(n, 1) - 1);
                    const json remembered = n == 0 ? json() : identity(ui.can_choices[static_cast<std::size_t>(clamped)]);
                    ui.can_choices = action.result;
                    ui.list_selection = 0;
                    for (std::size_t i = 0; i < ui.can_choices.size(); ++i)
                        if (identity(ui.can_choices[i]) == remembered) ui.list_selection = static_cast<int>(i);
                } else if (action.kind == "services") {
                    ui.mode = "services";
                } else if (action.kind == "loaded") {
                    ui.mode = "services";
                    // The action's message is kept as the last loaded vehicle.
                    ui.last_vehicle = action.message;
                }
            } catch (const std::exception& e) {
                ui.error_text = e.what();
                ui.status_text.clear();
            }
        }

        View view;
        view.host = host;
        view.port = port;
        view.log_file = log_file.string();
        {
            // Copied out under the lock, so drawing and key handling never hold the mutex the
            // workers need.
            std::lock_guard lock(shared.mutex);
            view.snapshot = shared.snapshot;
            view.health = shared.health;
            view.config = shared.config;
            view.error = shared.error;
            view.connected = shared.connected;
        }
        const json rev = view.snapshot.value("can_interfaces_revision", json());
        // Requires no pending action, because launch would drop the request while canRevision was
        // consumed, and the refresh would never happen.
        if (ui.mode == "choose_can" && rev != canRevision && !pending.valid()) {
            canRevision = rev;
            start([target] { return refresh_can_action(target); });
        }
        const json trace = view.snapshot.value("canTraceLog", json());
        view.trace_text = karv::client::text(trace);
        view.service_rows = karv::client::service_rows(view.snapshot);
        view.ecu_rows = karv::client::ecu_rows(view.snapshot);
        const int services = static_cast<int>(view.service_rows.size());
        const int ecus = static_cast<int>(view.ecu_rows.size());
        // Rows can shrink between snapshots: with 3 services and a selection of 5 it becomes 2,
        // and 0 when there are none.
        ui.service_selection = std::clamp(ui.service_selection, 0, std::max(services, 1) - 1);
        ui.ecu_selection = std::clamp(ui.ecu_selection, 0, std::max(ecus, 1) - 1);
        // Without ECUs the ECU panel cannot keep focus.
        if (ecus == 0) ui.panel = 0;
        if (!log_file.empty()) logFollow.follow(log_file, ui.log_lines);

        // erase clears only the buffer; refresh then pushes the whole new frame at once.
        erase();
        draw(canvas, ui, view);
        refresh();

        const int key = getch();
        if (key == ERR) {
            // The 30 ms idle sleep bounds the polling rate while no key is pressed.
            std::this_thread::sleep_for(30ms);
            continue;
        }
        const bool onServices = ui.mode == "services";
        const bool onList = ui.mode == "vehicles" || ui.mode == "choose_can";
        const bool enter = key == 10 || key == 13 || key == KEY_ENTER;
        // Code 3 is the character Ctrl-C sends; it quits from any mode, even while an action runs.
        if (key == 3) break;
        // q quits only on the services screen; in the vehicle list it is typed into the filter.
        if (onServices && (key == 'q' || key == 'Q')) break;
        // A resize only needs the redraw at the top of the next pass.
        if (key == KEY_RESIZE) continue;
        // Stops the token of the current subscription; the subscription thread makes a fresh stop
        // source for its next connection, so this reconnects rather than ending the thread.
        if (onServices && key == 'R') {
            {
                std::lock_guard lock(shared.mutex);
                shared.subscription_stop.request_stop();
                shared.connected = false;
                shared.error = "Reconnecting subscription";
            }
            ui.status_text = "Reconnecting subscription";
            continue;
        }
        // While an action runs, every key not handled above is ignored.
        if (pending.valid()) continue;
        // Service commands need the live subscription, since their rows come from its snapshot.
        if (onServices && !view.connected) continue;
        if (onServices) {
            if (key == 'v' || key == 'V') {
                if (vehicle_dir.empty()) {
                    ui.error_text = "Configure a catalog with --vehicle-dir or KCTL_VEHICLE_DIR";
                } else {
                    try {
                        ui.catalog_entries = karv::client::catalog(vehicle_dir);
                        ui.mode = "vehicles";
                        ui.list_selection = 0;
                    } catch (const std::exception& e) {
                        ui.error_text = e.what();
                    }
                }
            } else if (key == 9) {
                if (ui.panel == 1) ui.panel = 0;
                else if (ecus > 0) ui.panel = 1;
            } else if ((enter || key == ' ') && ui.panel == 1 && ecus > 0) {
                // Captured by value, so the action thread works on its own copy of the ECU row.
                const json ecu = view.ecu_rows[static_cast<std::size_t>(ui.ecu_selection)];
                start([target, ecu] { return toggle_ecu_action(target, ecu); });
            } else if ((enter || key == ' ') && services > 0) {
                const json row = view.service_rows[static_cast<std::size_t>(ui.service_selection)];
                const std::string key = karv::client::text(row.value("key", json()));
                // Only available services toggle; the new state is the opposite of the row's
                // "enabled" flag, and a missing flag counts as off.
                if (isTrue(row.value("available", json()))) {
                    const bool on = !isTrue(row.value("enabled", json()));
                    start([target, key, on] { return toggle_service_action(target, key, on); });
                } else {
                    ui.error_text = "Service unavailable: " + karv::client::service_name(key);
                }
            } else if (key == 'j' || key == KEY_DOWN) {
                int& selection = ui.panel == 1 ? ui.ecu_selection : ui.service_selection;
                // Stops at the last row of the focused panel rather than wrapping.
                selection = std::min(selection + 1, std::max(ui.panel == 1 ? ecus : services, 1) - 1);
            } else if (key == 'k' || key == KEY_UP) {
                int& selection = ui.panel == 1 ? ui.ecu_selection : ui.service_selection;
                selection = std::max(selection - 1, 0);
            } else if (key == 'r') {
                start([target] { return reset_counters_action(target); });
            }
            continue;
        }
        // Any other mode ignores keys.
        if (!onList) continue;
        const bool chooser = ui.mode == "choose_can";
        // The list shown for the current mode, used here for its length and the chosen entry.
        const json list = screen_list(ui);
        const int n = static_cast<int>(list.size());
        // Esc leaves either list without changes; q does too in the chooser, where letters are not
        // filter input.
        if (key == 27 || (chooser && (key == 'q' || key == 'Q'))) {
            ui.mode = "services";
            ui.status_text = "Canceled; configuration unchanged";
        } else if (key == KEY_UP || (chooser && key == 'k')) {
            ui.list_selection = std::max(ui.list_selection - 1, 0);
        } else if (key == KEY_DOWN || (chooser && key == 'j')) {
            ui.list_selection = std::min(ui.list_selection + 1, std::max(n, 1) - 1);
        } else if (!chooser && (key == 8 || key == 127 || key == KEY_BACKSPACE)) {
            if (!ui.filter.empty()) ui.filter.pop_back();
            ui.list_selection = 0;
        } else if (!chooser && key >= 32 && key <= 126) {
            ui.filter += static_cast<char>(key);
            ui.list_selection = 0;
        } else if ((enter || (chooser && key == ' ')) && view.connected && n > 0) {
            const json entry = list[static_cast<std::size_t>(std::clamp(ui.list_selection, 0, n - 1))];
            if (chooser) start([target, entry] { return enable_external_can_action(target, entry); });
            else start([target, entry] { return load_vehicle_action(target, entry); });
        }
    }
    // Reached only by breaking out of the loop; the guards then tear down in reverse order of
    // declaration.
    return 0;
}

}  // namespace kctl

/*
 * Draws the kctl terminal screen through a Canvas: a title and help line, then either the services
 * view (service rows, ECU rows, config, last vehicle, trace and health lines) or a list view for
 * the vehicle catalogue or the CAN interface chooser, then a status line and an optional server
 * log pane. draw splits the spare height between services and ECUs and scrolls each panel so its
 * selection stays visible. All text goes through line, which blanks control bytes and clips to the
 * width. Colour pairs are used only when UiState.colors is set, and rows are dimmed while
 * disconnected.
 */
#include "kctl/tui/Screens.h"


#include <algorithm>

#include "kctl/client/Catalog.h"
#include "kctl/client/CanInterfaces.h"
#include "kctl/client/ConfigSummary.h"
#include "kctl/client/Files.h"
#include "kctl/client/Health.h"
#include "kctl/client/Services.h"

// Last: curses defines function-like macros such as timeout().
#include <curses.h>

namespace kctl {

using nlohmann::json;
using namespace karv::client;

namespace {

// Without colours each helper gives 0, leaving only bold, dim, underline and reverse attributes.
int green(bool colors) { return colors ? static_cast<int>(COLOR_PAIR(2)) : 0; }
int red(bool colors) { return colors ? static_cast<int>(COLOR_PAIR(3)) : 0; }
int yellow(bool colors) { return colors ? static_cast<int>(COLOR_PAIR(4)) : 0; }
int cyan(bool colors) { return colors ? static_cast<int>(COLOR_PAIR(5)) : 0; }

std::string cell(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    return "-";
}

bool isTrue(const json& v) { return v.is_boolean() && v.get<bool>(); }

// The counted rows of the services screen.
struct Rows {
    Canvas& canvas;
    int next = 3;
    // limit is the first row this object may not write.
    int limit;
    // Once next reaches limit, further rows are dropped and next stops advancing, though the gap
    // added by callers still moves it.
    void add(const std::string& text, int attribute) {
        if (next < limit) {
            line(canvas, next, text, attribute);
            ++next;
        }
    }
};

}  // namespace

// Rows outside the canvas, or a canvas under 2 columns wide, are ignored. Control bytes and DEL
// become spaces so server text cannot move the cursor, and the text is clipped to width - 1
// columns, leaving the last column unused.
void line(Canvas& canvas, int row, const std::string& text, int attribute) {
    if (row < 0 || row >= canvas.height() || canvas.width() < 2) return;
    std::string clean = text;
    for (char& c : clean) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    if (clean.size() > static_cast<std::size_t>(canvas.width() - 1)) clean.resize(static_cast<std::size_t>(canvas.width() - 1));
    canvas.put(row, clean, attribute);
}

// Pads to width + 1 so a blank always separates columns; longer text is cut with "~", e.g.
// column("Enabled", 5) gives "Enab~ ".
std::string column(const std::string& text, unsigned width) {
    std::string out = text;
    if (out.size() > width) out = out.substr(0, width == 0 ? 0 : width - 1) + "~";
    if (out.size() < width + 1) out.append(width + 1 - out.size(), ' ');
    return out;
}

// A null value counts as 0 rows, an array or object as its size, and any other value as 1. The
// range appears only when not every row fits, e.g. first 3, count 4, 10 rows gives "[4-7/10]".
std::string window_title(const std::string& title, int first, int count, const json& rows) {
    long n = 1;
    if (rows.is_null()) n = 0;
    else if (rows.is_object() || rows.is_array()) n = static_cast<long>(rows.size());
    if (count < n)
        return title + " [" + std::to_string(first + 1) + "-" + std::to_string(std::min<long>(first + count, n)) + "/" +
               std::to_string(n) + "]";
    return title;
}

// Explicit unavailability beats explicit disabling, which beats reconnecting; otherwise the state
// is upper-cased, e.g. "running" gives "RUNNING", and a non-string state is shown as JSON.
std::string service_state(const json& row) {
    const json available = row.value("available", json());
    if (available.is_boolean() && !available.get<bool>()) return "UNAVAILABLE";
    const json enabled = row.value("enabled", json());
    if (enabled.is_boolean() && !enabled.get<bool>()) return "DISABLED";
    if (isTrue(row.value("reconnecting", json()))) return "RETRYING";
    const json state = row.value("state", json());
    if (state.is_null()) return "?";
    if (!state.is_string()) return state.dump();
    std::string word = state.get<std::string>();
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return word;
}

// Bus health drives the colour only when present and the row is not explicitly disabled; the
// checks run in order, with the first match winning: stale, error-warning or error-passive,
// bus-off, unsupported, stopped or sleeping, any error counter above zero, unknown state, then
// connected with zero received messages. A row passing every check is coloured by its state word.
int service_row_attribute(const json& row, bool colors) {
    const json health = row.value("bus_health", json());
    const json enabled = row.value("enabled", json());
    if (health.is_object() && !(enabled.is_boolean() && !enabled.get<bool>())) {
        if (isTrue(health.value("stale", json()))) return A_DIM;
        const json stateValue = health.value("state", json("unknown"));
        const std::string state = stateValue.is_string() ? stateValue.get<std::string>() : std::string("unknown");
        if (state == "error-warning" || state == "error-passive") return A_BOLD | yellow(colors);
        if (state == "bus-off") return A_BOLD | red(colors);
        if (!isTrue(health.value("supported", json()))) return A_DIM;
        if (state == "stopped" || state == "sleeping") return yellow(colors);
        for (const char* key : {"tx_error_counter", "rx_error_counter", "error_frames", "ack_errors", "protocol_errors",
                                "rx_overruns", "rx_dropped", "tx_overruns", "bus_off_events"}) {
            const json v = health.value(key, json());
            if (v.is_number() && v.get<double>() > 0) return A_BOLD | yellow(colors);
        }
        if (state == "unknown") return A_DIM;
        const json rx = row.value("rx_messages", json());
        if (isTrue(row.value("connected", json())) && rx.is_number_integer() && rx == 0) return yellow(colors);
    }
    const std::string word = service_state(row);
    if (word == "ERROR") return A_BOLD | red(colors);
    if (word == "RUNNING" || word == "ACTIVE") return A_BOLD | green(colors);
    if (word == "DISABLED" || word == "UNAVAILABLE") return A_DIM;
    return yellow(colors);
}

// The catalogue is filtered afresh on every pass; every mode other than vehicles gets the CAN
// choices.
json screen_list(const UiState& ui) {
    return ui.mode == "vehicles" ? filter_catalog(ui.catalog_entries, ui.filter) : ui.can_choices;
}

void draw(Canvas& canvas, UiState& ui, const View& view) {
    const int height = canvas.height();
    // The log pane needs a log file and at least 16 rows; it takes the last 5 rows, and bottom
    // becomes the row of its header.
    const bool pane = !view.log_file.empty() && height >= 16;
    const int bottom = pane ? height - 5 : height;
    // Blank spacer rows appear only when at least 18 rows remain above the pane.
    const int gap = bottom >= 18 ? 1 : 0;
    const bool connected = view.connected;

    line(canvas, 0,
         "kctl " + view.host + ":" + std::to_string(view.port) +
             (connected ? " stream:up" : " [DISCONNECTED - stale snapshot]"),
         A_BOLD | A_REVERSE | (connected ? 0 : red(ui.colors)));
    const char* help = ui.mode == "services"
                           ? "Tab panel  arrows/j/k select  Space toggle  v vehicles  r reset  R reconnect  q quit"
                       : ui.mode == "vehicles" ? "arrows select  Enter load  type to filter  Backspace erase  Esc cancel"
                                               : "arrows/j/k select  Enter/Space choose  Esc/q cancel";
    line(canvas, 1, help, A_DIM);

    if (ui.mode == "services") {
        // Rows stop at bottom - 3, so bottom - 2 stays free for the status line.
        Rows rows{canvas, 3, bottom - 2};
        const std::vector<std::string> healthLines = health_lines(view.health);
        const int nh = static_cast<int>(healthLines.size());
        // raw is the number of rows left for service and ECU entries. With bottom 30, 3 health
        // lines, gap 1 and no last vehicle or trace: raw = 30 - 8 - 3 - 5 = 14.
        const int raw = bottom - 8 - nh - 5 * gap - (ui.last_vehicle.empty() ? 0 : 1) - (view.trace_text.empty() ? 0 : 1);
        const int avail = std::max(raw, 2);
        const int s = static_cast<int>(view.service_rows.size());
        const int e = static_cast<int>(view.ecu_rows.size());
        // ECUs get at least one row and at most a third of avail; with avail 14 and 4 ECUs,
        // reserve = min(4, 4) = 4. When raw is under 6, they get a single row.
        const int reserve = raw < 6 ? 1 : std::min(std::max(e, 1), avail / 3);
        const int vs = std::min(std::max(s, 1), avail - reserve);
        // Services take what they need up to avail - reserve, and ECUs get the rest, which can
        // exceed their count; with 9 services, vs = 9 and ve = 5.
        const int ve = avail - vs;
        // The "> " marker and the cyan colour appear only on the focused panel while connected.
        auto header = [&](const std::string& text, bool focused) {
            const std::string marker = connected && focused ? "> " : "  ";
            const int attribute = !connected ? (A_BOLD | A_DIM | A_UNDERLINE)
                                             : (A_BOLD | A_UNDERLINE | (focused ? cyan(ui.colors) : 0));
            rows.add(marker + text, attribute);
            rows.next += gap;
        };

        // Scrolls so a selection below the window becomes its last visible row, e.g. selection 12
        // with vs 9 gives rows 4 to 12.
        const int firstService = std::max(ui.service_selection - vs + 1, 0);
        header(column(window_title("Services", firstService, vs, view.service_rows), 22) + column("Avail", 5) +
                   column("Enabled", 7) + column("State", 11) + "Detail",
               ui.panel == 0);
        for (int i = firstService; i < s && i < firstService + vs; ++i) {
            const json& row = view.service_rows[static_cast<std::size_t>(i)];
            const bool selected = ui.panel == 0 && i == ui.service_selection;
            const json key = row.value("key", json());
            const std::string keyText = key.is_null() ? "?" : text(key);
            const std::string textLine = std::string(selected && connected ? "> " : "  ") +
                                         column(service_name(keyText), 22) + column(cell(row.value("available", json())), 5) +
                                         column(cell(row.value("enabled", json())), 7) + column(service_state(row), 11) +
                                         service_detail(row);
            int attribute = A_DIM;
            // While disconnected, every row is dimmed and the selection is not highlighted.
            if (connected) attribute = service_row_attribute(row, ui.colors) | (selected ? A_REVERSE : 0);
            rows.add(textLine, attribute);
        }
        if (s == 0) rows.add("No service snapshot. Load a vehicle first.", A_DIM);
        rows.next += gap;

        const int firstEcu = std::max(ui.ecu_selection - ve + 1, 0);
        header(column(window_title("ECUs", firstEcu, ve, view.ecu_rows), 22) + column("Enabled", 7) + column("RX", 5) +
                   column("TX", 5) + "Detail",
               ui.panel == 1);
        for (int i = firstEcu; i < e && i < firstEcu + ve; ++i) {
            const json& row = view.ecu_rows[static_cast<std::size_t>(i)];
            const bool selected = ui.panel == 1 && i == ui.ecu_selection;
            const std::string textLine = std::string(selected && connected ? "> " : "  ") + column(ecu_name(row), 22) +
                                         column(cell(row.value("enabled", json())), 7) +
                                         column(cell(row.value("rx_armed", json())), 5) +
                                         column(cell(row.value("tx_armed", json())), 5) + ecu_detail(row);
            int attribute = A_DIM;
            // Enabled ECUs are green and all others dimmed.
            if (connected)
                attribute = (isTrue(row.value("enabled", json())) ? green(ui.colors) : A_DIM) | (selected ? A_REVERSE : 0);
            rows.add(textLine, attribute);
        }
        if (e == 0) rows.add("No ECU snapshot. Load a vehicle first.", A_DIM);
        rows.next += gap;

        rows.add("Remote config: " + config_summary(view.config), 0);
        if (!ui.last_vehicle.empty()) rows.add("Last vehicle: " + ui.last_vehicle, 0);
        if (!view.trace_text.empty()) rows.add("CAN trace: " + view.trace_text, 0);
        rows.next += gap;
        for (const std::string& h : healthLines) rows.add(h, connected ? 0 : A_DIM);
    } else {
        const json list = screen_list(ui);
        const int n = static_cast<int>(list.size());
        // Keeps the selection within 0 to n - 1, or at 0 for an empty list, and writes it back
        // into ui so key handling sees the bounded value.
        ui.list_selection = std::clamp(ui.list_selection, 0, std::max(n, 1) - 1);
        line(canvas, 2, ui.mode == "vehicles" ? "Vehicle catalog" : "Choose external CAN interface", A_BOLD);
        if (ui.mode == "vehicles") line(canvas, 3, "filter: " + ui.filter, 0);
        // The list uses rows 4 to b - 4 and keeps the selection on the last of them once it
        // scrolls. With bottom 20, it shows 13 rows, and selection 15 starts the list at entry 3.
        const int b = std::max(bottom, 8);
        const int first = std::max(ui.list_selection - (b - 8), 0);
        for (int i = first, row = 4; i < n && row < 4 + (b - 7); ++i, ++row) {
            const json& entry = list[static_cast<std::size_t>(i)];
            const std::string textLine = ui.mode == "vehicles"
                                             ? catalog_label(entry)
                                             : can_label(entry) + " | " + can_selection_label(ui.can_settings, entry);
            line(canvas, row, textLine, i == ui.list_selection ? A_REVERSE : 0);
        }
        if (n == 0) line(canvas, 4, "No matching entries", 0);
    }

    // When connected, an error overrides the status text; when disconnected, the view's error is
    // shown, always in bold red.
    const std::string status = connected ? (ui.error_text.empty() ? ui.status_text : ui.error_text) : view.error;
    line(canvas, bottom - 2, status, (!connected || !ui.error_text.empty()) ? (A_BOLD | red(ui.colors)) : 0);
    if (pane) {
        line(canvas, bottom, "Server log: " + view.log_file, A_BOLD | A_REVERSE);
        const std::size_t count = ui.log_lines.size();
        // Only the newest four log lines fit under the pane header.
        const std::size_t start = count > 4 ? count - 4 : 0;
        for (std::size_t i = start; i < count; ++i)
            line(canvas, bottom + 1 + static_cast<int>(i - start), ui.log_lines[i], A_DIM);
    }
}

}  // namespace kctl

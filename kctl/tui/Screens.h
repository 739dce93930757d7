#pragma once

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

namespace kctl {

// Where a redraw writes: the curses standard screen, or a grid in tests.
class Canvas {
public:
    virtual ~Canvas() = default;
    virtual int height() const = 0;
    virtual int width() const = 0;
    // Writes bytes at a row from column 0 with an attribute (curses attr bits).
    virtual void put(int row, const std::string& text, int attribute) = 0;
};

// The UI thread's own state.
struct UiState {
    std::string mode = "services";
    std::string filter;
    std::string error_text;
    std::string status_text;
    std::string last_vehicle;
    nlohmann::json catalog_entries = nlohmann::json::array();
    nlohmann::json can_choices = nlohmann::json::array();
    nlohmann::json can_settings = nlohmann::json::object();
    int panel = 0;
    int service_selection = 0;
    int ecu_selection = 0;
    int list_selection = 0;
    std::deque<std::string> log_lines;
    bool colors = false;
};

// What one pass copied out of the shared record, plus what it derived.
struct View {
    std::string host;
    int port = 0;
    nlohmann::json snapshot = nlohmann::json::object();
    nlohmann::json health = nlohmann::json::object();
    nlohmann::json config = nlohmann::json::object();
    std::string error;
    bool connected = false;
    nlohmann::json service_rows = nlohmann::json::array();
    nlohmann::json ecu_rows = nlohmann::json::array();
    std::string trace_text;
    std::string log_file;
};

void line(Canvas& canvas, int row, const std::string& text, int attribute);
std::string column(const std::string& text, unsigned width);
std::string window_title(const std::string& title, int first, int count, const nlohmann::json& rows);
std::string service_state(const nlohmann::json& row);
// The attribute of a connected service row.
int service_row_attribute(const nlohmann::json& row, bool colors);
// The list of the catalogue or chooser screen for this pass.
nlohmann::json screen_list(const UiState& ui);
// Redraws the whole screen for one pass (the caller erases and refreshes).
void draw(Canvas& canvas, UiState& ui, const View& view);

}  // namespace kctl

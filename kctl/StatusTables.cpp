/*
 * Prints a status snapshot as a left-aligned, fixed-width text table: the services table when the
 * subcommand is "list", the ECU table for any other name. print_rows writes the header, then hands
 * each entry to row, whose column widths match the header's.
 */
#include "kctl/StatusTables.h"

#include <iomanip>

#include "kctl/client/Files.h"
#include "kctl/client/Services.h"

namespace kctl {

using nlohmann::json;
using namespace karv::client;

namespace {

// Missing members fall back to false, null or "?" before formatting; the detail column comes last
// and is unpadded.
void row(std::ostream& out, const json& r, bool services) {
    if (services) {
        out << std::setw(22) << service_name(text(r.value("key", json()))) << std::setw(10)
            << text(r.value("available", json(false))) << std::setw(8) << text(r.value("enabled", json(false)))
            << std::setw(12) << text(r.value("state", json()), "?") << service_detail(r) << "\n";
    } else {
        out << std::setw(24) << ecu_name(r) << std::setw(8) << boolean_cell(r.value("enabled", json())) << std::setw(6)
            << boolean_cell(r.value("rx_armed", json())) << std::setw(6) << boolean_cell(r.value("tx_armed", json()))
            << ecu_detail(r) << "\n";
    }
}

}  // namespace

void print_rows(const json& rows, const std::string& subcommand, std::ostream& out) {
    const bool services = subcommand == "list";
    // Null, an empty array or an empty object prints a hint instead of an empty table.
    if (rows.is_null() || (rows.is_array() && rows.empty()) || (rows.is_object() && rows.empty())) {
        out << (services ? "No service snapshot available. Load a vehicle config or preset first."
                         : "No ECU snapshot available. Load a vehicle config or preset first.")
            << "\n";
        return;
    }
    out << std::left;
    if (services) {
        out << std::setw(22) << "service" << std::setw(10) << "available" << std::setw(8) << "enabled" << std::setw(12)
            << "state" << "detail\n";
    } else {
        out << std::setw(24) << "ecu" << std::setw(8) << "enabled" << std::setw(6) << "rx" << std::setw(6) << "tx"
            << "detail\n";
    }
    // Iterating an object visits its values, so rows keyed by name print like an array; any other
    // value prints as a single row.
    if (rows.is_array() || rows.is_object()) {
        for (const json& r : rows) row(out, r, services);
    } else {
        row(out, rows, services);
    }
}

}  // namespace kctl

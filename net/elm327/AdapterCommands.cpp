// The adapter's AT, ST and TP commands. The command set is data: a few fixed
// commands chosen by length, then exact commands, then prefix commands whose
// rest is the argument, each searched in order.
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

#include "net/elm327/Adapter.h"

namespace karv::elm327 {

namespace {

// Answer of ATZ and ATWS.
constexpr const char* kResetAnswer = "\r\rELM327 v1.4b\r";
// ATZ sleeps this long before it answers; ATWS answers at once.
constexpr std::chrono::milliseconds kResetPause{900};

// Every comma starts a new field and empty fields are kept: "" gives one empty field, and "a,,b"
// gives three.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

// Only spaces and tabs are removed.
std::string withoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t') out.push_back(c);
    }
    return out;
}

// A hex number written with exactly one of the given digit counts.
std::optional<uint32_t> hexOfLength(const std::string& text, std::initializer_list<size_t> lengths) {
    bool lengthOk = false;
    for (size_t length : lengths) lengthOk = lengthOk || text.size() == length;
    if (!lengthOk) return std::nullopt;
    bool ok = false;
    const uint32_t value = parseHexUInt(text, ok);
    return ok ? std::optional<uint32_t>(value) : std::nullopt;
}

// A whole decimal field as std::stoi reads it.
std::optional<int> wholeDecimal(const std::string& text) {
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each character is parsed alone; an empty text passes.
bool allHexDigits(const std::string& text) {
    bool ok = false;
    for (char c : text) {
        parseHexUInt(std::string_view(&c, 1), ok);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The first stage that answers wins: ATCFC0 is an exact command, so the prefix ATCF never sees it
// as the argument "C0".
std::string Adapter::handleAdapterCommand(const std::string& command) {
    if (auto answer = fixedCommand(command)) return *answer;
    if (auto answer = exactCommand(command)) return *answer;
    if (auto answer = prefixCommand(command)) return *answer;
    return "?";
}

std::string Adapter::helpText() const {
    // Lines are joined with the current line ending and the last line has none.
    const std::string ending = lineEnding();
    return std::string("Karvelo++ ELM Help") + ending +
           "AT: ATI ATE0/1 ATL0/1 ATS0/1 ATH0/1 ATR0/1 ATSPx ATSHx ATCRAx" + ending +
           "AT+: ATCMx ATCFx ATSTxx ATD ATWS ATZ ATMA ATCAFx ATCFCx ATFCSH/SD/SM ATCEA/CER" + ending +
           "ST: STI STIX STSN STMFR STDI STDIX STCSEGRx STCSEGTx STPX... STPPMA/MD/MC" + ending +
           "TP20: TPOPEN[,..] TPSTAT TPCLOSE" + ending + "BUS: hex requests (0100, 22F190, 1A90)" + ending +
           "TCP quit: q / :q";
}

std::optional<std::string> Adapter::fixedCommand(const std::string& command) {
    // Switching on length means each command is compared only with those of the same size.
    switch (command.size()) {
        case 3:
            if (command == "ATI") return versionText;
            break;
        case 4:
            if (command == "ATAL" || command == "ATAT" || command == "ATNL" || command == "ATAR" ||
                command == "ATPC") {
                return "OK";
            }
            if (command == "HELP") return helpText();
            if (command == "AT@1") return "OBDII to RS232 Interpreter";
            if (command == "AT@2") return "Ferrowick";
            if (command == "ATRV") return "12.1V";
            if (command == "ATDP") return protocolDescription();
            break;
        case 5:
            if (command == "ATIGN") return "ON";
            if (command == "ATDPN") return protocolNumberText();
            break;
        case 6:
            if (command == "ATHELP" || command == "STHELP") return helpText();
            if (command == "STUIL0" || command == "STUIL1") return "OK";
            if (command == "TPSTAT") return commandTPSTAT();
            break;
        case 7:
            if (command == "STCAFCP") return "OK";
            if (command == "TPCLOSE") return commandTPCLOSE();
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> Adapter::exactCommand(const std::string& command) {
    // Writes the flag and answers OK.
    const auto set = [](bool& flag, bool value) {
        flag = value;
        return std::string("OK");
    };
    std::optional<std::string> answer;
    const auto tryExact = [&](std::initializer_list<std::string_view> texts, auto&& handler) {
        // Once any list has matched, the later tryExact calls do nothing, so the first matching
        // list wins.
        if (!answer) answer = dispatchExactCommand(command, texts, handler);
    };
    tryExact({"ATD"}, [this] {
        // ATD resets without the pause or the reset answer.
        reset();
        return std::string("OK");
    });
    tryExact({"ATZ"}, [this] {
        reset();
        // ATZ pauses before the reset answer.
        std::this_thread::sleep_for(kResetPause);
        return std::string(kResetAnswer);
    });
    tryExact({"ATWS"}, [this] {
        reset();
        return std::string(kResetAnswer);
    });
    tryExact({"ATAT0", "ATAT1"}, [] { return std::string("OK"); });
    tryExact({"ATV0"}, [&] { return set(variableDlc, false); });
    tryExact({"ATV1"}, [&] { return set(variableDlc, true); });
    tryExact({"ATCAF0"}, [&] { return set(canAutoFormat, false); });
    tryExact({"ATCAF1"}, [&] { return set(canAutoFormat, true); });
    // ATCFC and STCSEGR both switch segmentedReceive, which chooses reassembled or raw listing.
    tryExact({"ATCFC0", "STCSEGR0"}, [&] { return set(segmentedReceive, false); });
    tryExact({"ATCFC1", "STCSEGR1"}, [&] { return set(segmentedReceive, true); });
    tryExact({"STCFCPC"}, [this] {
        flowControlPairs.clear();
        return std::string("OK");
    });
    // STCSEGT controls whether handleBusCommand may send requests longer than one frame.
    tryExact({"STCSEGT0"}, [&] { return set(segmentedTransmit, false); });
    tryExact({"STCSEGT1"}, [&] { return set(segmentedTransmit, true); });
    tryExact({"ATE0"}, [&] { return set(echo, false); });
    tryExact({"ATE1"}, [&] { return set(echo, true); });
    tryExact({"ATH0"}, [&] { return set(headers, false); });
    tryExact({"ATH1"}, [&] { return set(headers, true); });
    tryExact({"ATL0"}, [&] { return set(linefeeds, false); });
    tryExact({"ATL1"}, [&] { return set(linefeeds, true); });
    tryExact({"ATR0"}, [&] { return set(responses, false); });
    tryExact({"ATR1"}, [&] { return set(responses, true); });
    tryExact({"ATS0"}, [&] { return set(spaces, false); });
    tryExact({"ATS1"}, [&] { return set(spaces, true); });
    tryExact({"STI"}, [] { return std::string("STN2200 2.2.0"); });
    tryExact({"STIX"}, [] { return std::string("STN2200 2.2.0 [14.03.1968]"); });
    tryExact({"STSN"}, [] { return std::string("123456789012"); });
    tryExact({"STMFR"}, [] { return std::string("OBD Solutions LLC"); });
    tryExact({"STDI"}, [] { return std::string("ELM327/STN2xxx"); });
    tryExact({"STDIX"}, [] {
        // Always CR between the lines, whatever ATL says.
        return std::string(
            "Device:       ELM327/STN2xxx\r"
            "Firmware:     STN2200 2.2.0 [14.03.1968]\r"
            "Mfr:          OBD Solutions LLC\r"
            "Serial #:     123456789012");
    });
    tryExact({"STPPMC"}, [this] {
        periodicMessages.clear();
        return std::string("OK");
    });
    tryExact({"ATMA"}, [this] {
        monitoring = true;
        // ATMA answers with an empty text and only sets the monitoring flag.
        return std::string();
    });
    return answer;
}

std::optional<std::string> Adapter::prefixCommand(const std::string& command) {
    std::optional<std::string> answer;
    const auto tryPrefix = [&](std::string_view prefix, auto&& handler) {
        if (!answer) answer = dispatchPrefixCommand(command, prefix, handler);
    };
    // Builds a handler that writes 3 or 8 hex digits into the given field and marks the filter as
    // set.
    const auto filterCommand = [this](uint32_t& target) {
        return [this, &target](const std::string& argument) {
            const auto value = hexOfLength(argument, {3, 8});
            if (!value) return std::string("?");
            target = *value;
            receiveFilterSet = true;
            return std::string("OK");
        };
    };
    tryPrefix("ATCM", filterCommand(receiveMask));
    tryPrefix("ATCF", filterCommand(receiveFilter));
    tryPrefix("ATCRA", [this](const std::string& argument) {
        // With no argument filter and mask become 0, so feed collects every frame.
        if (argument.empty()) {
            receiveFilter = 0;
            receiveMask = 0;
        } else {
            const auto value = hexOfLength(argument, {3, 8});
            if (!value) return std::string("?");
            receiveFilter = *value;
            // Three digits give mask FFF: ATCRA7E8 passes only ID 7E8; eight digits compare all 32
            // bits.
            receiveMask = argument.size() == 3 ? 0xFFFu : 0xFFFFFFFFu;
        }
        receiveFilterSet = true;
        return std::string("OK");
    });
    tryPrefix("ATSH", [this](const std::string& argument) {
        return setHeader(argument, header) ? std::string("OK") : std::string("?");
    });
    // An empty argument clears the header, so sendFlowControl goes back to the derived ID.
    tryPrefix("ATFCSH", [this](const std::string& argument) {
        if (argument.empty()) {
            flowControlHeader.reset();
            return std::string("OK");
        }
        uint32_t value = 0;
        if (!setHeader(argument, value)) return std::string("?");
        flowControlHeader = value;
        return std::string("OK");
    });
    tryPrefix("ATFCSD", [this](const std::string& argument) {
        if (argument.empty()) {
            flowControlData = {0x30, 0x00, 0x00};
            return std::string("OK");
        }
        // An even number of hex digits, at most 16, gives up to 8 flow control bytes; an empty
        // argument restores 30 00 00.
        if (argument.size() % 2 == 1 || argument.size() > 16 || !allHexDigits(argument)) return std::string("?");
        flowControlData = hexToBytes(argument);
        return std::string("OK");
    });
    tryPrefix("ATFCSM", [this](const std::string& argument) {
        if (argument != "0" && argument != "1" && argument != "2") return std::string("?");
        flowControlMode = static_cast<uint8_t>(argument[0] - '0');
        return std::string("OK");
    });
    tryPrefix("STCFCPA", [this](const std::string& argument) { return commandSTCFCPA(argument); });
    tryPrefix("STCAF", [this](const std::string& argument) { return commandSTCAF(argument); });
    tryPrefix("ATCEA", [this](const std::string& argument) { return extAddressCommand(argument, txExtAddress); });
    tryPrefix("AT+CEA", [this](const std::string& argument) { return extAddressCommand(argument, txExtAddress); });
    tryPrefix("ATCER", [this](const std::string& argument) { return extAddressCommand(argument, rxExtAddress); });
    tryPrefix("AT+CER", [this](const std::string& argument) { return extAddressCommand(argument, rxExtAddress); });
    tryPrefix("ATSP", [this](const std::string& argument) {
        return setProtocol(argument) ? std::string("OK") : std::string("?");
    });
    tryPrefix("ATTP", [this](const std::string& argument) {
        return setProtocol(argument) ? std::string("OK") : std::string("?");
    });
    tryPrefix("ATST", [this](const std::string& argument) {
        const auto value = hexOfLength(argument, {2});
        if (!value) return std::string("?");
        // Maps 00 to FF onto 200 to 1000 ms: 32 gives 32 * 800 / 255 = 100, integer division, plus
        // 200 = 300 ms.
        responseTimeoutMs = *value * 800 / 255 + 200;
        return std::string("OK");
    });
    tryPrefix("STPX", [this](const std::string& argument) { return commandSTPX(argument); });
    tryPrefix("STPPMA", [this](const std::string& argument) { return commandSTPPMA(argument); });
    tryPrefix("STPPMD", [this](const std::string& argument) { return commandSTPPMD(argument); });
    tryPrefix("TPOPEN", [this](const std::string& argument) { return commandTPOPEN(argument); });
    return answer;
}

// An empty argument clears the address; two hex digits set it.
std::string Adapter::extAddressCommand(const std::string& argument, std::optional<uint8_t>& target) {
    if (argument.empty()) {
        target.reset();
        return "OK";
    }
    const auto value = hexOfLength(argument, {2});
    if (!value) return "?";
    target = static_cast<uint8_t>(*value);
    return "OK";
}

// Two fields give flow control ID and response ID; four add an extended address after each. Every
// call appends a pair, and sendFlowControl uses the first that matches.
std::string Adapter::commandSTCFCPA(const std::string& argument) {
    std::vector<std::string> fields = splitFields(argument);
    for (std::string& field : fields) field = withoutBlanks(field);
    FlowControlPair pair;
    if (fields.size() == 2) {
        const auto flowControlId = hexOfLength(fields[0], {3, 8});
        const auto responseId = hexOfLength(fields[1], {3, 8});
        if (!flowControlId || !responseId) return "?";
        pair.flowControlId = *flowControlId;
        pair.responseId = *responseId;
    } else if (fields.size() == 4) {
        const auto flowControlId = hexOfLength(fields[0], {3, 8});
        const auto flowControlExt = hexOfLength(fields[1], {2});
        const auto responseId = hexOfLength(fields[2], {3, 8});
        const auto responseExt = hexOfLength(fields[3], {2});
        if (!flowControlId || !flowControlExt || !responseId || !responseExt) return "?";
        pair.flowControlId = *flowControlId;
        pair.flowControlExtAddress = static_cast<uint8_t>(*flowControlExt);
        pair.responseId = *responseId;
        pair.responseExtAddress = static_cast<uint8_t>(*responseExt);
    } else {
        return "?";
    }
    flowControlPairs.push_back(pair);
    return "OK";
}

std::string Adapter::commandSTCAF(const std::string& argument) {
    const std::vector<std::string> fields = splitFields(argument);
    // STCAF0 clears both addresses; "1,xx" sends with xx and receives with testerAddress; "2,xx"
    // uses xx both ways.
    if (fields.size() == 1 && fields[0] == "0") {
        txExtAddress.reset();
        rxExtAddress.reset();
        return "OK";
    }
    if (fields.size() != 2) return "?";
    const auto address = hexOfLength(fields[1], {2});
    if (!address) return "?";
    if (fields[0] == "1") {
        txExtAddress = static_cast<uint8_t>(*address);
        rxExtAddress = testerAddress;
        return "OK";
    }
    if (fields[0] == "2") {
        txExtAddress = static_cast<uint8_t>(*address);
        rxExtAddress = static_cast<uint8_t>(*address);
        return "OK";
    }
    return "?";
}

// Fields are key:value: h header, d data, l length, r response limit, t timeout in ms, x extended
// address; for example "STPX h:7E0, d:0902, r:1".
std::string Adapter::commandSTPX(const std::string& argument) {
    std::string rest = argument;
    if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
    if (rest.empty()) return "?";

    std::optional<uint32_t> requestHeader;
    std::optional<std::vector<uint8_t>> data;
    std::optional<int> length;
    std::optional<uint32_t> responseLimit;
    std::optional<uint32_t> timeout;
    std::optional<uint8_t> extAddress;
    for (const std::string& rawField : splitFields(rest)) {
        const std::string field = withoutBlanks(rawField);
        // A field needs a key, a colon and at least one value character, so "d:" alone gives "?".
        if (field.size() < 3 || field[1] != ':') return "?";
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(field[0])));
        const std::string value = field.substr(2);
        switch (key) {
            case 'h': {
                uint32_t parsed = 0;
                if (!setHeader(value, parsed)) return "?";
                requestHeader = parsed;
                break;
            }
            case 'd':
                // d and l exclude each other; whichever comes second gives "?".
                if (length || !allHexDigits(value)) return "?";
                data = hexToBytes(value);
                break;
            case 'l': {
                const auto parsed = wholeDecimal(value);
                if (data || !parsed) return "?";
                length = *parsed;
                break;
            }
            case 'r': {
                const auto parsed = wholeDecimal(value);
                if (!parsed || *parsed < 0) return "?";
                responseLimit = static_cast<uint32_t>(*parsed);
                break;
            }
            case 't': {
                const auto parsed = wholeDecimal(value);
                if (!parsed || *parsed < 0) return "?";
                timeout = static_cast<uint32_t>(*parsed);
                break;
            }
            case 'x': {
                const auto parsed = hexOfLength(value, {2});
                if (!parsed) return "?";
                extAddress = static_cast<uint8_t>(*parsed);
                break;
            }
            default:
                return "?";
        }
    }
    // Without data, a given length answers "DATA" and anything else "?".
    if (!data) return length ? "DATA" : "?";

    // The request runs with its own header, address and segmentation; the
    // adapter's settings come back afterwards, also when the request fails.
    struct Restore {
        Adapter& adapter;
        uint32_t header;
        std::optional<uint8_t> txExtAddress;
        bool segmentedTransmit;
        ~Restore() {
            adapter.header = header;
            adapter.txExtAddress = txExtAddress;
            adapter.segmentedTransmit = segmentedTransmit;
        }
    } restore{*this, header, txExtAddress, segmentedTransmit};
    if (requestHeader) header = *requestHeader;
    if (extAddress) txExtAddress = extAddress;
    // Segmentation is forced on, so long data can go multi-frame when auto-format is on.
    segmentedTransmit = true;
    return handleBusCommand(BusRequest{*data, responseLimit, timeout});
}

// Three fields: decimal period of at least 1 ms, hex header and up to 7 hex data bytes; the answer
// is the new message's decimal ID.
std::string Adapter::commandSTPPMA(const std::string& argument) {
    const std::vector<std::string> fields = splitFields(argument);
    if (fields.size() != 3) return "?";
    const auto period = wholeDecimal(fields[0]);
    if (!period || *period < 1) return "?";
    bool ok = false;
    const uint32_t messageHeader = parseHexUInt(fields[1], ok);
    if (!ok) return "?";
    std::vector<uint8_t> data;
    try {
        // A hexToBytes exception is turned into "?".
        data = hexToBytes(fields[2]);
    } catch (const std::exception&) {
        return "?";
    }
    if (data.size() > 7) return "?";
    PeriodicMessage message;
    message.id = nextPeriodicId++;
    message.periodMs = static_cast<uint32_t>(*period);
    message.header = messageHeader;
    message.data = std::move(data);
    // Due now, so the next pollPeriodic sends it.
    message.nextDue = steadyNow();
    periodicMessages.push_back(message);
    return std::to_string(message.id);
}

// Every message with that ID is removed, and the answer is OK even when none matched.
std::string Adapter::commandSTPPMD(const std::string& argument) {
    int id = 0;
    try {
        id = std::stoi(argument);
    } catch (const std::exception&) {
        return "?";
    }
    std::erase_if(periodicMessages,
                  [id](const PeriodicMessage& message) { return static_cast<int64_t>(message.id) == static_cast<int64_t>(id); });
    return "OK";
}

}  // namespace karv::elm327

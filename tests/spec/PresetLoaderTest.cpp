/*
 * Tests for PresetLoader, which turns vehicle documents into a LoadedRuntime of UDS, KWP and OBD2
 * ECUs. The documents come either from files on disk or from inline text plus a list of named
 * bundle files. Most tests load a document and then inspect the participants it produced, in
 * order, along with their sessions, protocol groups and K-Line link. Refusals are checked through
 * errorOf against the exact message thrown. AttachedVehicle puts a loaded runtime on a VirtualBus
 * next to a RecordingParticipant tester. It steps its own TestClock through every due time, so
 * each request returns all the frames sent back.
 */
#include "spec/PresetLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "model/obd2/OBD2ECU.h"
#include "model/uds/UDSECU.h"
#include "support/RecordingParticipant.h"
#include "support/TestClock.h"
#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::errorOf;

// KARV_SOURCE_DIR must be defined at build time; the fixtures are read from the source tree rather
// than from a copied location.
const fs::path kFixtures = fs::path(KARV_SOURCE_DIR) / "tests" / "spec" / "fixtures";

// Tries each concrete ECU type in turn and prefixes the protocol. Any other participant gives "?",
// so an unexpected type shows up as a mismatch in a name comparison rather than as a crash.
std::string nameOf(const Participant* participant) {
    if (auto* uds = dynamic_cast<const UDSECU*>(participant)) return "uds:" + uds->name;
    if (auto* kwp = dynamic_cast<const KWPECU*>(participant)) return "kwp:" + kwp->name;
    if (auto* obd2 = dynamic_cast<const OBD2ECU*>(participant)) return "obd2:" + obd2->name;
    return "?";
}

// Keeps the order of runtime.participants, so comparing these vectors also checks the order in
// which the loader built the entries.
std::vector<std::string> namesOf(const LoadedRuntime& runtime) {
    std::vector<std::string> names;
    for (const auto& participant : runtime.participants) names.push_back(nameOf(participant.get()));
    return names;
}

// A vehicle loaded onto a bus with a tester; detaches everything on the way out.
class AttachedVehicle {
public:
    // The tester is attached before the loaded participants. The runtime is moved in and owns them
    // for as long as the wrapper lives.
    explicit AttachedVehicle(LoadedRuntime loaded) : runtime(std::move(loaded)) {
        bus.attach(tester);
        for (const auto& participant : runtime.participants) bus.attach(*participant);
    }
    // The destructor body runs before any member is destroyed, so every participant and the tester
    // leave the bus while all of them still exist.
    ~AttachedVehicle() {
        for (const auto& participant : runtime.participants) bus.detach(*participant);
        bus.detach(tester);
    }

    // Sends one single-frame request and gives the data of every frame sent back.
    std::vector<CANFrame> request(uint32_t id, Bytes payload) {
        // Clearing first makes the result hold only frames caused by this request, not those left
        // over from an earlier one.
        tester.received.clear();
        // Prepends a single-frame length byte. For example, {0x22, 0xF1, 0x90} becomes {0x03,
        // 0x22, 0xF1, 0x90} and is then padded to eight bytes. The payload therefore has to fit in
        // seven bytes.
        payload.insert(payload.begin(), static_cast<uint8_t>(payload.size()));
        payload.resize(8, 0);
        bus.receiveFrom(tester, CANFrame::classic(id, payload));
        // Jumps the clock to each scheduled time and services the bus, so delayed answers are also
        // delivered. The loop stops when nothing is due, and the 100-step cap bounds a bus that
        // keeps rescheduling.
        for (int step = 0; step < 100 && bus.nextDueTime(); ++step) {
            clock.set(*bus.nextDueTime());
            bus.serviceDue(clock.seconds());
        }
        return tester.received;
    }

    TestClock clock;
    VirtualBus bus;
    RecordingParticipant tester{"tester"};
    LoadedRuntime runtime;
};

// Returns the whole eight-byte frame data, including the length byte and the padding.
Bytes bytesOf(const CANFrame& frame) { return frame.payload(); }

// The fixture lists three ECUs, and each one is built from its own file in the order listed. Their
// names all differ, so no protocol group forms. The OBD2 ECU serves the K-Line endpoint, and one
// KWP ECU is bound to it.
TEST(PresetLoader, VehicleFileBuildsEveryKindFromItsFiles) {
    TestClock clock;
    const LoadedRuntime runtime = PresetLoader::loadVehicle(kFixtures / "vehicle.json", clock);
    EXPECT_EQ(namesOf(runtime), (std::vector<std::string>{"uds:Gateway", "obd2:Engine", "kwp:Gearbox"}));

    ASSERT_EQ(runtime.udsEcus().size(), 1u);
    const UDSSession& uds = runtime.udsEcus()[0]->session;
    EXPECT_EQ(uds.request, 0x710u);
    EXPECT_EQ(uds.reply, 0x77Au);
    EXPECT_EQ(uds.identifiers.at(0xF190).bytes, (Bytes{'W', 'V', 'W'}));
    EXPECT_EQ(uds.routines.size(), 1u);
    EXPECT_EQ(uds.securityLevels.size(), 1u);
    EXPECT_EQ(uds.customServices.size(), 1u);
    EXPECT_EQ(uds.memoryLayout.size(), 1u);
    EXPECT_EQ(uds.dtcs.size(), 1u);
    EXPECT_EQ(runtime.udsEcus()[0]->clock, &clock);

    ASSERT_EQ(runtime.kwpEcus().size(), 1u);
    const KWPSession& kwp = runtime.kwpEcus()[0]->session;
    EXPECT_EQ(kwp.localIdentifiers.at(1).bytes, (Bytes{1, 2}));
    ASSERT_TRUE(kwp.tp20.has_value());
    EXPECT_EQ(kwp.tp20->testerId, 0x300u);
    EXPECT_EQ(kwp.tp20->rxIdP, 0x740u);

    ASSERT_EQ(runtime.obd2Ecus().size(), 1u);
    const OBD2Session& obd2 = runtime.obd2Ecus()[0]->session;
    EXPECT_EQ(obd2.auxiliaryIds, std::vector<uint32_t>{0x7DF});
    EXPECT_TRUE(obd2.multiframeSuppressedIds.empty());
    EXPECT_EQ(obd2.storedDtcs.size(), 1u);
    EXPECT_EQ(&runtime.obd2Ecus()[0]->clock, &clock);

    // Every kind is expected to be a DiagnosticResponder. A null protocolGroup on each one means
    // no two entries share a name.
    for (const auto& participant : runtime.participants) {
        EXPECT_EQ(dynamic_cast<DiagnosticResponder*>(participant.get())->protocolGroup, nullptr);
    }

    ASSERT_NE(runtime.kline, nullptr);
    const KLineEndpoint& kline = *runtime.kline;
    EXPECT_EQ(kline.config.bus, "kline0");
    EXPECT_EQ(kline.config.ecu, "Engine");
    EXPECT_EQ(kline.config.ecuAddress, 0x10);
    EXPECT_EQ(kline.config.extraEcuAddresses, Bytes{0x11});
    // The K-Line endpoint points at the runtime's own ECU objects, not at copies, so pointer
    // equality holds.
    EXPECT_EQ(kline.obd2Ecu, runtime.obd2Ecus()[0]);
    EXPECT_FALSE(kline.kwp.has_value());
    ASSERT_EQ(kline.bindings.size(), 1u);
    EXPECT_EQ(kline.bindings[0].config.ecu, "Gearbox");
    EXPECT_EQ(kline.bindings[0].kwpEcu, runtime.kwpEcus()[0]);
    EXPECT_TRUE(kline.bindings[0].liveKwp.has_value());
    // binds is true only for the bound KWP ECU. The UDS gateway is refused even though it sits in
    // the same runtime.
    EXPECT_TRUE(kline.binds(runtime.kwpEcus()[0]));
    EXPECT_FALSE(kline.binds(runtime.udsEcus()[0]));
}

TEST(PresetLoader, LoadedVehicleAnswersEachKindOnTheBus) {
    TestClock loadClock;
    // The ECUs keep loadClock while the wrapper advances its own clock, so these answers must not
    // depend on the time the ECUs read.
    AttachedVehicle vehicle(PresetLoader::loadVehicle(kFixtures / "vehicle.json", loadClock));

    // A UDS read of identifier F190 is answered on 0x77A with 0x62 F1 90 and the three bytes from
    // the fixture. The length byte is 6: one service byte, two identifier bytes and three data
    // bytes.
    const auto uds = vehicle.request(0x710, {0x22, 0xF1, 0x90});
    ASSERT_EQ(uds.size(), 1u);
    EXPECT_EQ(uds[0].id, 0x77Au);
    EXPECT_EQ(bytesOf(uds[0]), (Bytes{0x06, 0x62, 0xF1, 0x90, 'W', 'V', 'W', 0x00}));

    // A routine-control start for FF00 gets 71 01 FF 00 01. The length byte 0x05 counts those five
    // bytes.
    const auto custom = vehicle.request(0x710, {0x31, 0x01, 0xFF, 0x00});
    ASSERT_EQ(custom.size(), 1u);
    EXPECT_EQ(bytesOf(custom[0]), (Bytes{0x05, 0x71, 0x01, 0xFF, 0x00, 0x01, 0x00, 0x00}));

    // A functional request on 0x7DF is answered by the engine on 0x7E8. Under the usual scaling
    // for PID 0C, the value bytes 0B B8 give (0x0B*256+0xB8)/4 = 3000/4 = 750 rpm.
    const auto obd2 = vehicle.request(0x7DF, {0x01, 0x0C});
    ASSERT_EQ(obd2.size(), 1u);
    EXPECT_EQ(obd2[0].id, 0x7E8u);
    EXPECT_EQ(bytesOf(obd2[0]), (Bytes{0x04, 0x41, 0x0C, 0x0B, 0xB8, 0x00, 0x00, 0x00}));

    // KWP local identifier 1 answers 61 01 followed by its fixture bytes {1, 2}. The identifiers
    // 0x200 and 0x208 come from the fixture.
    const auto kwp = vehicle.request(0x200, {0x21, 0x01});
    ASSERT_EQ(kwp.size(), 1u);
    EXPECT_EQ(kwp[0].id, 0x208u);
    EXPECT_EQ(bytesOf(kwp[0]), (Bytes{0x04, 0x61, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00}));
}

// The same single-ECU document is named "engine" when read from engine.json and "InlineECU" when
// given as text. The name therefore follows the file, not the document's content.
TEST(PresetLoader, SingleEcuFileAndBundleText) {
    TestClock clock;
    const LoadedRuntime fromFile = PresetLoader::loadVehicle(kFixtures / "engine.json", clock);
    EXPECT_EQ(namesOf(fromFile), std::vector<std::string>{"uds:engine"});
    EXPECT_EQ(fromFile.udsEcus()[0]->session.request, 0x7E0u);
    EXPECT_EQ(fromFile.kline, nullptr);

    std::ifstream input(kFixtures / "engine.json");
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const LoadedRuntime fromText = PresetLoader::loadVehicleBundle(text, {}, clock);
    EXPECT_EQ(namesOf(fromText), std::vector<std::string>{"uds:InlineECU"});

    const LoadedRuntime named = PresetLoader::loadVehicleBundle(
        R"({"protocol": "kwp", "name": "ABS", "kline": {"bus": "k", "ecu": "ABS"},
            "emulation": {"minimumConsecutiveFrameSpacingUs": 5}})", {}, clock);
    EXPECT_EQ(namesOf(named), std::vector<std::string>{"kwp:ABS"});
    EXPECT_EQ(named.kline, nullptr);  // a single-ECU document never gets a K-Line link

    // Recognised by its "kind", built by the protocol the entry keeps.
    const LoadedRuntime mixed = PresetLoader::loadVehicleBundle(R"({"kind": "uds", "protocol": "kwp"})", {}, clock);
    EXPECT_EQ(namesOf(mixed), std::vector<std::string>{"kwp:InlineECU"});

    // A single-ECU document with "path" reads that file as the ECU's document.
    AttachedVehicle pathed(PresetLoader::loadVehicleBundle(
        R"({"kind": "uds", "name": "GW", "path": "gw.json"})",
        {{"gw.json", R"({"kind": "uds", "uds": {"arbitration": {"request": "710", "reply": "77A"}}})"}}, clock));
    // The request identifier 0x710 can only have come from the text given for gw.json, which shows
    // that the path was followed.
    EXPECT_EQ(pathed.runtime.udsEcus()[0]->session.request, 0x710u);
}

// Builds a throwaway tree under the build directory. A relative entry path resolves against the
// vehicle file's directory, an absolute path is used as given, and two entries may share one ECU
// file.
TEST(PresetLoader, EntryPathsResolveAgainstTheVehicleDirectory) {
    const fs::path root = fs::path(KARV_BINARY_DIR) / "tests" / "spec" / "entry-paths";
    // Removes leftovers from an earlier run, so the writes below start from an empty tree.
    fs::remove_all(root);
    fs::create_directories(root / "car" / "ecus");
    const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    const std::string ecu = R"({"kind": "uds", "uds": {"arbitration": {"request": 1, "reply": 2}}})";
    write(root / "car" / "ecus" / "a.json", ecu);
    write(root / "b.json", ecu);
    write(root / "car" / "vehicle.json",
          R"({"ecus": [{"name": "A", "path": "ecus/a.json"}, {"name": "B", "path": ")" + (root / "b.json").string() +
              R"("}, {"name": "A2", "path": "ecus/a.json"}]})");
    TestClock clock;
    EXPECT_EQ(namesOf(PresetLoader::loadVehicle(root / "car" / "vehicle.json", clock)),
              (std::vector<std::string>{"uds:A", "uds:B", "uds:A2"}));

    // Without a directory part, entry paths stay relative to the working directory.
    const fs::path previous = fs::current_path();
    // The working directory is restored straight after the call. errorOf returns instead of
    // throwing, so the restore always runs.
    fs::current_path(root / "car");
    const std::string message = errorOf([&] { PresetLoader::loadVehicle("vehicle.json", clock); });
    fs::current_path(previous);
    // "<no error>" is what errorOf gives when the call throws nothing.
    EXPECT_EQ(message, "<no error>");

    EXPECT_EQ(errorOf([&] { PresetLoader::loadVehicle(root / "missing.json", clock); }),
              "failed to open JSON file: " + (root / "missing.json").string());
    // The missing file is reported by its resolved path under the vehicle's directory, not as the
    // text written in the entry.
    write(root / "car" / "broken.json", R"({"ecus": [{"path": "ecus/none.json"}]})");
    EXPECT_EQ(errorOf([&] { PresetLoader::loadVehicle(root / "car" / "broken.json", clock); }),
              "failed to open JSON file: " + (root / "car" / "ecus" / "none.json").string());
    // A directory opens as a stream on this platform but is no JSON file.
    EXPECT_EQ(errorOf([&] { PresetLoader::loadVehicle(root / "car", clock); }),
              "failed to open JSON file: " + (root / "car").string());
    // An entry path naming a directory is refused with the same open-failure message as a missing
    // file.
    write(root / "car" / "folder.json", R"({"ecus": [{"path": "ecus"}]})");
    EXPECT_EQ(errorOf([&] { PresetLoader::loadVehicle(root / "car" / "folder.json", clock); }),
              "failed to open JSON file: " + (root / "car" / "ecus").string());
    // Comments are not accepted JSON. Only the message prefix is compared, because the remainder
    // carries a position.
    write(root / "car" / "comment.json", "{\"ecus\": []} // note");
    EXPECT_EQ(errorOf([&] { PresetLoader::loadVehicle(root / "car" / "comment.json", clock); }).rfind(
                  "[json.exception.parse_error.101]", 0),
              0u);
    fs::remove_all(root);
}

// One refusal case: the inline vehicle text, the bundle files offered with it, and the exact
// message expected.
struct Refusal {
    const char* vehicle;
    std::vector<BundleFile> files;
    std::string message;
};

// Each case is loaded with one shared clock and compared by exact message. The vehicle text is
// streamed on failure to show which case broke.
void expectRefusals(const std::vector<Refusal>& refusals) {
    TestClock clock;
    for (const auto& refusal : refusals) {
        EXPECT_EQ(errorOf([&] { PresetLoader::loadVehicleBundle(refusal.vehicle, refusal.files, clock); }),
                  refusal.message)
            << refusal.vehicle;
    }
}

// Messages starting with "[json.exception" come straight from the JSON library; the others come
// from the loader's own checks.
TEST(PresetLoader, InvalidVehicleDocuments) {
    // A minimal valid OBD2 body with one frame, so that only the emulation value in the case that
    // uses it can fail.
    const std::string obd2 = R"("protocol": "obd2", "obd2": {"frames": [{}]})";
    // In order: an object without "ecus" is refused even when it has "kind". 4294967296 is 2^32,
    // one past uint32. The string "100" counts as hex 0x100 = 256, which is above 0xFF.
    // "0x10000000" is 268435456 bytes, above the 67108864 cap. A delay of 3600000 ms is six times
    // the 600000 cap. The .c_str() pointers of the temporary strings stay valid until the end of
    // this full expression, so the loads see them intact.
    expectRefusals({
        {R"({"name": "no ecus"})", {}, "[json.exception.out_of_range.403] key 'ecus' not found"},
        {R"({"kind": "can"})", {}, "[json.exception.out_of_range.403] key 'ecus' not found"},
        {R"([1, 2])", {}, "[json.exception.type_error.306] cannot use value() with array"},
        {R"({"ecus": [], "vin": 5})", {}, "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"ecus": [], "bus": {"transportProfile": 5}})", {},
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"ecus": [5]})", {}, "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"ecus": [{"name": 5}]})", {}, "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"ecus": [{"name": "x"}]})", {}, "unsupported inline ECU protocol: "},
        {R"({"ecus": [{"protocol": "can"}]})", {}, "unsupported inline ECU protocol: can"},
        {R"({"ecus": [{"kind": "can"}]})", {}, "unsupported inline ECU protocol: "},
        {R"({"ecus": [{"path": 5}]})", {}, "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"ecus": [{"path": "a.json"}]})", {{"a.json", R"({"protocol": "uds"})"}}, "unsupported ECU spec kind: "},
        {R"({"ecus": [{"path": "a.json"}]})", {{"a.json", R"({"kind": "can"})"}}, "unsupported ECU spec kind: can"},
        {R"({"ecus": [{"path": "a.json"}]})", {{"a.json", R"({"kind": "uds", "uds": {}})"}},
         "[json.exception.out_of_range.403] key 'arbitrationInfo' not found"},
        {R"({"ecus": [{"protocol": "uds", "emulation": []}]})", {}, "ECU emulation must be an object"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingUs": 1.5}}]})", {},
         "minimumConsecutiveFrameSpacingUs must be a non-negative integer"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingUs": 100.0}}]})", {},
         "minimumConsecutiveFrameSpacingUs must be a non-negative integer"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingUs": "0x10"}}]})", {},
         "minimumConsecutiveFrameSpacingUs must be a non-negative integer"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingUs": -1}}]})", {},
         "minimumConsecutiveFrameSpacingUs must be a non-negative integer"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingUs": 4294967296}}]})", {},
         "minimumConsecutiveFrameSpacingUs exceeds uint32 range"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingServiceIds": "22"}}]})", {},
         "minimumConsecutiveFrameSpacingServiceIds must be an array"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingServiceIds": [256]}}]})", {},
         "minimumConsecutiveFrameSpacingServiceIds contains a value above 0xFF"},
        {R"({"ecus": [{"protocol": "uds", "emulation": {"minimumConsecutiveFrameSpacingServiceIds": ["100"]}}]})", {},
         "minimumConsecutiveFrameSpacingServiceIds contains a value above 0xFF"},
        {(R"({"ecus": [{)" + obd2 + R"(, "emulation": 1}]})").c_str(), {}, "ECU emulation must be an object"},
        {R"({"ecus": [{"protocol": "uds", "uds": 5}]})", {},
         "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {R"({"ecus": [{"protocol": "obd2"}]})", {}, "OBD2 ECU needs at least one frame"},
        {R"({"ecus": [{"protocol": "uds", "arbitration": {"request": "7G0"}}]})", {}, "invalid integer: 7G0"},
        {R"({"ecus": [{"protocol": "uds", "uds": {"memoryLayout": [{"address": 0, "size": "0x10000000", "mtu": 1}]}}]})",
         {}, "memory block size must not exceed 67108864 bytes (64 MiB)"},
        {R"({"ecus": [{"protocol": "kwp", "kwp": {"customServices": [{"request": "10", "delay": 3600000}]}}]})", {},
         "custom service delay must not exceed 600000 ms"},
        {R"({"ecus": [{"path": "k.json"}]})",
         {{"k.json", R"({"kind": "kwp", "kwp": {"arbitration": {"request": 1, "reply": 2}},
                         "transport": {"tp20": {"fixedCanId": 1, "targetAddress": 2}}})"}},
         "[json.exception.out_of_range.403] key 'rxIdP' not found"},
        {(std::string(300, '[') + std::string(300, ']')).c_str(), {}, "JSON document nesting exceeds 256 levels"},
    });
}

// A reply identifier above 0x1FFFFFFF cannot be sent in any CAN frame.
TEST(PresetLoader, RefusesAnswerIdentifiersNoCANFrameCanCarry) {
    // Such an ECU would load and then lose every answer.
    const std::string tp20 = R"({"kind": "kwp", "kwp": {"arbitration": {"request": 1, "reply": 2}},
        "transport": {"tp20": {"fixedCanId": "20000000", "targetAddress": 2, "rxIdP": "740"}}})";
    // -1 is stored as 0xFFFFFFFF. "0x-E8" ends up as 0x100000000 - 0xE8 = 0xFFFFFF18. The TP2.0
    // set-up identifier is checked only when the bus profile is sae_tp20.
    expectRefusals({
        {R"({"ecus": [{"protocol": "uds", "name": "Gateway", "arbitration": {"reply": "20000000"}}]})", {},
         "ECU 'Gateway' reply identifier 0x20000000 exceeds the 29-bit range"},
        {R"({"ecus": [{"protocol": "kwp", "arbitration": {"reply": -1}}]})", {},
         "ECU 'ECU' reply identifier 0xFFFFFFFF exceeds the 29-bit range"},
        {R"({"ecus": [{"protocol": "obd2", "name": "Engine", "obd2": {"frames": [{}],
                        "arbitrationInfo": {"request": "7E0", "reply": "0x-E8"}}}]})", {},
         "ECU 'Engine' reply identifier 0xFFFFFF18 exceeds the 29-bit range"},
        {R"({"bus": {"transportProfile": "sae_tp20"}, "ecus": [{"name": "Gearbox", "path": "k.json"}]})",
         {{"k.json", tp20}}, "ECU 'Gearbox' TP2.0 set-up answer identifier 0x20000000 exceeds the 29-bit range"},
    });
    // The largest 29-bit identifier is fine, and so is an ISO-TP reply that TP2.0 never uses.
    TestClock clock;
    // 0x1FFFFFFF is the largest 29-bit value and must load unchanged.
    EXPECT_EQ(PresetLoader::loadVehicleBundle(
                  R"({"ecus": [{"protocol": "uds", "arbitration": {"reply": "1FFFFFFF"}}]})", {}, clock)
                  .udsEcus()
                  .at(0)
                  ->session.reply,
              0x1FFFFFFFu);
    // The ISO-TP reply -1 is not checked for this ECU, because under sae_tp20 its answers use the
    // TP2.0 identifiers.
    const std::string unusedReply = R"({"kind": "kwp", "kwp": {"arbitration": {"request": 1, "reply": -1}},
        "transport": {"tp20": {"fixedCanId": "201", "targetAddress": 2, "rxIdP": "740"}}})";
    EXPECT_EQ(PresetLoader::loadVehicleBundle(R"({"bus": {"transportProfile": "sae_tp20"}, "ecus": [{"path": "k.json"}]})",
                                              {{"k.json", unusedReply}}, clock)
                  .kwpEcus()
                  .size(),
              1u);
}

TEST(PresetLoader, RefusesSetArbitrationRepliesNoCANFrameCanCarry) {
    // Such an action would silence the ECU once it ran.
    const auto move = [](const char* reply) {
        // Builds an "actions" member with one setArbitration that moves the reply to the given
        // identifier.
        return std::string(R"("actions": [{"kind": "setArbitration", "what": {"reply": ")") + reply + R"("}}])";
    };
    const std::string tooLarge = move("20000000");
    const std::string udsService = R"({"ecus": [{"protocol": "uds", "name": "Gateway", "uds": {"customServices": [
        {"request": "3101", "response": "7101", )" + tooLarge + "}]}}]}";
    const std::string udsRoutine = R"({"ecus": [{"protocol": "uds", "name": "Gateway", "uds": {"routines": [
        {"id": "0203", "responses": [{"startResponse": "71010203"}], )" + tooLarge + "}]}}]}";
    const std::string udsLevel = R"({"ecus": [{"protocol": "uds", "name": "Gateway", "uds": {"securityLevels": [
        {"level": 1, "seedKeyPairs": [{"seed": "11", "key": "22"}], )" + tooLarge + "}]}}]}";
    const std::string kwpService = R"({"ecus": [{"protocol": "kwp", "name": "Gearbox", "kwp": {"customServices": [
        {"request": "31", "response": "71", )" + move("3FFFFFFF") + "}]}}]}";
    const std::string kwpLevel = R"({"ecus": [{"protocol": "kwp", "name": "Gearbox", "kwp": {"securityLevels": [
        {"level": 1, "seedKeyPairs": [{"seed": "11", "key": "22"}], )" + tooLarge + "}]}}]}";
    // The reply of a setArbitration is checked wherever an action can run: UDS custom services,
    // routines and security levels, and KWP custom services and security levels.
    expectRefusals({
        {udsService.c_str(), {}, "ECU 'Gateway' setArbitration reply identifier 0x20000000 exceeds the 29-bit range"},
        {udsRoutine.c_str(), {}, "ECU 'Gateway' setArbitration reply identifier 0x20000000 exceeds the 29-bit range"},
        {udsLevel.c_str(), {}, "ECU 'Gateway' setArbitration reply identifier 0x20000000 exceeds the 29-bit range"},
        {kwpService.c_str(), {}, "ECU 'Gearbox' setArbitration reply identifier 0x3FFFFFFF exceeds the 29-bit range"},
        {kwpLevel.c_str(), {}, "ECU 'Gearbox' setArbitration reply identifier 0x20000000 exceeds the 29-bit range"},
    });

    // Left alone: start-up actions (never applied), request and auxiliary
    // identifiers, and the reply of an ECU reached over TP2.0.
    TestClock clock;
    // A start-up action, and a request or auxiliary identifier moved by an action, all load even
    // above 29 bits.
    const std::string unchecked = R"({"ecus": [{"protocol": "uds", "uds": {"startupActions": [
        {"kind": "setArbitration", "what": {"reply": "20000000"}}], "customServices": [
        {"request": "3101", "response": "7101", "actions": [{"kind": "setArbitration",
         "what": {"request": "20000000", "auxiliary": ["20000001"]}}]}]}}]})";
    EXPECT_EQ(PresetLoader::loadVehicleBundle(unchecked, {}, clock).udsEcus().size(), 1u);
    const std::string tp20 = R"({"kind": "kwp", "kwp": {"arbitration": {"request": 1, "reply": 2},
        "customServices": [{"request": "31", "response": "71", )" + tooLarge + R"(}]},
        "transport": {"tp20": {"fixedCanId": "201", "targetAddress": 2, "rxIdP": "740"}}})";
    // The same oversized action reply loads for an ECU reached over TP2.0, because that ECU does
    // not answer on its ISO-TP reply.
    EXPECT_EQ(PresetLoader::loadVehicleBundle(R"({"bus": {"transportProfile": "sae_tp20"}, "ecus": [{"path": "k.json"}]})",
                                              {{"k.json", tp20}}, clock)
                  .kwpEcus()
                  .size(),
              1u);

    // The largest 29-bit identifier loads, and the ECU answers on it once the action ran.
    AttachedVehicle vehicle(PresetLoader::loadVehicleBundle(
        R"({"ecus": [{"protocol": "uds", "arbitration": {"request": "7E0", "reply": "7E8"}, "uds": {"customServices": [
            {"request": "3101", "response": "7101", )" + move("1FFFFFFF") + R"(},
            {"request": "3E00", "response": "7E00"}]}}]})",
        {}, clock));
    // Before the action runs, the ECU answers on its configured reply 0x7E8.
    std::vector<CANFrame> answers = vehicle.request(0x7E0, {0x3E, 0x00});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, 0x7E8u);
    answers = vehicle.request(0x7E0, {0x31, 0x01});  // the action moves the reply before the answer leaves
    ASSERT_EQ(answers.size(), 1u);
    // The answer to the request that runs the action already leaves on the new identifier.
    EXPECT_EQ(answers[0].id, 0x1FFFFFFFu);
    answers = vehicle.request(0x7E0, {0x3E, 0x00});
    ASSERT_EQ(answers.size(), 1u);
    // The move persists for later requests. The identifier is beyond 11 bits, so the frame goes
    // out marked extended.
    EXPECT_EQ(answers[0].id, 0x1FFFFFFFu);
    EXPECT_TRUE(answers[0].extended);
    // The answer to the tester-present request is 7E 00, with length byte 2, followed by padding.
    EXPECT_EQ(bytesOf(answers[0]), (Bytes{0x02, 0x7E, 0x00, 0, 0, 0, 0, 0}));
}

// An unnamed entry becomes "ECU", and a "role" serves as the name. With "kind" kwp and "protocol"
// uds, the entry builds a KWP ECU. 4294967295, the largest uint32, is accepted as a spacing, and
// service ids may be written as hex strings or numbers.
TEST(PresetLoader, EntriesNamesProfilesAndEmulation) {
    TestClock clock;
    const LoadedRuntime runtime = PresetLoader::loadVehicleBundle(R"({
        "vin": "VIN0", "bus": {"transportProfile": "isotp_fd"},
        "ecus": [
            {"protocol": "uds"},
            {"role": "Gateway", "kind": "uds"},
            {"protocol": "uds", "kind": "kwp", "name": "Mixed",
             "emulation": {"minimumConsecutiveFrameSpacingUs": 4294967295, "minimumConsecutiveFrameSpacingServiceIds": ["0x10", 255, "ff"]}},
            {"name": "Engine", "protocol": "obd2", "obd2": {"frames": [{}], "arbitrationInfo": {"request": 1, "reply": 2, "auxiliary": [2015]}}},
            {"name": "Engine2", "protocol": "obd2", "obd2": {"frames": [{}], "vin": "OWN"}, "arbitration": {"auxiliary": [2015]}}
        ]})", {}, clock);
    EXPECT_EQ(namesOf(runtime), (std::vector<std::string>{"uds:ECU", "uds:Gateway", "kwp:Mixed", "obd2:Engine",
                                                           "obd2:Engine2"}));
    // The bus-wide transport profile reaches each kind of ECU built from the entries.
    EXPECT_EQ(runtime.udsEcus()[0]->session.transportProfile, TransportProfile::isotpFd);
    EXPECT_EQ(runtime.kwpEcus()[0]->session.transportProfile, TransportProfile::isotpFd);
    EXPECT_EQ(runtime.obd2Ecus()[1]->session.transportProfile, TransportProfile::isotpFd);
    // The vehicle's VIN fills in for an OBD2 ECU without its own, while "OWN" takes precedence for
    // the other.
    EXPECT_EQ(runtime.obd2Ecus()[0]->session.vin, "VIN0");
    EXPECT_EQ(runtime.obd2Ecus()[1]->session.vin, "OWN");
    // 2015 is 0x7DF. Given in the entry's "arbitration", it ends up in multiframeSuppressedIds;
    // given in the OBD2 "arbitrationInfo", it does not.
    EXPECT_TRUE(runtime.obd2Ecus()[0]->session.multiframeSuppressedIds.empty());
    EXPECT_EQ(runtime.obd2Ecus()[1]->session.multiframeSuppressedIds, std::vector<uint32_t>{0x7DF});

    // Loads a one-UDS vehicle with the given "bus" value and returns the profile that ECU
    // received.
    const auto profileOf = [&](const char* bus) {
        return PresetLoader::loadVehicleBundle(std::string(R"({"ecus": [{"protocol": "uds"}], "bus": )") + bus + "}", {},
                                               clock)
            .udsEcus()[0]
            ->session.transportProfile;
    };
    // "can" and a bus value that is not an object both fall back to plain ISO-TP.
    EXPECT_EQ(profileOf(R"({"transportProfile": "can"})"), TransportProfile::isotp);
    EXPECT_EQ(profileOf(R"({"transportProfile": "sae_tp20"})"), TransportProfile::saeTp20);
    EXPECT_EQ(profileOf(R"("x")"), TransportProfile::isotp);

    // A null "ecus" yields an empty vehicle instead of a refusal.
    EXPECT_TRUE(PresetLoader::loadVehicleBundle(R"({"ecus": null})", {}, clock).participants.empty());
    // With "ecus" as an object, the entries come out in key order, so "a" is built before "b"
    // despite the document order.
    const LoadedRuntime keyed =
        PresetLoader::loadVehicleBundle(R"({"ecus": {"b": {"protocol": "uds", "name": "B"}, "a": {"protocol": "kwp", "name": "A"}}})",
                                        {}, clock);
    EXPECT_EQ(namesOf(keyed), (std::vector<std::string>{"kwp:A", "uds:B"}));
    const LoadedRuntime empty = PresetLoader::loadVehicleBundle(R"({"ecus": []})", {}, clock);
    EXPECT_TRUE(empty.obd2Ecus().empty() && empty.kwpEcus().empty() && empty.udsEcus().empty());
    EXPECT_EQ(empty.kline, nullptr);
}

// Two entries named "Engine" share one protocol group, holding the KWP and the second UDS ECU in
// document order. "Solo" has no partner and gets no group.
TEST(PresetLoader, EcusSharingANameFormOneProtocolGroup) {
    TestClock clock;
    const LoadedRuntime runtime = PresetLoader::loadVehicleBundle(R"({"ecus": [
        {"name": "Engine", "protocol": "kwp"},
        {"name": "Solo", "protocol": "uds", "arbitration": {"request": "710", "reply": "77A"}},
        {"name": "Engine", "protocol": "uds"}]})", {}, clock);
    KWPECU* kwp = runtime.kwpEcus().at(0);
    const std::vector<UDSECU*> uds = runtime.udsEcus();
    ASSERT_EQ(uds.size(), 2u);
    ASSERT_NE(kwp->protocolGroup, nullptr);
    EXPECT_EQ(kwp->protocolGroup, uds[1]->protocolGroup);
    EXPECT_EQ(*kwp->protocolGroup,
              (DiagnosticResponder::ProtocolGroup{kwp, uds[1]}));
    EXPECT_EQ(uds[0]->protocolGroup, nullptr);
}

// Bundle names are trimmed and have backslashes turned into slashes before lookup. Entries A and B
// both find " ecus/a.json ", and an unused file is accepted.
TEST(PresetLoader, BundleFilesAreIndexedByNormalisedName) {
    TestClock clock;
    const std::string ecu = R"({"kind": "uds", "uds": {"arbitration": {"request": 1, "reply": 2}}})";
    const LoadedRuntime runtime = PresetLoader::loadVehicleBundle(
        R"({"ecus": [{"name": "A", "path": "ecus\\a.json"}, {"name": "B", "path": " ecus/a.json"}, {"name": "C", "protocol": "uds"}]})",
        {{" ecus/a.json ", ecu}, {"unused.json", "{}"}}, clock);
    EXPECT_EQ(namesOf(runtime), (std::vector<std::string>{"uds:A", "uds:B", "uds:C"}));

    // Names that are equal after normalising are refused as duplicates, and the second file's
    // unparsable text is never reported. Every bundle file is parsed even if no entry uses it, so
    // a broken unused b.json still fails. ".." and a leading "/" are refused, and "ecus//a.json"
    // is not collapsed into a match.
    expectRefusals({
        {R"({"ecus": []})", {{"ecus/a.json", ecu}, {"ecus\\a.json", "not even JSON"}},
         "duplicate bundle ECU file: ecus/a.json"},
        {R"({"ecus": []})", {{"ecus/a.json", ecu}, {"b.json", "{"}},
         "failed to parse bundle ECU file 'b.json': [json.exception.parse_error.101] parse error at line 1, column 2: "
         "syntax error while parsing object key - unexpected end of input; expected string literal"},
        {R"({"ecus": []})", {{"../a.json", ecu}}, "bundle file name must not traverse directories"},
        {R"({"ecus": []})", {{"  ", ecu}}, "bundle file name is required"},
        {R"({"ecus": [{"path": "ecus/b.json"}]})", {{"ecus/a.json", ecu}},
         "inline vehicle JSON cannot resolve ECU path: ecus/b.json"},
        {R"({"ecus": [{"path": "ecus//a.json"}]})", {{"ecus/a.json", ecu}},
         "inline vehicle JSON cannot resolve ECU path: ecus//a.json"},
        {R"({"ecus": [{"path": "/x.json"}]})", {}, "bundle file name must be relative"},
        {R"({"ecus": [{"path": "ecus/../a.json"}]})", {{"ecus/a.json", ecu}},
         "bundle file name must not traverse directories"},
        {R"({"ecus": [], })", {}, "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error "
                                  "while parsing object key - unexpected '}'; expected string literal"},
    });
}

// The third entry throws after two ECUs were built. The exception leaves the call, so no partly
// loaded runtime is ever returned.
TEST(PresetLoader, FailureInALaterEntryReturnsNothing) {
    TestClock clock;
    std::optional<LoadedRuntime> runtime;
    EXPECT_EQ(errorOf([&] {
                  runtime = PresetLoader::loadVehicleBundle(
                      R"({"ecus": [{"protocol": "uds"}, {"protocol": "kwp"}, {"protocol": "obd2"}]})", {}, clock);
              }),
              "OBD2 ECU needs at least one frame");
    EXPECT_FALSE(runtime.has_value());
}

}  // namespace
}  // namespace karv

/*
 * Implements routine control and the actions that routines and security unlocks trigger.
 * routineControl looks up a routine by identifier, checks the security level and picks a
 * configured response record. On a start it runs the routine's actions through applyActions. Those
 * actions can change the arbitration ids, select a memory block, or erase a block by id through
 * eraseBlock.
 */
#include "model/uds/UDSSession.h"
#include "model/uds/UDSEngineDetail.h"

namespace karv {

using namespace uds_detail;

std::optional<std::vector<uint8_t>> UDSSession::routineControl(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x31;
    if (request.size() < 4) {
        return negative(sid, incorrectMessageLength);
    }
    uint8_t const sub = request[1];
    // 0x01 starts, 0x02 stops and 0x03 asks for results; any other sub-function, including one
    // with the 0x80 bit set, is refused.
    if (sub != 0x01 && sub != 0x02 && sub != 0x03) {
        return negative(sid, subFunctionNotSupported);
    }
    uint16_t const routineId = readU16(request, 2);
    auto const configured = routines.find(routineId);
    if (configured == routines.end()) {
        return negative(sid, requestOutOfRange);
    }
    UDSRoutine const& routine = configured->second;
    // An empty security list needs no unlock; otherwise the unlocked level must be one of the
    // levels listed.
    if (!routine.securityLevels.empty() && !contains(routine.securityLevels, unlockedLevel)) {
        return negative(sid, securityAccessDenied);
    }
    std::vector<uint8_t> const optionRecord(request.begin() + 4, request.end());
    if (routine.responses.empty()) {
        return negative(sid, requestOutOfRange);
    }
    UDSRoutineResponse const* record = nullptr;
    // With ignoreOptionRecord, the first response serves every option record; otherwise the bytes
    // after the routine id must equal a record's optionRecord exactly.
    if (routine.ignoreOptionRecord) {
        record = &routine.responses.front();
    } else {
        for (UDSRoutineResponse const& candidate : routine.responses) {
            if (candidate.optionRecord == optionRecord) {
                record = &candidate;
                break;
            }
        }
    }
    if (record == nullptr) {
        return negative(sid, requestOutOfRange);
    }

    std::vector<uint8_t> data;
    if (sub == 0x01) {
        data = record->startResponse;
        // Only a start runs the routine's actions, and they take effect before the answer is
        // returned.
        applyActions(routine.actions);
    } else {
        std::optional<std::vector<uint8_t>> const& chosen = sub == 0x02 ? record->stopResponse : record->resultsResponse;
        if (!chosen) {
            return negative(sid, subFunctionNotSupported);
        }
        data = *chosen;
    }
    // The record's delay is kept for every positive answer, stop and results included.
    pendingRoutineDelayMs = record->delay;

    std::vector<uint8_t> answer{0x71, sub};
    appendU16(answer, routineId);
    answer.insert(answer.end(), data.begin(), data.end());
    return answer;
}

void UDSSession::eraseBlock(UDSMemoryBlock& block) {
    // Erasing marks the block and drops any transfer on it, but leaves its contents as they were.
    block.erased = true;
    block.download.reset();
    block.upload.reset();
    block.nextBlockCounter = 0;
    block.lastCounter.reset();
    block.lastData.clear();
    block.lastResponse.clear();
    // Keeps activeTransfer from pointing at a block whose buffers were just reset.
    if (activeTransfer == &block) {
        activeTransfer = nullptr;
    }
}

void UDSSession::applyActions(std::vector<UDSAction> const& actions) {
    // Acts on the first block with that id; an unknown id does nothing.
    auto const eraseById = [this](uint32_t id) {
        for (UDSMemoryBlock& block : memoryLayout) {
            if (block.id == id) {
                eraseBlock(block);
                return;
            }
        }
    };
    // Actions run in list order, so selectMemoryBlock followed by eraseSelectedMemoryBlock in one
    // list erases the newly selected block.
    for (UDSAction const& action : actions) {
        switch (action.kind) {
        case UDSActionKind::setArbitration:
            if (action.request) {
                // Each arbitration field is replaced only when the action carries it.
                request = *action.request;
            }
            if (action.reply) {
                reply = *action.reply;
            }
            if (action.auxiliary) {
                auxiliary = *action.auxiliary;
            }
            break;
        case UDSActionKind::selectMemoryBlock:
            if (action.id) {
                selectedMemoryBlock = action.id;
            }
            break;
        case UDSActionKind::eraseSelectedMemoryBlock:
            if (selectedMemoryBlock) {
                eraseById(*selectedMemoryBlock);
            }
            break;
        case UDSActionKind::eraseMemoryBlock:
            if (action.id) {
                eraseById(*action.id);
            }
            break;
        }
    }
}

}  // namespace karv

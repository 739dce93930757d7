// Requests from the on-board K-Line adapter to the vehicle's K-Line endpoint
// and its answers back, at most kKLineMessagesPerTurn per control-loop turn.
#include <exception>

#include "karv/app/ControlRuntime.h"
#include "karv/app/KLineAnswers.h"

namespace karv::app {

void ControlRuntime::pollKLineLocked() {
    if (!klineAdapter || !loadedRuntime || !loadedRuntime->kline) return;
    try {
        if (klineAdapter->busy() || !klineAdapter->linkReady()) return;
        KLineEndpoint& endpoint = *loadedRuntime->kline;
        KLineMessage message;
        for (int i = 0; i < kKLineMessagesPerTurn; ++i) {
            if (!klineAdapter->read(message)) break;
            if (message.kind != 1) {
                endpoint.reset();
                continue;
            }
            std::vector<KLineResponse> const responses =
                answerKLineRequest(endpoint, message.payload, message.targetAddress, message.functional, bus, clock);
            std::string error;
            if (!klineAdapter->write(message.firstTag, message.secondTag, responses, error)) klineError = error;
        }
    } catch (std::exception const& e) {
        klineError = e.what();
        stopKLineLocked();
    }
}

}  // namespace karv::app

#pragma once

#include <string_view>

#include "buslog-import/CanLogRecords.h"

// One reader per log format; each takes the whole file content and gives the
// same record. Problems confined to one line are warnings, never exceptions.
namespace karv::canlog {

AnalysisResult analyzeCandump(std::string_view text);
AnalysisResult analyzeCandumpCsv(std::string_view text);
AnalysisResult analyzeGenericCanCsv(std::string_view text);
AnalysisResult analyzeCl1000(std::string_view text);
AnalysisResult analyzeNodalink(std::string_view text);
AnalysisResult analyzePcapng(std::string_view capture);

}  // namespace karv::canlog

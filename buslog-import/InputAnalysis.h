#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "buslog-import/CanLogRecords.h"

namespace karv::canlog {

// One input log as read: its path as given, the recognised kind, the analysis.
struct InputAnalysis {
    std::string path;
    std::string sourceType;
    AnalysisResult result;
};

// The whole file, byte for byte. Throws std::runtime_error "failed to open
// input file: PATH" (also for a directory) or "failed to read input file: PATH".
std::string readFile(const std::string& path);

// "pcapng", "nodalink", "cl1000", "candump_csv", "generic_can_csv" or "candump".
std::string recognizeSourceType(std::string_view content);
// The reader for a source type applied to the content.
AnalysisResult analyzeContent(const std::string& sourceType, std::string_view content);
// Reads, recognises and analyses one path.
InputAnalysis analyzeInput(const std::string& path);

// The merged analysis of all inputs and its source type ("mixed" when they differ).
struct MergedAnalysis {
    std::string sourceType;
    AnalysisResult result;
};
// The inputs are moved from.
MergedAnalysis mergeAnalyses(std::vector<InputAnalysis> inputs);

}  // namespace karv::canlog

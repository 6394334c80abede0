#include "sim/simulated_reader.h"

namespace OrvaneHID::sim {

SimulatedReader::SimulatedReader(platform::Clock& clock, const ReaderConfig& config)
    : bus_(clock), id_(bus_.AddReader(config)) {}

bool SimulatedReader::Scan(const std::string& text, const ScanOptions& options) {
  return bus_.Scan(id_, text, options);
}

bool SimulatedReader::Scan(const std::wstring& text, const ScanOptions& options) {
  return Scan(platform::WideToAnsi(text), options);
}

}  // namespace OrvaneHID::sim

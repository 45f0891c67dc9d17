// Placeholder until the client lands: the API never answers.
#include "sam/sam.h"

namespace kestro {

std::uint8_t SamMultiplexIdFromText(const std::string&) { return 0x99; }
void SamDetectAndGreet(ProgramState&, std::string&, std::string&) {}
void SamReadFeatures(ProgramState&) {}
void SamLookupCallChange(ProgramState&, const std::string&, std::string& NewCall) {
  NewCall.clear();
}

}  // namespace kestro

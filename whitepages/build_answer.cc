// Placeholder until the lookup lands: no answer for any call.
#include "whitepages/whitepages.h"

namespace kestro {

void BuildCallAnswer(ProgramState&, std::string&, std::string&) {}

}  // namespace kestro

// The answer for one call: the White Pages answer, the two-column answer
// with the SAM column beside it, or the not-found answer with its SAM block.
#ifndef KESTRO_KESTRO_WHITEPAGES_BUILD_ANSWER_H_
#define KESTRO_KESTRO_WHITEPAGES_BUILD_ANSWER_H_

#include <cstddef>
#include <string>

#include "kestro/sam/sam_record.h"
#include "kestro/state.h"
#include "kestro/whitepages/find_record.h"

namespace kestro {

inline constexpr std::size_t kLeftColumnWidth = 39;

// The value followed by 40 blanks, cut to 28 characters.
std::string FitColumn(const std::string& value);

// Sets `answer` to the complete answer for the call, or leaves it untouched
// for kNoAnswer. Sets `call` to the stored call when found; SAM upper-cases
// it. Lets no failure out: one ends it with `answer` as it stands.
void BuildCallAnswer(ProgramState& state, std::string* call, std::string* answer);

// Writes the answer lines for an outcome of kFound or kNotFound, and leaves
// `answer` untouched for kNoAnswer. `call` is the call to show (for
// kNotFound, as requested); `sam` holds what SamDescribeCall gave.
void LayoutCallAnswer(const ProgramState& state, WpLookupOutcome outcome, const WpRecord& record,
                      const std::string& call, const SamDescription& sam, std::string* answer);

}  // namespace kestro

#endif  // KESTRO_KESTRO_WHITEPAGES_BUILD_ANSWER_H_

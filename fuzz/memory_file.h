// A one-file stand-in file system behind the platform seam: every file
// opened for reading is the same in-memory text; nothing else exists.
#ifndef KESTRO_FUZZ_MEMORY_FILE_H_
#define KESTRO_FUZZ_MEMORY_FILE_H_

#include <string>

namespace kestro::fuzz {

// Installs the stand-in with `content`; RestoreLinuxPlatform() removes it.
void ServeMemoryFile(const std::string& content);

}  // namespace kestro::fuzz

#endif  // KESTRO_FUZZ_MEMORY_FILE_H_

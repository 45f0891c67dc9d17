#include "common/version.h"

namespace kestro {

// KESTRO_VERSION comes from the build (CMakeLists.txt reads debian/changelog).
const char kPackageVersion[] = KESTRO_VERSION;

std::string VersionText(const std::string& program) {
  return program + " " + kPackageVersion + " (Kestro)\n";
}

}  // namespace kestro

// The package version. Its one home is the newest entry of debian/changelog:
// the build reads it from there, so the .deb, CMake and every program's
// --version agree.
#ifndef KESTRO_COMMON_VERSION_H_
#define KESTRO_COMMON_VERSION_H_

#include <string>

namespace kestro {

// The version, as MAJOR.MINOR.PATCH.
extern const char kPackageVersion[];

// What `PROGRAM --version` prints: "PROGRAM MAJOR.MINOR.PATCH (Kestro)" and a
// line feed.
std::string VersionText(const std::string& program);

}  // namespace kestro

#endif  // KESTRO_COMMON_VERSION_H_

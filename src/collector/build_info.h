#pragma once
// The exporter's own identity, for quorvane_build_info. Version and revision
// are written by the build (cmake/BuildRevision.cmake) into a generated source.
//
// Constants; thread-safe.

namespace quorvane::collector {

// The version text compiled in, as --version prints it.
extern const char* const kBuildVersion;
// `git describe --always --dirty` of the checkout at the last build, or
// "unknown" when the sources were not a git checkout.
extern const char* const kBuildRevision;

// The compiler that built this file, as "<name> <version>" ("g++ 12.2.0").
constexpr const char* kBuildCompiler =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "g++ " __VERSION__;
#else
    "unknown";
#endif

}  // namespace quorvane::collector

#pragma once

// The build the core reports: the program's version and the health answer's version and
// commit. Clients read these texts.
namespace buildinfo {
inline constexpr char kVersion[] = "1.0.15";
inline constexpr char kGitHash[] = "d50906b";
} // namespace buildinfo

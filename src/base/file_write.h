// Nelvar file writing: the one procedure by which DOT and SVG files reach disk.
// Create or truncate, write everything, optionally force to stable storage.
#pragma once

#include <string>
#include <string_view>

namespace nelvar {

enum class FileSync { Skip, Full };

// Opens `path` for writing (created with 0666 less the umask, truncated when
// present), writes all of `content` and, with FileSync::Full, synchronises
// it.  The descriptor is closed on every path.  Errors throw
// OsError(strerror(errno), errno); a file may then be left partly written.
void write_file(const std::string& path, std::string_view content, FileSync sync);

// The system's description of an error number (thread-safe strerror).
std::string describe_errno(int code);

}  // namespace nelvar

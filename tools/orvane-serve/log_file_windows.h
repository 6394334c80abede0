// The log's folder on Windows, beside PlatformLogFiles (log_file.h).
#pragma once

#include <string>

namespace orvane_serve {

// Creates `folder` (UTF-8) for the service's logs, writable by the system,
// administrators and LocalService only, not inheriting its parent's rights.
// One already there that is a link (a junction, a symbolic link) to
// elsewhere is refused: false with *error. The folder is held open so that it
// cannot be swapped for one while the process runs.
bool PrepareLogFolder(const std::string& folder, std::string* error);

// UTF-8 and the system's UTF-16, for paths.
std::wstring Utf16(const std::string& text);
std::string Utf8(const std::wstring& text);

}  // namespace orvane_serve

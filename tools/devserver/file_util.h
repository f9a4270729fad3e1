// What kind of file a configured path names (the users, messages and
// manifest files, the downloads folder). They are read with
// ioutils::ReadWholeFile and a size limit.
#pragma once

#include <string>

namespace wexlam::devserver {

// Whether path names a regular file (following symbolic links).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace wexlam::devserver

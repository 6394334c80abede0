// Another process for the backends that have processes of their own: the
// share modes are checked across processes, not only across handles.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/hid_platform.h"

namespace contract {

namespace platform = OrvaneHID::platform;

// Whether a child process, through a platform of its own (a Platform made
// from args), opens path with these arguments.
template <class Platform, class... Args>
bool OpensInChildProcess(const std::string& path, std::uint32_t access, std::uint32_t share,
                         Args&&... args) {
  const pid_t child = fork();
  if (child == 0) {
    Platform own(std::forward<Args>(args)...);
    const platform::Handle h =
        own.CreateFileA(path.c_str(), access, share, nullptr, platform::kOpenExisting, 0);
    _exit(h == platform::kInvalidHandle ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace contract

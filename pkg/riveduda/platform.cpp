#include "pkg/riveduda/platform.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pkg::riveduda::platform {

std::string WriteFile(const std::string& file, std::string_view text) {
#if defined(_WIN32)
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return "open " + file + ": cannot create the file";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return "write " + file + ": write failed";
  return {};
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + file + ": " + std::strerror(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "write " + file + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return "close " + file + ": " + std::strerror(errno);
  return {};
#endif
}

void PrepareConsole() {
#if defined(_WIN32)
  ::SetConsoleOutputCP(CP_UTF8);
#endif
}

}  // namespace pkg::riveduda::platform

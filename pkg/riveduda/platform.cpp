#include "pkg/riveduda/platform.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>

#include <iostream>
#include <mutex>
#include <streambuf>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pkg::riveduda::platform {

#if defined(_WIN32)
namespace {

// A stream's text for a console, written as UTF-16 as it comes. Unbuffered: the request log,
// the status table and the usage text reach the console in the order they were written.
class ConsoleBuf final : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);  // several threads write to one stream
    pending_.append(s, static_cast<std::size_t>(n));
    const std::size_t whole = WholeUtf8(pending_);
    if (whole == 0) return n;
    const int wide = ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), text.data(), wide);
    pending_.erase(0, whole);
    const wchar_t* p = text.data();
    DWORD left = static_cast<DWORD>(text.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(console_, p, left, &written, nullptr) || written == 0) break;
      p += written;
      left -= written;
    }
    return n;
  }

 private:
  const HANDLE console_;
  std::mutex mu_;
  std::string pending_;  // the start of a sequence whose other bytes are still to come
};

// Points `stream` at the console when `which` is one; leaves it alone when redirected.
void ToConsole(std::ostream& stream, DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) return;
  stream.flush();
  // Never deleted: the streams are flushed at exit, after every other object is gone.
  stream.rdbuf(new ConsoleBuf(h));
}

}  // namespace
#endif

std::size_t WholeUtf8(std::string_view text) {
  // Only the last lead byte can begin a sequence that is cut short.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back && c < 0xF8 ? text.size() - back : text.size();
  }
  return text.size();
}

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
  ToConsole(std::cout, STD_OUTPUT_HANDLE);
  ToConsole(std::cerr, STD_ERROR_HANDLE);
  ToConsole(std::clog, STD_ERROR_HANDLE);
#endif
}

}  // namespace pkg::riveduda::platform

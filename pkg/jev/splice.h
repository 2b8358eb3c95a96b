#pragma once
// jev-splice: joins one interface of a router image to one interface of another, with no fabric.
//
// Each runner binds its s socket and sends its router's frames to its c socket; the splice binds
// both c sockets and sends what arrives on one to the other runner's s socket. Datagrams are bare
// frames, passed on unchanged. One thread per direction reads into the direction's one buffer and
// sends from it, so a datagram is never overwritten while it is being sent.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace pkg::jev {

// Largest datagram relayed; a longer one arrives cut to this size.
inline constexpr std::size_t kSpliceBuffer = 12288;
// Group given to the listening socket files.
inline constexpr gid_t kSpliceGroup = 999;

// The partner socket of a c or s socket: the same directory, the first character of the file name
// swapped ("c01.sock" <-> "s01.sock"). False when the name begins with anything else.
bool OtherEnd(std::string_view path, std::string& out);

// One direction after its set-up: reads datagrams on listen_fd and sends each on send_fd (a
// connected socket) until `stop` is set (never, in the program). A failed read forwards nothing;
// its line is rate-limited and a run of failures waits 10 ms between reads.
void SpliceLoop(int listen_fd, int send_fd, const std::string& listen_path,
                const std::string& send_path, const std::atomic<bool>& stop);

// The whole direction: binds listen_path (0770, group kSpliceGroup), connects to send_path and
// runs SpliceLoop. Any set-up failure is fatal; it never returns.
[[noreturn]] void DoCopy(const std::string& name, const std::string& listen_path,
                         const std::string& send_path);

// The program: jev-splice A B.
int SpliceMain(int argc, char** argv);

}  // namespace pkg::jev

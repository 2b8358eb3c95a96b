#pragma once
// The SSH server: one listening socket, a fixed pool of login threads and a fixed set of
// session workers. Threads do not grow with connections.
//
// The acceptor hands each new connection to a login thread, which runs key exchange and
// authentication to the end within the grace time, making its blocking controller calls there.
// At most kLoginThreads connections are in that phase, kLoginsPerSource of them from one
// source address; when all places are taken, a newcomer from a source holding fewer of them
// takes the place of the oldest connection of the largest holder, else it is closed at once
// (login_pool.h). A logged-in
// connection moves to one session worker, whose single libssh event loop serves many
// connections, their channels, and their children's descriptors and pidfds. A connection is
// used by one thread at a time: the login thread lets go of it before a worker takes it.
#include <chrono>
#include <memory>
#include <string>

#include "pkg/shellgate/channel.h"
#include "pkg/shellgate/login.h"
#include "pkg/shellgate/session.h"

namespace shellgate {

inline constexpr int kLoginThreads = 32;
// Connections one source address (an IPv6 /64) may have logging in at once.
inline constexpr int kLoginsPerSource = 4;
inline constexpr int kSessionWorkers = 4;
inline constexpr auto kLoginGraceTime = std::chrono::seconds(60);
inline constexpr int kMaxAuthAttempts = 6;

// The offer, fixed here so that it never depends on the library's defaults.
inline constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group14-sha256";
inline constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";
inline constexpr const char* kMACs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1";
inline constexpr const char* kServerVersion = "SERVER";  // "SSH-2.0-SERVER"

struct ServerOptions {
  std::string listen = ":22";
  bool pubkey_auth = false;
  SessionSettings session;
  SubsystemHandlers subsystems;
  // How long a connection has to log in; past it, it is closed.
  std::chrono::milliseconds grace = kLoginGraceTime;
  int logins_per_source = kLoginsPerSource;
};

class Server {
 public:
  Server(ServerOptions opts, ControllerAuth& auth);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The host key from `path`; false (and nothing logged) when it cannot be read or parsed.
  bool LoadHostKey(const std::string& path);
  // A fresh RSA 2048 key, for when no key file was usable.
  bool GenerateHostKey(std::string& error);
  // Binds and listens on the listen address; false with `error`.
  bool Listen(std::string& error);
  // Serves until accepting fails; returns that failure.
  std::string Serve();

  struct Impl;  // defined in server.cpp; its connections reach it through their callbacks

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shellgate

#pragma once
// What runs behind one session channel once the client has asked for a shell, a command or a
// subsystem: a ChannelService. The server owns the channel and its libssh objects and calls the
// service only from the session worker that owns the connection, so a service needs no lock.
//
// A service never adds or removes descriptors of the worker's event loop itself: it says which
// descriptors it wants watched (Watches) and the worker brings its loop in line after every
// turn, outside libssh's dispatch, where changing the loop is safe.
//
// A subsystem (for example file transfer) plugs in as a SubsystemHandler that makes the service
// for its channel.
#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "pkg/shellgate/login.h"

namespace shellgate {

// Who is on the other end; lives as long as the connection.
struct Peer {
  std::string user;    // the SSH login name
  std::string client;  // "address:port"
  SessionValues values;
};

// A terminal asked for before the shell or command.
struct PtyRequest {
  std::string term;
  int width = 80;   // columns
  int height = 24;  // rows
};

struct Watch {
  int fd = -1;
  short events = 0;  // POLLIN, POLLOUT
};

class ChannelService {
 public:
  virtual ~ChannelService() = default;
  // Data from the client; returns how many bytes were taken (the rest stays with libssh and
  // holds the client's window until Pull below takes it).
  virtual std::uint32_t OnData(const char* data, std::uint32_t len) = 0;
  virtual void OnEof() = 0;
  // The client closed the channel: stop, the channel cannot carry anything any more.
  virtual void OnClose() = 0;
  virtual void OnResize(int width, int height) { (void)width, (void)height; }
  // A watched descriptor is ready.
  virtual void OnReady(int fd, short revents) = 0;
  // Called after each turn of the loop: move what can move now (the client's window may have
  // grown, libssh may hold data the service can take now).
  virtual void Poll() = 0;
  // The descriptors to watch now.
  virtual std::vector<Watch> Watches() const = 0;
  // Finished: the channel has been closed from our side (or by the client).
  virtual bool Done() const = 0;
};

// Makes the service for a subsystem request; null refuses it.
using SubsystemHandler =
    std::function<std::unique_ptr<ChannelService>(const Peer& peer, ssh_channel channel)>;
using SubsystemHandlers = std::map<std::string, SubsystemHandler>;

}  // namespace shellgate

// An SSH client that opens terminal sessions one after the other on one connection and drops
// each at once, without waiting for anything the server sends: a close from the client arrives
// while the server is still starting what the last session asked for.
//   churn_client <port> <user> <password> <rounds> <connections>   (connects to 127.0.0.1)
// Each of `connections` connections (at once, one process each, connection N from 127.0.0.<20+N>
// so that the logins are not held to one address's share) logs in with the password and
// runs `rounds` rounds of: open a session, ask for a terminal and a shell, drop the channel.
// Then it runs the command "list" on a fresh session and prints "connection N: <first line>".
// Exit status 0 when every connection got that far.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <libssh/libssh.h>

namespace {

std::string Run(unsigned port, const char* user, const char* password, int rounds, int n) {
  ssh_session s = ssh_new();
  long timeout = 30;
  const std::string from = "127.0.0." + std::to_string(20 + n);
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, from.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  std::string result;
  if (ssh_connect(s) != SSH_OK) {
    result = std::string("connect: ") + ssh_get_error(s);
  } else if (ssh_userauth_password(s, nullptr, password) != SSH_AUTH_SUCCESS) {
    result = std::string("login: ") + ssh_get_error(s);
  }
  for (int i = 0; i < rounds && result.empty(); ++i) {
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK ||
        ssh_channel_request_pty_size(ch, "xterm", 80, 24) != SSH_OK || ssh_channel_request_shell(ch) != SSH_OK) {
      result = "round " + std::to_string(i) + ": " + ssh_get_error(s);
    }
    if (ch != nullptr) ssh_channel_free(ch);  // sends the close and goes on at once
  }
  if (result.empty()) {
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, "list") != SSH_OK) {
      result = std::string("after the rounds: ") + ssh_get_error(s);
    } else {
      std::string out;
      char buf[256];
      int n;
      while (out.find('\n') == std::string::npos &&
             (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 30000)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      }
      result = out.empty() ? std::string("after the rounds: no output") : "ok " + out.substr(0, out.find('\n'));
    }
    if (ch != nullptr) ssh_channel_free(ch);
  }
  ssh_disconnect(s);
  ssh_free(s);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s port user password rounds connections\n", argv[0]);
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
  const int rounds = std::atoi(argv[4]);
  const int connections = std::atoi(argv[5]);
  // One process per connection: each has its own library state, as separate clients would.
  std::vector<pid_t> children;
  for (int i = 0; i < connections; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string r = Run(port, argv[2], argv[3], rounds, i);
      std::printf("connection %d: %s\n", i, r.c_str());
      std::fflush(stdout);
      ::_exit(r.starts_with("ok ") ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  bool all = static_cast<int>(children.size()) == connections;
  for (pid_t pid : children) {
    int st = 0;
    all = ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0 && all;
  }
  return all ? 0 : 1;
}

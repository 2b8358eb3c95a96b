// An SSH client that only asks whether a public key would do (no signature), then tries to open
// a session anyway: a server must not take the probe for a login.
//   key_probe_client <port> <user> <key file> [connections]   (connects to 127.0.0.1)
// The key file is a private key, or a public one (".pub"): a probe needs no more than that. With
// `connections`, that many connections each probe once and nothing else; the count of accepted
// probes is printed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <libssh/libssh.h>

namespace {

ssh_session Connect(unsigned port, const char* user) {
  ssh_session s = ssh_new();
  long timeout = 10;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s) != SSH_OK) {
    std::printf("connect: %s\n", ssh_get_error(s));
    ssh_free(s);
    return nullptr;
  }
  return s;
}

void Close(ssh_session s) {
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s port user keyfile [connections]\n", argv[0]);
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
  const std::string file = argv[3];
  ssh_key pub = nullptr;
  if (file.ends_with(".pub")) {
    if (ssh_pki_import_pubkey_file(file.c_str(), &pub) != SSH_OK) pub = nullptr;
  } else {
    ssh_key priv = nullptr;
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &priv) == SSH_OK) {
      if (ssh_pki_export_privkey_to_pubkey(priv, &pub) != SSH_OK) pub = nullptr;
      ssh_key_free(priv);
    }
  }
  if (pub == nullptr) {
    std::printf("key: cannot read %s\n", file.c_str());
    return 1;
  }

  if (argc == 5) {
    const int connections = std::atoi(argv[4]);
    int accepted = 0;
    for (int i = 0; i < connections; ++i) {
      ssh_session s = Connect(port, argv[2]);
      if (s == nullptr) return 1;
      if (ssh_userauth_try_publickey(s, nullptr, pub) == SSH_AUTH_SUCCESS) ++accepted;
      Close(s);
    }
    std::printf("probes accepted: %d of %d\n", accepted, connections);
    ssh_key_free(pub);
    return 0;
  }

  ssh_session s = Connect(port, argv[2]);
  if (s == nullptr) return 1;
  const int rc = ssh_userauth_try_publickey(s, nullptr, pub);
  std::printf("probe: %s\n", rc == SSH_AUTH_SUCCESS ? "accepted" : "denied");
  ssh_channel ch = ssh_channel_new(s);
  const bool opened = ch != nullptr && ssh_channel_open_session(ch) == SSH_OK;
  std::printf("session: %s\n", opened ? "opened" : "refused");
  if (opened && ssh_channel_request_exec(ch, "list") == SSH_OK) {
    char buf[256];
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf - 1, 0, 5000);
    if (n > 0) {
      buf[n] = '\0';
      std::printf("output: %s\n", buf);
    }
  }
  if (ch != nullptr) ssh_channel_free(ch);
  ssh_key_free(pub);
  Close(s);
  return 0;
}

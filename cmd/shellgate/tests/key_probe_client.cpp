// An SSH client that only asks whether a public key would do (no signature), then tries to open
// a session anyway: a server must not take the probe for a login.
//   key_probe_client <port> <user> <private key file>   (connects to 127.0.0.1)
#include <cstdio>
#include <cstdlib>

#include <libssh/libssh.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s port user keyfile\n", argv[0]);
    return 2;
  }
  ssh_session s = ssh_new();
  const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
  long timeout = 10;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, argv[2]);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s) != SSH_OK) {
    std::printf("connect: %s\n", ssh_get_error(s));
    return 1;
  }
  ssh_key priv = nullptr, pub = nullptr;
  if (ssh_pki_import_privkey_file(argv[3], nullptr, nullptr, nullptr, &priv) != SSH_OK ||
      ssh_pki_export_privkey_to_pubkey(priv, &pub) != SSH_OK) {
    std::printf("key: cannot read %s\n", argv[3]);
    return 1;
  }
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
  ssh_key_free(priv);
  ssh_disconnect(s);
  ssh_free(s);
  return 0;
}

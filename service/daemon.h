#pragma once
// The controllerd program: command line, banner, signals, the service's run and stop.
//
//   controllerd [-state DIR] [-listen 127.0.0.1:8001[,[::1]:8001]] [-internal-socket PATH]
//               [-tls-cert FILE -tls-key FILE] [-heartbeat 1s] [-dispatcher URL] [-mock TEXT] [-v N]
//   controllerd admin create ...
namespace service {

int RunDaemon(int argc, char** argv);

}  // namespace service

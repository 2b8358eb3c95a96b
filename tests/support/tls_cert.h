#pragma once
// Self-signed certificates made at test time, for TLS servers in tests.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace tests::support {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path dir;  // temporary directory holding the files; removed by the destructor
  std::filesystem::path cert_file;
  std::filesystem::path key_file;

  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert();
};

// An EC P-256 key and a self-signed certificate for `names` (DNS names or IP literals, put in
// the subject alternative names; the first is also the common name), valid for one day.
std::unique_ptr<TestCert> MakeSelfSignedCert(
    const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});

// A TLS server context holding the certificate and key.
std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const TestCert& cert);

}  // namespace tests::support

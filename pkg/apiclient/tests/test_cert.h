#pragma once
// A throwaway self-signed certificate for 127.0.0.1 and localhost, for TLS servers in tests.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace pkg::apiclient::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  // A server context holding this certificate and key.
  std::shared_ptr<boost::asio::ssl::context> ServerContext() const;
};

TestCert MakeTestCert();

}  // namespace pkg::apiclient::testing

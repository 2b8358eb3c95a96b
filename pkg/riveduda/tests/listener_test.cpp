#include "pkg/riveduda/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

namespace pkg::riveduda {
namespace {

namespace asio = boost::asio;
namespace errc = boost::system::errc;

// Accept errors as the platform's socket layer reports them (WSA codes on Windows, errno
// values elsewhere): running out of descriptors must pause the listener, not end it.
TEST(TransientAcceptError, SocketLayerCodes) {
  struct Case {
    boost::system::error_code ec;
    const char* text;  // null: the listener ends
  };
  const Case cases[] = {
      {asio::error::no_descriptors, "too many open files"},
      {errc::make_error_code(errc::too_many_files_open), "too many open files"},
      {errc::make_error_code(errc::too_many_files_open_in_system), "too many open files in system"},
      {asio::error::no_buffer_space, "no buffer space available"},
      {asio::error::no_memory, "cannot allocate memory"},
      {asio::error::connection_aborted, "software caused connection abort"},
      {asio::error::operation_aborted, nullptr},
      {asio::error::bad_descriptor, nullptr},
      {asio::error::connection_refused, nullptr},
      {asio::error::eof, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = TransientAcceptError(c.ec);
    if (c.text == nullptr) {
      EXPECT_EQ(got, nullptr) << c.ec.message();
    } else {
      ASSERT_NE(got, nullptr) << c.ec.value() << " " << c.ec.message();
      EXPECT_STREQ(got, c.text);
    }
  }
}

}  // namespace
}  // namespace pkg::riveduda

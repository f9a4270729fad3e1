/*
 * Converts a Boost error code to a runtime::Error: system and generic codes keep their errno
 * value, any other code keeps only its message.
 */
#include "internal/ioutils/asio_error.h"

namespace wexlam::ioutils {

runtime::Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return runtime::ErrnoError(ec.value());
  }
  return runtime::NewError(ec.message());
}

}  // namespace wexlam::ioutils

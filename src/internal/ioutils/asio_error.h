// Boost.Asio and Beast report errors as error codes; the rest of the agent
// speaks runtime::Error.
#pragma once

#include <boost/system/error_code.hpp>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// A system error keeps its errno (so runtime::IsErrno and the platform's
// messages work); any other code becomes its message.
runtime::Error FromErrorCode(const boost::system::error_code& ec);

}  // namespace wexlam::ioutils

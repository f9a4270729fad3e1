// The interrupter lives with the other socket helpers in ioutils.
#pragma once

#include "internal/ioutils/socket_interrupter.h"

namespace wexlam::core {

using ioutils::SocketInterrupter;

}  // namespace wexlam::core

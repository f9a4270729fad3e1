/*
 * Defines the Notifier base class's virtual destructor out of line.
 */
#include "internal/jsonrpc/notifier.h"

namespace wexlam::jsonrpc {

Notifier::~Notifier() = default;

}  // namespace wexlam::jsonrpc

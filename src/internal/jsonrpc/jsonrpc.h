// The JSON-RPC runtime: envelope, errors, proto3 JSON conversion, method
// registry and the notifier interface.
#pragma once

#include "internal/jsonrpc/error.h"
#include "internal/jsonrpc/message.h"
#include "internal/jsonrpc/notifier.h"
#include "internal/jsonrpc/protojson.h"
#include "internal/jsonrpc/registry.h"

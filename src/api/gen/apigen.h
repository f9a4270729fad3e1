// The API's service interfaces, their JSON-RPC registration and the method
// and notification names.
#pragma once

#include "api/gen/git_service.h"
#include "api/gen/harness_service.h"
#include "api/gen/http_client_service.h"
#include "api/gen/method_names.h"
#include "api/gen/port_forward_service.h"
#include "api/gen/prompt_service.h"
#include "api/gen/terminal_service.h"
#include "api/gen/workspace_service.h"

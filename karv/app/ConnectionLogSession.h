#pragma once

// The connection log's records and state live with the rest of the log.
#include "karv/app/ConnectionLogState.h"

#pragma once

// The console log writer lives with the shared model so that adapter drivers
// below the program layer can write the same lines.
#include "model/ConsoleLog.h"

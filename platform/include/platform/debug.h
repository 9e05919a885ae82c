// Debugger output: goes to standard error.
#pragma once

#include "platform/types.h"

void OutputDebugStringA(LPCSTR text);

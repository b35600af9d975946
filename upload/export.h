// The one way a symbol leaves the Quillpost library: everything else is hidden (-fvisibility=hidden).
#pragma once

#include "platform/com/interfaces.h"

#define QUILLPOST_EXPORT COM_ENTRY_POINT

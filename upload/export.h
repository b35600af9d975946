// The one way a symbol leaves libquillpost.so: everything else is hidden (-fvisibility=hidden).
#pragma once

#define QUILLPOST_EXPORT extern "C" __attribute__((visibility("default")))

#pragma once

#include <dlfcn.h>

namespace karv {

// Looks `symbol` up in a library opened with dlopen and stores it in
// `function`, typed as the caller's declaration of it; false when the library
// lacks it.
template <typename Function>
bool bindSymbol(void* handle, const char* symbol, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, symbol));
    return function != nullptr;
}

}  // namespace karv

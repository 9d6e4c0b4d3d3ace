#pragma once

#include <dlfcn.h>

#include <string>

#include "util/error.hpp"

namespace kelvo {

// Libraries that only some commands need are opened on first use instead of being linked:
// every linked library is loaded at every start of the program, whatever the command.

// Opens a shared library for the life of the process. `what` names it in the error,
// "cannot load WHAT: ...".
inline Result<void*> openLibrary(const char* soname, const std::string& what) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return fail("cannot load " + what + ": " + (why != nullptr ? why : "dlopen failed"));
  }
  return lib;
}

// Resolves one function of an opened library into `out`; on failure notes its name in `missing`.
template <typename Fn>
bool resolveSymbol(void* lib, const char* name, Fn& out, std::string& missing) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

} // namespace kelvo

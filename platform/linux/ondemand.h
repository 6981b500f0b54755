// Linux back end, internal: libraries loaded when first needed instead of at every start.
// libcurl (the crash report's upload) and libsystemd (its folder window) are used only by the
// report helper, yet bound at start, with the forty libraries they pull in, they would cost about
// ten milliseconds on every run, most of the time of a short one. The library is found by its
// soname, the way the dynamic loader would find it at start, and is never unloaded.
#pragma once

#include <dlfcn.h>

namespace zyvrel::platform {

inline void* OpenOnDemand(const char* soname) {
  return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// Looks up one function of the library, typed as the library's header declares it.
template <typename Fn>
bool BindOnDemand(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

}  // namespace zyvrel::platform

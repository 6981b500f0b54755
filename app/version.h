// The version texts, both on standard error.
#pragma once

namespace zyvrel {

extern const char kVersion[];  // "5.2.6"

int PrintVersion();
int PrintSelfInfo();

}  // namespace zyvrel

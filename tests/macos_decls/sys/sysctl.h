#pragma once
// sysctlbyname as Darwin declares it (man 3 sysctl); a compile check only.
#include <cstddef>
extern "C" int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);

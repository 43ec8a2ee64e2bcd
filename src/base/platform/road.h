// Chooses the road of this build for the platform files only.
#pragma once

#if defined(__linux__) && !defined(BREVANTO_POSIX_ONLY)
#define BREVANTO_LINUX_ROAD 1
#else
#define BREVANTO_LINUX_ROAD 0
#endif

#pragma once
// <windows.h> for the Windows 10 interfaces the layer uses (pseudo consoles, the extended deletion).

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#include <windows.h>

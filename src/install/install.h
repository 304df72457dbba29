// The install and update pipeline that runs on the worker thread.
#pragma once
#include <windows.h>

DWORD WINAPI work(void *unused);

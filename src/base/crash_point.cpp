// The test build's hard stop at a named step (crash_point.h); in the
// product build the calls compile to nothing.
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include "base/crash_point.h"

#if VELMORIN_TEST_HOOKS
void crash_point(const char *step, int k)
{
    char want[64], here[64];
    if (!GetEnvironmentVariableA("VELMORIN_CRASH_AT", want, sizeof want))
        return;
    if (k)
        snprintf(here, sizeof here, "%s-%d", step, k);
    else
        snprintf(here, sizeof here, "%s", step);
    if (strcmp(want, here) == 0)
        TerminateProcess(GetCurrentProcess(), 99);
}
#endif

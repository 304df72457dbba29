#include "base/platform.h"
#include "net/retry.h"

const int waits[7] = {3, 6, 12, 20, 30, 45, 60};

int retryable_status(DWORD status)
{
    return status == 0 || status == 200 || status == 206 || status == 403 || status == 408 || status == 429 || status >= 500;
}

void wait_seconds(int seconds)
{
    os().sleep_ms((DWORD)seconds * os().wait_unit_ms());
}

// The retry decisions (retry.h): the wait table, which statuses may pass,
// and the wait before the next attempt.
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

wait_decision decide_wait(int used, int entry, long long asked, int *seconds)
{
    const int count = (int)(sizeof waits / sizeof waits[0]);
    long long left = 0;
    for (int i = entry; i < entry + (8 - used) && i < count; i++)
        left += waits[i];
    if (asked > left)
        return wait_busy;
    if (used >= 8)
        return wait_spent;
    int scheduled = waits[entry < count ? entry : count - 1];
    *seconds = asked > scheduled ? (int)asked : scheduled;
    return wait_go;
}

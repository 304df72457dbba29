// Where a test can stop the process hard, as a crash or a power cut would
// stop it, to show that the next run finishes the job. Any thread.
#pragma once

// Test build only: the process stops hard at the step named by the variable
// VELMORIN_CRASH_AT, as a crash or a power loss would stop it there.
#if VELMORIN_TEST_HOOKS
void crash_point(const char *step, int k = 0);
#else
inline void crash_point(const char *, int = 0)
{
}
#endif

/*
 * Forwards the Windows entry to setup_main, whose result becomes the exit code.
 */
#include "app/app.h"

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR cmdline, int show)
{
    return setup_main(inst, cmdline, show);
}

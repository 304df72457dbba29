// wWinMain alone, linked into the exe only: everything it calls is in the
// program's library, which the tests link too.
#include "app/app.h"

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR cmdline, int show)
{
    return setup_main(inst, cmdline, show);
}

#include "install/install.h"
#include "app/app.h"

// The install run is not built yet: report it instead of leaving the window
// waiting for a completion message that would never come.
DWORD WINAPI work(void *)
{
    status(L"Looking for the latest Velmorin Builder...");
    fail(L"This setup cannot install the Velmorin Builder yet.");
}

/* The DLL's load and unload entry: it reports success and does nothing else. The library is
 * linked without the C runtime's DLL start-up, whose thread-attach hook resets the x87 control
 * word of every new thread (fninit) and so would change the host's floating-point settings. */
#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
#endif

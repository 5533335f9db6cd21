// The DLL's entry point. The library keeps all its state in zero-initialised
// storage, so loading, unloading and thread start or end need no work.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }

/* A DLL that leaves a mark when it is loaded: beside its own file, "<its file name>.loaded",
 * holding the command line of each process that loaded it (UTF-16, one per line).
 * The tests put copies of it, named like system DLLs, beside the program to prove that the
 * program never loads a library from its own folder in place of the system's. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 8];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      lstrcatW(path, L".loaded");
      HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_ALWAYS, 0, NULL);
      if (h != INVALID_HANDLE_VALUE) {
        const wchar_t* line = GetCommandLineW();
        DWORD written = 0;
        WriteFile(h, line, (DWORD)(lstrlenW(line) * sizeof(wchar_t)), &written, NULL);
        WriteFile(h, L"\n", sizeof(wchar_t), &written, NULL);
        CloseHandle(h);
      }
    }
  }
  return TRUE;
}

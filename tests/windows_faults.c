/* Faults of quorvel-lfdr.exe that only a Windows program can stage, run under Wine by
 * windows.cmake as: windows_faults.exe PROGRAM FOLDER
 * - Ctrl-C while its temporary output file exists: the temporary must be gone afterwards and
 *   the existing output untouched; started with Ctrl-C ignored, it must finish its run. The window is made deterministic with a named pipe as the
 *   --plot target: the program writes and flushes its --output temporary first, then blocks
 *   writing the plot into the pipe, which this program never reads. Ctrl-C is sent through a
 *   console of our own.
 * - An output held open by another program (as a spreadsheet holds a CSV): the run must fail
 *   with status 1, naming the file, and leave it and its folder as they were. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static BOOL WINAPI swallow(DWORD event) {
    (void)event;
    return TRUE; /* the events we send are for the child */
}

static int temporaries(const wchar_t *dir) {
    wchar_t pattern[MAX_PATH];
    WIN32_FIND_DATAW fd;
    int n = 0;
    swprintf(pattern, MAX_PATH, L"%ls\\.qv-*", dir);
    HANDLE f = FindFirstFileW(pattern, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    do
        ++n;
    while (FindNextFileW(f, &fd));
    FindClose(f);
    return n;
}

/* ignored: the program starts with Ctrl-C ignored (inherited, as from a parent that ignores
 * it); it must then finish its run and replace the target. */
static int one_case(const wchar_t *program, const wchar_t *dir, DWORD event, int ignored, const char *what) {
    static const char old[] = "earlier results\n";
    wchar_t target[MAX_PATH], pipe[MAX_PATH], cmd[4 * MAX_PATH];
    swprintf(target, MAX_PATH, L"%ls\\kept.csv", dir);
    swprintf(pipe, MAX_PATH, L"\\\\.\\pipe\\quorvel-faults-%lu-%d.svg", GetCurrentProcessId(), ignored);

    HANDLE t = CreateFileW(target, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD done;
    if (t == INVALID_HANDLE_VALUE || !WriteFile(t, old, sizeof old - 1, &done, NULL) || !CloseHandle(t)) {
        printf("%s: cannot write %ls (%lu)\n", what, target, GetLastError());
        return 1;
    }
    HANDLE p = CreateNamedPipeW(pipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
    if (p == INVALID_HANDLE_VALUE) {
        printf("%s: cannot create the pipe (%lu)\n", what, GetLastError());
        return 1;
    }
    swprintf(cmd, 4 * MAX_PATH, L"\"%ls\" --example --quiet --output \"%ls\" --plot %ls", program, target, pipe);
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (ignored)
        SetConsoleCtrlHandler(NULL, TRUE);
    const BOOL started = CreateProcessW(NULL, cmd, NULL, NULL, FALSE, 0, NULL, dir, &si, &pi);
    if (ignored)
        SetConsoleCtrlHandler(NULL, FALSE);
    if (!started) {
        printf("%s: cannot start %ls (%lu)\n", what, program, GetLastError());
        return 1;
    }
    /* The program opens the pipe only after its --output temporary is written and flushed. */
    if (!ConnectNamedPipe(p, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
        printf("%s: the program did not open the pipe (%lu)\n", what, GetLastError());
        TerminateProcess(pi.hProcess, 99);
        return 1;
    }
    Sleep(200); /* let it fill the pipe and block */
    const int before = temporaries(dir);
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
        printf("%s: the program ended (%lu) before it was interrupted\n", what, code);
        return 1;
    }
    if (!GenerateConsoleCtrlEvent(event, 0)) {
        printf("%s: cannot send the event (%lu)\n", what, GetLastError());
        TerminateProcess(pi.hProcess, 99);
        return 1;
    }
    if (ignored) {
        if (WaitForSingleObject(pi.hProcess, 500) == WAIT_OBJECT_0) {
            printf("%s: the program ended on an ignored Ctrl-C\n", what);
            return 1;
        }
        char sink[4096];
        DWORD n;
        while (ReadFile(p, sink, sizeof sink, &n, NULL) && n > 0) {
        }
    }
    if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
        printf("%s: the program did not end\n", what);
        TerminateProcess(pi.hProcess, 99);
        return 1;
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(p);

    char back[64] = {0};
    t = CreateFileW(target, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    DWORD got = 0;
    if (t != INVALID_HANDLE_VALUE) {
        ReadFile(t, back, sizeof back - 1, &got, NULL);
        CloseHandle(t);
    }
    const int after = temporaries(dir);
    printf("%s: temporaries before %d, after %d; exit status 0x%lX; %ls %s\n", what, before, after, code,
           target, strcmp(back, old) == 0 ? "untouched" : "replaced");
    if (ignored)
        return before != 1 || after != 0 || code != 0 || strcmp(back, old) == 0;
    return before != 1 || after != 0 || code != 0xC000013AUL || strcmp(back, old) != 0;
}

static int held_target(const wchar_t *program, const wchar_t *dir) {
    static const char old[] = "earlier results\n";
    wchar_t target[MAX_PATH], cmd[4 * MAX_PATH];
    swprintf(target, MAX_PATH, L"%ls\\held.csv", dir);
    /* Written, then held open for reading with no sharing for deletion or renaming. */
    HANDLE t = CreateFileW(target, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD done;
    if (t == INVALID_HANDLE_VALUE || !WriteFile(t, old, sizeof old - 1, &done, NULL) || !CloseHandle(t)) {
        printf("held: cannot write %ls (%lu)\n", target, GetLastError());
        return 1;
    }
    HANDLE held = CreateFileW(target, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (held == INVALID_HANDLE_VALUE) {
        printf("held: cannot open %ls (%lu)\n", target, GetLastError());
        return 1;
    }
    swprintf(cmd, 4 * MAX_PATH, L"\"%ls\" --example --quiet --output held.csv", program);
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessW(NULL, cmd, NULL, NULL, FALSE, 0, NULL, dir, &si, &pi)) {
        printf("held: cannot start %ls (%lu)\n", program, GetLastError());
        return 1;
    }
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        printf("held: the program did not end\n");
        TerminateProcess(pi.hProcess, 99);
        return 1;
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    char back[64] = {0};
    DWORD got = 0;
    ReadFile(held, back, sizeof back - 1, &got, NULL);
    CloseHandle(held);
    const int after = temporaries(dir);
    printf("held: exit status %lu; temporaries after %d; %ls %s\n", code, after, target,
           strcmp(back, old) == 0 ? "untouched" : "CHANGED");
    return code != 1 || after != 0 || strcmp(back, old) != 0;
}

int wmain(int argc, wchar_t **argv) {
    if (argc != 3) {
        printf("usage: windows_faults PROGRAM FOLDER\n");
        return 2;
    }
    /* Full paths: the program runs in FOLDER, and is not looked for on the search path. */
    wchar_t program[MAX_PATH], dir[MAX_PATH];
    if (!GetFullPathNameW(argv[1], MAX_PATH, program, NULL) || !GetFullPathNameW(argv[2], MAX_PATH, dir, NULL)) {
        printf("bad path (%lu)\n", GetLastError());
        return 2;
    }
    /* A console of our own to send the events through; the child inherits it. */
    FreeConsole();
    if (!AllocConsole()) {
        printf("cannot make a console (%lu)\n", GetLastError());
        return 1;
    }
    SetConsoleCtrlHandler(swallow, TRUE);
    /* Ctrl-C only: Wine 8 sends no Ctrl-Break (GenerateConsoleCtrlEvent fails), and console
     * close, logoff and shutdown cannot be sent at all; the handler treats them all alike. */
    int bad = one_case(program, dir, CTRL_C_EVENT, 0, "Ctrl-C");
    bad |= one_case(program, dir, CTRL_C_EVENT, 1, "Ctrl-C ignored from the start");
    bad |= held_target(program, dir);
    fflush(stdout);
    return bad;
}

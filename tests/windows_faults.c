/* Faults of quorvel-lfdr.exe that only a Windows program can stage, run under Wine by
 * windows.cmake as: windows_faults.exe PROGRAM FOLDER
 * - Ctrl-C while its temporary output file exists: the temporary must be gone afterwards and
 *   the existing output untouched; started with Ctrl-C ignored, it must finish its run. The
 *   window is made deterministic with a named pipe as the --plot target: the program writes
 *   and flushes its --output temporary first, then blocks writing the plot into the pipe, which
 *   this program never reads. Ctrl-C is sent through a console of our own.
 * - An output held open by another program (as a spreadsheet holds a CSV): the run must fail
 *   with status 1, naming the file, and leave it and its folder as they were; also when it is
 *   the second output, after the first was already replaced.
 * - Ctrl-C and full disks in the middle of the commit (in the copy into a target with two
 *   links, after the first rename), staged exactly by the test build's QUORVEL_TEST_FAULT (see
 *   apps/system_win.cpp): every output must be as it was, or the message must name the file
 *   that holds the earlier contents. */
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

static int write_file(const wchar_t *path, const char *data, DWORD n) {
    HANDLE t = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD done;
    const BOOL ok = t != INVALID_HANDLE_VALUE && WriteFile(t, data, n, &done, NULL) && done == n;
    if (t != INVALID_HANDLE_VALUE)
        CloseHandle(t);
    return ok;
}

/* The file's first cap bytes (0-terminated) and its length, or -1. */
static long read_file(const wchar_t *path, char *buf, DWORD cap) {
    HANDLE t = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (t == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER size;
    DWORD got = 0;
    GetFileSizeEx(t, &size);
    ReadFile(t, buf, cap - 1, &got, NULL);
    buf[got] = 0;
    CloseHandle(t);
    return (long)size.QuadPart;
}

static int holds(const wchar_t *dir, const wchar_t *name, const char *text) {
    wchar_t path[MAX_PATH];
    static char buf[1 << 16];
    swprintf(path, MAX_PATH, L"%ls\\%ls", dir, name);
    return read_file(path, buf, sizeof buf) == (long)strlen(text) && strcmp(buf, text) == 0;
}

/* Runs PROGRAM in DIR with ARGS (the bundled example), QUORVEL_TEST_FAULT set to FAULT (none
 * if NULL) and its standard error in DIR\err.txt, read into err. A FAULT that pauses names an
 * event %ls that the program sets at the fault's point: Ctrl-C is sent then. Returns the exit
 * status, or -1. */
static long staged(const wchar_t *program, const wchar_t *dir, const wchar_t *args, const wchar_t *fault,
                   char *err, DWORD cap) {
    wchar_t cmd[4 * MAX_PATH], errpath[MAX_PATH], value[256], event_name[64];
    swprintf(cmd, 4 * MAX_PATH, L"\"%ls\" --example --quiet %ls", program, args);
    swprintf(errpath, MAX_PATH, L"%ls\\err.txt", dir);
    static int serial;
    swprintf(event_name, 64, L"quorvel-faults-%lu-%d", GetCurrentProcessId(), ++serial);
    HANDLE paused = NULL;
    if (fault) {
        swprintf(value, 256, fault, event_name);
        SetEnvironmentVariableW(L"QUORVEL_TEST_FAULT", value);
        if (wcsstr(fault, L"pause"))
            paused = CreateEventW(NULL, TRUE, FALSE, event_name);
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE e = CreateFileW(errpath, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, NULL);
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = e;
    si.hStdError = e;
    const BOOL started = CreateProcessW(NULL, cmd, NULL, NULL, TRUE, 0, NULL, dir, &si, &pi);
    SetEnvironmentVariableW(L"QUORVEL_TEST_FAULT", NULL);
    CloseHandle(e);
    if (!started) {
        printf("cannot start %ls (%lu)\n", program, GetLastError());
        return -1;
    }
    if (paused) {
        HANDLE both[2] = {paused, pi.hProcess};
        if (WaitForMultipleObjects(2, both, FALSE, 60000) != WAIT_OBJECT_0) {
            printf("the program did not reach the point of the fault\n");
            TerminateProcess(pi.hProcess, 99);
            return -1;
        }
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        CloseHandle(paused);
    }
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        printf("the program did not end\n");
        TerminateProcess(pi.hProcess, 99);
        return -1;
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (read_file(errpath, err, cap) < 0)
        err[0] = 0;
    DeleteFileW(errpath);
    return (long)code;
}

/* The commit's faults: each case's outputs start as `old`; afterwards every one must still
 * hold it (both names of the target with two links), with no temporary left. */
static int commit_faults(const wchar_t *program, const wchar_t *dir) {
    static const char old[] = "earlier results\n";
    static char err[4096];
    struct {
        const char *what;
        const wchar_t *fault; /* QUORVEL_TEST_FAULT */
        unsigned long code;   /* the exit status */
    } cases[] = {
        {"Ctrl-C in the copy into a target with two links", L"copy:pause:%ls", 0xC000013AUL},
        {"Ctrl-C after the first rename", L"rename:pause:%ls", 0xC000013AUL},
        {"full disk in the copy into a target with two links", L"copy:fail", 1},
        {"full disk after the first rename", L"rename:fail", 1},
    };
    wchar_t linked[MAX_PATH], twin[MAX_PATH];
    swprintf(linked, MAX_PATH, L"%ls\\linked.csv", dir);
    swprintf(twin, MAX_PATH, L"%ls\\twin.csv", dir);
    int bad = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int in_place = wcsncmp(cases[i].fault, L"copy", 4) == 0;
        DeleteFileW(twin);
        if (!write_file(linked, old, sizeof old - 1) || !CreateHardLinkW(twin, linked, NULL)) {
            printf("%s: cannot make %ls with a second link (%lu)\n", cases[i].what, linked, GetLastError());
            return 1;
        }
        const wchar_t *files[] = {L"single.csv", L"p.json"};
        for (int f = 0; f < 2; ++f) {
            wchar_t path[MAX_PATH];
            swprintf(path, MAX_PATH, L"%ls\\%ls", dir, files[f]);
            write_file(path, old, sizeof old - 1);
        }
        const long code = staged(program, dir, in_place ? L"--output linked.csv --params p.json"
                                                        : L"--output single.csv --params p.json",
                                 cases[i].fault, err, sizeof err);
        const int kept = holds(dir, L"linked.csv", old) && holds(dir, L"twin.csv", old) &&
                         holds(dir, L"single.csv", old) && holds(dir, L"p.json", old);
        const int left = temporaries(dir);
        const int told = cases[i].code != 1 || strstr(err, "every output is as it was") != NULL;
        printf("%s: exit status 0x%lX; outputs %s; temporaries %d\n", cases[i].what, (unsigned long)code,
               kept ? "as they were" : "CHANGED", left);
        if ((unsigned long)code != cases[i].code || !kept || left != 0 || !told) {
            printf("  expected status 0x%lX, every output as it was, no temporary; standard error:\n%s\n",
                   cases[i].code, err);
            bad = 1;
        }
    }
    /* Putting the earlier contents back fails too: the message names the file that holds them. */
    DeleteFileW(twin);
    write_file(linked, old, sizeof old - 1);
    CreateHardLinkW(twin, linked, NULL);
    const long code = staged(program, dir, L"--output linked.csv", L"copy:fail-always", err, sizeof err);
    const char *at = strstr(err, "its earlier contents are in ");
    int kept = 0;
    if (at) {
        char name[MAX_PATH];
        wchar_t wname[MAX_PATH];
        sscanf(at + strlen("its earlier contents are in "), "%259[^;\r\n]", name);
        MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, MAX_PATH);
        static char buf[256];
        kept = read_file(wname, buf, sizeof buf) == (long)(sizeof old - 1) && strcmp(buf, old) == 0;
        DeleteFileW(wname);
    }
    printf("full disk in the copy and in putting it back: exit status %ld; earlier contents %s\n", code,
           kept ? "kept in the file named" : "LOST");
    if (code != 1 || !kept || temporaries(dir) != 0) {
        printf("  standard error:\n%s\n", err);
        bad = 1;
    }
    return bad;
}

/* The second output held open by another program: the first, already replaced, must be put back. */
static int held_second(const wchar_t *program, const wchar_t *dir) {
    static const char old[] = "earlier results\n";
    static char err[4096];
    wchar_t first[MAX_PATH], second[MAX_PATH];
    swprintf(first, MAX_PATH, L"%ls\\first.csv", dir);
    swprintf(second, MAX_PATH, L"%ls\\held.json", dir);
    if (!write_file(first, old, sizeof old - 1) || !write_file(second, old, sizeof old - 1)) {
        printf("held second: cannot write the outputs (%lu)\n", GetLastError());
        return 1;
    }
    HANDLE held = CreateFileW(second, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    const long code = staged(program, dir, L"--output first.csv --params held.json", NULL, err, sizeof err);
    CloseHandle(held);
    const int kept = holds(dir, L"first.csv", old) && holds(dir, L"held.json", old);
    printf("held second: exit status %ld; outputs %s; temporaries %d\n", code, kept ? "as they were" : "CHANGED",
           temporaries(dir));
    if (code != 1 || !kept || temporaries(dir) != 0 || !strstr(err, "held.json") ||
        !strstr(err, "every output is as it was")) {
        printf("  standard error:\n%s\n", err);
        return 1;
    }
    return 0;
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
    bad |= held_second(program, dir);
    bad |= commit_faults(program, dir);
    fflush(stdout);
    return bad;
}

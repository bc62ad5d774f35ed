// Windows side of quorvel-lfdr (system.h): standard handles in binary mode, console control
// events that leave no temporary file, and atomic output through the Win32 API.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601 // Windows 7: SetFileInformationByHandle, GetFinalPathNameByHandleW
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "system.h"

#include "errors.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace qapp::sys {

namespace {

bool g_closed[3];

// Paths arrive in the process code page, that of argv: UTF-8 under the program's manifest
// (quorvel-lfdr.manifest), else the ANSI one. The wide API takes them from there, so that
// every name the command line can carry reaches the file system unchanged.
std::wstring wide(const std::string &s) {
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), &w[0], n);
    return w;
}

std::string narrow(const std::wstring &w) {
    if (w.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// The system's own wording, in English where the system has it, without its final full stop.
std::string errtext(DWORD e) {
    char *buf = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageA(flags, nullptr, e, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<char *>(&buf), 0, nullptr);
    if (n == 0)
        n = FormatMessageA(flags, nullptr, e, 0, reinterpret_cast<char *>(&buf), 0, nullptr);
    std::string s = n ? std::string(buf, n) : std::string();
    if (buf)
        LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    if (s.empty())
        s = "system error " + std::to_string(e);
    return s;
}

[[noreturn]] void fail(const std::string &name, DWORD e) {
    throw OutputError("cannot write " + name + ": " + errtext(e));
}

HANDLE std_handle(int fd) {
    const intptr_t h = _get_osfhandle(fd);
    return h == -1 || h == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

// Files of this run that exist right now and are no output's final name (temporaries, and the
// earlier contents of targets kept during the commit). The console control handler runs on a
// thread of its own (not as an asynchronous signal), so a lock may guard them: it is held while
// such a file is created or removed, and over the whole of OutputFile::commit_all; the handler
// takes it for good before it removes what is left and ends the process, so no file can appear
// after the handler looked. An event while commit_all holds the lock is recorded in g_pending
// first, and commit_all acts on it: it takes back what it did, then lets the handler end the
// process. Once every output is in place (g_complete) the run is complete and an event is
// ignored.
SRWLOCK g_lock = SRWLOCK_INIT;
struct Temp {
    bool used = false;
    HANDLE h = INVALID_HANDLE_VALUE; // open while the file is written
    std::wstring path;
};
constexpr int kSlots = 8;
Temp g_temps[kSlots];
std::atomic<int> g_pending{0};
bool g_complete = false; // under g_lock

struct Locked {
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Marks an open temporary for deletion at its last close (the handle has DELETE access), which
// also happens when the process is terminated; by name if that fails or it is already closed.
void delete_temp(Temp &t) {
    if (t.h != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO d;
        d.DeleteFile = TRUE;
        const BOOL marked = SetFileInformationByHandle(t.h, FileDispositionInfo, &d, sizeof d);
        CloseHandle(t.h);
        t.h = INVALID_HANDLE_VALUE;
        if (!marked)
            DeleteFileW(t.path.c_str());
    } else if (!t.path.empty()) {
        DeleteFileW(t.path.c_str());
    }
    t.used = false;
    t.path.clear();
}

// A recorded file no longer to be removed (renamed, or kept on purpose); its handle is closed.
void forget(int &slot) {
    if (slot < 0)
        return;
    Temp &t = g_temps[slot];
    if (t.h != INVALID_HANDLE_VALUE)
        CloseHandle(t.h);
    t.h = INVALID_HANDLE_VALUE;
    t.used = false;
    t.path.clear();
    slot = -1;
}

#ifdef QUORVEL_TEST_HOOKS
// Test builds only (tests/windows.cmake makes one): QUORVEL_TEST_FAULT=POINT:ACTION stages a
// fault at POINT of the commit, "copy" (after a block of a target rewritten in place) or
// "rename" (after a rename), the first time it is reached. ACTION "pause:EVENT" sets the named
// event EVENT and waits until a console event has been recorded, so that the test's Ctrl-C
// arrives exactly there; "fail" fails the step there as a full disk would; "fail-always" also
// fails putting back the earlier contents of a target rewritten in place.
HANDLE g_recorded = nullptr; // set by the console handler
bool g_fail_always = false;

void test_point(const char *point, const std::string &name) {
    static bool reached = false;
    char buf[512];
    const DWORD n = GetEnvironmentVariableA("QUORVEL_TEST_FAULT", buf, sizeof buf);
    if (reached || n == 0 || n >= sizeof buf)
        return;
    const std::string v(buf, n);
    const std::size_t colon = v.find(':');
    if (colon == std::string::npos || v.compare(0, colon, point) != 0)
        return;
    reached = true;
    const std::string action = v.substr(colon + 1);
    if (action.compare(0, 6, "pause:") == 0) {
        const HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, action.substr(6).c_str());
        if (e) {
            SetEvent(e);
            CloseHandle(e);
            WaitForSingleObject(g_recorded, 60000);
        }
        return;
    }
    g_fail_always = action == "fail-always";
    throw OutputError("cannot write " + name + ": There is not enough space on the disk (staged)");
}
#else
inline void test_point(const char *, const std::string &) {}
#endif

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    g_pending.store(1);
#ifdef QUORVEL_TEST_HOOKS
    SetEvent(g_recorded);
#endif
    AcquireSRWLockExclusive(&g_lock); // never released unless the run is complete
    if (g_complete) {
        ReleaseSRWLockExclusive(&g_lock);
        return TRUE; // every output is in place: the program ends by itself
    }
    // Marked for deletion, not closed: another thread may be writing through the handle, and
    // the termination closes it. By name where marking fails (the file shares deletion).
    for (Temp &t : g_temps) {
        if (!t.used)
            continue;
        FILE_DISPOSITION_INFO d;
        d.DeleteFile = TRUE;
        if (t.h == INVALID_HANDLE_VALUE || !SetFileInformationByHandle(t.h, FileDispositionInfo, &d, sizeof d))
            DeleteFileW(t.path.c_str());
    }
    // The status the default handler gives an interrupted console program.
    TerminateProcess(GetCurrentProcess(), 0xC000013AU);
    return TRUE;
}

std::wstring dir_of(const std::wstring &p) {
    const std::size_t cut = p.find_last_of(L"\\/");
    if (cut == std::wstring::npos)
        return L".";
    return p.substr(0, cut);
}

bool same_path(const std::wstring &a, const std::wstring &b) {
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

void write_all(HANDLE h, const char *data, std::size_t n, const std::string &name) {
    while (n > 0) {
        const DWORD chunk = DWORD(std::min<std::size_t>(n, std::size_t(1) << 30));
        DWORD done = 0;
        if (!WriteFile(h, data, chunk, &done, nullptr))
            fail(name, GetLastError());
        if (done == 0)
            throw OutputError("cannot write " + name + ": no progress");
        data += done;
        n -= done;
    }
}

// Makes a file of a new name dir\.qv-XXXXXXXX (eight hex digits) with make(name, &handle),
// which returns FALSE with GetLastError on failure (the name taken: another is tried), and
// records it in a free slot. A short name of its own beside the target: a target name of 255
// characters still works. Called with g_lock held. Returns the slot, or -1 with *err set.
int make_recorded(const std::wstring &dir, const std::function<BOOL(const std::wstring &, HANDLE *)> &make,
                  DWORD *err) {
    static unsigned long long seed = 0;
    if (seed == 0) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        seed = (static_cast<unsigned long long>(now.QuadPart) << 20) ^ GetCurrentProcessId();
    }
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!g_temps[i].used)
            slot = i;
    if (slot < 0) {
        *err = ERROR_TOO_MANY_OPEN_FILES;
        return -1;
    }
    for (int attempt = 0;; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        wchar_t tail[16];
        static const wchar_t hex[] = L"0123456789abcdef";
        for (int k = 0; k < 8; ++k)
            tail[k] = hex[(seed >> (60 - 4 * k)) & 15];
        tail[8] = L'\0';
        std::wstring name = dir + L"\\.qv-" + tail;
        HANDLE h = INVALID_HANDLE_VALUE;
        if (make(name, &h)) {
            Temp &t = g_temps[slot];
            t.used = true;
            t.h = h;
            t.path = std::move(name);
            return slot;
        }
        const DWORD e = GetLastError();
        if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || attempt >= 100) {
            *err = e;
            return -1;
        }
    }
}

// A file of our own to write and read back, deleted if the process is terminated first.
BOOL create_private(const std::wstring &name, HANDLE *h, DWORD attributes) {
    *h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                     nullptr, CREATE_NEW, attributes, nullptr);
    return *h != INVALID_HANDLE_VALUE;
}

// Copies bytes [0, n) of `from` to the same offsets of `to` (positioned reads and writes),
// counting in *done the bytes that reached `to`; after each block after_block() may stop it
// (true). Returns 0 or the error of the failed call, in *reading whether that was a read.
DWORD copy_bytes(HANDLE from, HANDLE to, long long n, long long *done, bool *reading,
                 const std::function<bool()> &after_block = nullptr) {
    std::vector<char> buf(std::size_t(1) << 20);
    *done = 0;
    while (*done < n) {
        OVERLAPPED at{};
        at.Offset = DWORD(*done & 0xffffffffu);
        at.OffsetHigh = DWORD(*done >> 32);
        DWORD got = 0;
        const DWORD want = DWORD(std::min<long long>(n - *done, (long long)buf.size()));
        if (!ReadFile(from, buf.data(), want, &got, &at) || got == 0) {
            *reading = true;
            return got == 0 && GetLastError() == NO_ERROR ? ERROR_HANDLE_EOF : GetLastError();
        }
        for (DWORD put = 0; put < got;) {
            OVERLAPPED wat{};
            wat.Offset = DWORD(*done & 0xffffffffu);
            wat.OffsetHigh = DWORD(*done >> 32);
            DWORD w = 0;
            if (!WriteFile(to, buf.data() + put, got - put, &w, &wat) || w == 0) {
                *reading = false;
                return w == 0 && GetLastError() == NO_ERROR ? ERROR_WRITE_FAULT : GetLastError();
            }
            put += w;
            *done += w;
        }
        if (after_block && after_block())
            return 0;
    }
    return 0;
}

// A rename over the target. A virus scanner or an indexer may hold the new file or the target
// for a moment: a few tries, under a second in all, before a sharing failure is reported; a
// console event ends the tries when `hold`. Write-through: it returns once the rename is on
// disk. Returns 0 or the error.
DWORD move_over(const std::wstring &from, const std::wstring &to, bool hold) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD e = GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 8 || (hold && g_pending.load()))
            return e;
        Sleep(DWORD(25 * attempt));
    }
}

} // namespace

void init_standard_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        // A handle that names nothing (one the parent closed before passing it on) is as good
        // as none.
        const HANDLE h = std_handle(fd);
        if (h != INVALID_HANDLE_VALUE) {
            SetLastError(NO_ERROR);
            if (GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR)
                continue;
        }
        g_closed[fd] = true;
        // Held by NUL, so that no file opened later takes the number.
        const int got = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (got >= 0 && got != fd) {
            _dup2(got, fd);
            _close(got);
        }
    }
    // Binary standard streams: a table read from standard input keeps its bytes, and the CSV
    // written to standard output ends its lines with "\n" exactly as on Linux (text mode would
    // make each "\r\n"). Messages on standard error keep the console's text mode.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}

bool stdin_closed() { return g_closed[0]; }
bool stdout_closed() { return g_closed[1]; }

bool stdin_is_terminal() {
    DWORD mode;
    return !g_closed[0] && GetConsoleMode(std_handle(0), &mode) != 0;
}

bool stderr_is_terminal() {
    DWORD mode;
    return !g_closed[2] && GetConsoleMode(std_handle(2), &mode) != 0;
}

// Ctrl-C, Ctrl-Break, closing the console window, logoff and shutdown. A program started with
// Ctrl-C ignored (SetConsoleCtrlHandler(NULL, TRUE) in its parent, or a new process group)
// keeps ignoring it: Windows then delivers no Ctrl-C to any handler.
void install_signal_handlers() {
#ifdef QUORVEL_TEST_HOOKS
    g_recorded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#endif
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

InputFile::~InputFile() {
    if (owned && fd >= 0)
        _close(fd);
}

std::unique_ptr<InputFile> standard_input() {
    auto in = std::make_unique<InputFile>();
    in->fd = 0;
    in->name = "<stdin>";
    return in;
}

std::unique_ptr<InputFile> open_input(const std::string &path) {
    if (path == "-")
        return standard_input();
    auto in = std::make_unique<InputFile>();
    in->name = path;
    const std::wstring w = wide(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        throw InputError(path + ": cannot read: is a directory");
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw InputError(path + ": cannot open: " + errtext(GetLastError()));
    in->fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (in->fd < 0) {
        CloseHandle(h);
        throw InputError(path + ": cannot open: out of file descriptors");
    }
    in->owned = true;
    LARGE_INTEGER size;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0)
        in->size = uint64_t(size.QuadPart);
    return in;
}

std::size_t read_some(InputFile &in, char *buf, std::size_t n) {
    const HANDLE h = std_handle(in.fd);
    DWORD got = 0;
    if (ReadFile(h, buf, DWORD(std::min<std::size_t>(n, std::size_t(1) << 30)), &got, nullptr))
        return got;
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF)
        return 0; // the writing end of a pipe was closed: the end of the input
    throw InputError(in.name + ": read error: " + errtext(e));
}

bool read_at(InputFile &in, uint64_t offset, char *buf, std::size_t n) {
    const HANDLE h = std_handle(in.fd);
    // A positioned read of a synchronous handle moves its file pointer: put it back after.
    LARGE_INTEGER zero{}, here;
    if (GetFileType(h) != FILE_TYPE_DISK || !SetFilePointerEx(h, zero, &here, FILE_CURRENT))
        return false;
    std::size_t got = 0;
    bool ok = true;
    while (ok && got < n) {
        OVERLAPPED at{};
        at.Offset = DWORD((offset + got) & 0xffffffffu);
        at.OffsetHigh = DWORD((offset + got) >> 32);
        DWORD r = 0;
        ok = ReadFile(h, buf + got, DWORD(std::min<std::size_t>(n - got, std::size_t(1) << 30)), &r, &at) && r > 0;
        got += r;
    }
    return SetFilePointerEx(h, here, nullptr, FILE_BEGIN) && ok;
}

std::size_t read_some_at(InputFile &in, uint64_t offset, char *buf, std::size_t n) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset & 0xffffffffu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (ReadFile(std_handle(in.fd), buf, DWORD(std::min<std::size_t>(n, std::size_t(1) << 30)), &got, &at))
        return got;
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF)
        return 0;
    throw InputError(in.name + ": read error: " + errtext(e));
}

struct OutputFile::Impl {
    enum Kind { kStdout, kDirect, kReplace, kInPlace } kind = kReplace;
    std::string name;    // as the user gave it
    std::wstring target; // the real file (links resolved), or the device as given
    HANDLE h = INVALID_HANDLE_VALUE;
    int slot = -1;
    bool exists = false;            // a file on disk, described by info
    bool char_device = false;       // NUL, CON, serial ports: may take several outputs
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD attributes = FILE_ATTRIBUTE_NORMAL; // given to the replacement

    // The commit (commit_all). How a step is taken back: the new file removed (there was none),
    // the earlier file moved back from its second link, the earlier contents copied back into
    // a target rewritten in place, or not at all (no second link could be made).
    enum Undo { kUnlink, kRelink, kRestore, kNone } undo = kNone;
    int old_slot = -1;              // the earlier contents: a second link to them, or a copy
    HANDLE out = INVALID_HANDLE_VALUE; // a target rewritten in place, open
    long long old_size = 0, new_size = 0;
    long long changed = 0;          // bytes from the start of such a target that may differ
    bool done = false;              // the step is complete

    std::string old_name() const { return old_slot >= 0 ? narrow(g_temps[old_slot].path) : std::string(); }
    void remove_temp_locked() {
        if (slot >= 0) {
            delete_temp(g_temps[slot]);
            slot = -1;
            h = INVALID_HANDLE_VALUE;
        }
        if (old_slot >= 0) {
            delete_temp(g_temps[old_slot]);
            old_slot = -1;
        }
        if (out != INVALID_HANDLE_VALUE) {
            CloseHandle(out);
            out = INVALID_HANDLE_VALUE;
        }
    }
    void remove_temp() {
        Locked l;
        remove_temp_locked();
    }
    void close_direct() {
        if (kind == kDirect && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
    }
};

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputFile::~OutputFile() {
    if (!impl_)
        return;
    impl_->close_direct();
    impl_->remove_temp();
}

const std::string &OutputFile::name() const { return impl_->name; }

bool OutputFile::direct() const { return impl_->kind == Impl::kStdout || impl_->kind == Impl::kDirect; }

std::unique_ptr<OutputFile> OutputFile::standard_output() {
    auto impl = std::make_unique<Impl>();
    impl->kind = Impl::kStdout;
    impl->name = "standard output";
    const HANDLE h = std_handle(1);
    if (!g_closed[1] && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(h, &impl->info))
        impl->exists = true; // redirected to a file: --params or --plot may not name it too
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

namespace {

// Whether a file of the folder can be made (the temporary's and the kept link's right): a file
// of a new name made and deleted at once (at its close, also if the process is ended).
DWORD folder_error(const std::wstring &dir) {
    Locked l;
    DWORD err = 0;
    const int slot = make_recorded(dir, [](const std::wstring &name, HANDLE *h) {
        *h = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        return *h != INVALID_HANDLE_VALUE;
    }, &err);
    if (slot < 0)
        return err;
    CloseHandle(g_temps[slot].h);
    g_temps[slot] = Temp();
    return 0;
}

} // namespace

std::unique_ptr<OutputFile> OutputFile::prepare(const std::string &path) {
    auto impl = std::make_unique<Impl>();
    impl->name = path;
    const std::wstring w = wide(path);
    if (w.empty())
        throw OutputError("cannot write " + path + ": empty file name");
    // The device namespace (named pipes, serial ports, raw disks) is written as given. It is
    // not opened to look at it: that would take the instance of a named pipe meant for the run.
    if (w.size() > 4 && (w[0] == L'\\' || w[0] == L'/') && (w[1] == L'\\' || w[1] == L'/') && w[2] == L'.' &&
        (w[3] == L'\\' || w[3] == L'/')) {
        impl->kind = Impl::kDirect;
        impl->target = w;
        return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
    }
    // Everything the commit needs is checked here, before the input is read, so that no run
    // fails after its fit for a reason that was there from the start.
    // Opened only to look at it: links (symbolic links, junctions) are followed to the file.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        struct Closer {
            HANDLE h;
            ~Closer() { CloseHandle(h); }
        } closer{h};
        const DWORD type = GetFileType(h);
        if (type != FILE_TYPE_DISK) {
            impl->kind = Impl::kDirect; // a device or a pipe, written as given
            impl->char_device = type == FILE_TYPE_CHAR;
            impl->target = w;
            return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
        }
        if (!GetFileInformationByHandle(h, &impl->info))
            fail(path, GetLastError());
        if (impl->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            throw OutputError("cannot write " + path + ": is a directory");
        // A read-only file is one Windows protects from replacement: say so now, not after the run.
        if (impl->info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            throw OutputError("cannot write " + path + ": the file is read-only");
        std::vector<wchar_t> buf(MAX_PATH);
        for (;;) {
            const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
            if (n == 0)
                fail(path, GetLastError());
            if (n < buf.size()) {
                impl->target.assign(buf.data(), n);
                break;
            }
            buf.resize(n + 1);
        }
        impl->exists = true;
        impl->attributes = impl->info.dwFileAttributes &
                           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (impl->attributes == 0)
            impl->attributes = FILE_ATTRIBUTE_NORMAL;
        impl->kind = impl->info.nNumberOfLinks > 1 ? Impl::kInPlace : Impl::kReplace;
        // The rights the commit uses: deleting the file's name (to replace it), or reading and
        // writing it (to keep its earlier contents and rewrite it in place). A file held open
        // by another program now may be free by then: only a refusal of the right counts.
        const DWORD rights = impl->kind == Impl::kReplace ? DELETE : GENERIC_READ | GENERIC_WRITE;
        const HANDLE probe = CreateFileW(impl->target.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            fail(path, ERROR_ACCESS_DENIED);
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        if (const DWORD e = folder_error(dir_of(impl->target)))
            throw OutputError("cannot write " + path + ": folder " + narrow(dir_of(w)) + ": " + errtext(e));
        return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
    }
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND) {
        if (e == ERROR_PATH_NOT_FOUND)
            throw OutputError("cannot write " + path + ": its folder does not exist");
        fail(path, e);
    }
    // A new file: its full path names it for same_file, and its folder must be one.
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    const DWORD got = n ? GetFullPathNameW(w.c_str(), n, &full[0], nullptr) : 0;
    if (got == 0 || got >= n)
        fail(path, GetLastError());
    full.resize(got);
    const std::wstring dir = dir_of(full);
    const DWORD attrs = GetFileAttributesW((dir.size() == 2 && dir[1] == L':' ? dir + L"\\" : dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
        throw OutputError("cannot write " + path + ": folder " + narrow(dir) + ": " + errtext(GetLastError()));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
        throw OutputError("cannot write " + path + ": " + narrow(dir) + " is not a folder");
    if (const DWORD fe = folder_error(dir))
        throw OutputError("cannot write " + path + ": folder " + narrow(dir) + ": " + errtext(fe));
    impl->target = full;
    impl->kind = Impl::kReplace;
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

bool OutputFile::same_file(const OutputFile &other) const {
    const Impl &a = *impl_, &b = *other.impl_;
    if (a.kind == Impl::kStdout && b.kind == Impl::kStdout)
        return true;
    if (a.char_device || b.char_device)
        return false;
    if (a.exists && b.exists)
        return a.info.dwVolumeSerialNumber == b.info.dwVolumeSerialNumber &&
               a.info.nFileIndexHigh == b.info.nFileIndexHigh && a.info.nFileIndexLow == b.info.nFileIndexLow;
    if (a.exists || b.exists || a.kind == Impl::kStdout || b.kind == Impl::kStdout)
        return false;
    return same_path(a.target, b.target);
}

bool OutputFile::overwrites_input(const std::string &input) const {
    const Impl &m = *impl_;
    if (!m.exists)
        return false; // an input exists, so a new file is not it
    BY_HANDLE_FILE_INFORMATION in{};
    if (input == "-") {
        const HANDLE h = std_handle(0);
        if (g_closed[0] || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(h, &in))
            return false;
    } else {
        const HANDLE h = CreateFileW(wide(input).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &in);
        CloseHandle(h);
        if (!ok)
            return false;
    }
    return in.dwVolumeSerialNumber == m.info.dwVolumeSerialNumber && in.nFileIndexHigh == m.info.nFileIndexHigh &&
           in.nFileIndexLow == m.info.nFileIndexLow;
}

void OutputFile::open() {
    Impl &m = *impl_;
    if (m.kind == Impl::kStdout) {
        if (g_closed[1])
            throw OutputError("cannot write standard output: it is closed");
        m.h = std_handle(1);
        return;
    }
    if (m.kind == Impl::kDirect) {
        m.h = CreateFileW(m.target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        if (m.h == INVALID_HANDLE_VALUE)
            fail(m.name, GetLastError());
        return;
    }
    Locked l;
    DWORD err = 0;
    const DWORD attributes = m.attributes;
    m.slot = make_recorded(dir_of(m.target), [&](const std::wstring &name, HANDLE *h) {
        return create_private(name, h, attributes);
    }, &err);
    if (m.slot < 0)
        fail(m.name, err);
    m.h = g_temps[m.slot].h;
}

void OutputFile::write(const char *data, std::size_t n) { write_all(impl_->h, data, n, impl_->name); }

void OutputFile::finish() {
    Impl &m = *impl_;
    if (m.kind == Impl::kStdout) {
        // A file behind standard output is flushed, so that a failure to store it is heard of;
        // a pipe or console is not (flushing a pipe waits for its reader).
        if (GetFileType(m.h) == FILE_TYPE_DISK && !FlushFileBuffers(m.h))
            fail(m.name, GetLastError());
        return;
    }
    if (m.kind == Impl::kDirect) {
        const HANDLE h = m.h;
        m.h = INVALID_HANDLE_VALUE;
        if (!CloseHandle(h))
            fail(m.name, GetLastError());
        return;
    }
    if (!FlushFileBuffers(m.h))
        fail(m.name, GetLastError());
}

void OutputFile::discard() {
    impl_->close_direct();
    impl_->remove_temp();
}

namespace {

using Impl = OutputFile::Impl;

bool set_size(HANDLE h, long long size) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

// Before the commit point (g_lock held): keeps what the target holds now, so that its step
// can be taken back, and changes nothing in the target.
void keep_earlier(Impl &m) {
    const std::wstring dir = dir_of(m.target);
    Temp &t = g_temps[m.slot];
    DWORD err = 0;
    if (m.kind == Impl::kReplace) {
        // The temporary is complete (flushed by finish): closed, as the move wants it.
        CloseHandle(t.h);
        t.h = m.h = INVALID_HANDLE_VALUE;
        // A target that another program holds open without sharing its deletion can neither be
        // replaced while it is held nor have a second link of it removed: it gets none, and is
        // replaced last, after everything that can be taken back (if it is let go in time).
        const HANDLE probe = CreateFileW(m.target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
            m.undo = Impl::kNone;
            return;
        }
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        // A second link keeps the earlier file for the move back, and costs no space.
        const std::wstring target = m.target;
        m.old_slot = make_recorded(dir, [&](const std::wstring &name, HANDLE *) {
            return CreateHardLinkW(name.c_str(), target.c_str(), nullptr);
        }, &err);
        if (m.old_slot >= 0)
            m.undo = Impl::kRelink;
        else if (err == ERROR_FILE_NOT_FOUND)
            m.undo = Impl::kUnlink; // nothing there: taken back by removing the new file
        else
            m.undo = Impl::kNone;   // no hard links here (FAT, some shares): cannot be taken back
        return;
    }
    // Rewritten in place: a copy of its earlier contents on disk first. (No space is reserved
    // for the new contents: a full disk half-way is answered by copying the earlier ones back,
    // which needs none.)
    m.out = CreateFileW(m.target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER old, size;
    if (m.out == INVALID_HANDLE_VALUE || !GetFileSizeEx(m.out, &old) || !GetFileSizeEx(m.h, &size))
        fail(m.name, GetLastError());
    m.old_size = old.QuadPart;
    m.new_size = size.QuadPart;
    m.old_slot = make_recorded(dir, [](const std::wstring &name, HANDLE *h) {
        return create_private(name, h, FILE_ATTRIBUTE_NORMAL);
    }, &err);
    if (m.old_slot < 0)
        throw OutputError("cannot write " + m.name + ": keeping its earlier contents: " + errtext(err));
    long long copied = 0;
    bool reading = false;
    DWORD e = copy_bytes(m.out, g_temps[m.old_slot].h, m.old_size, &copied, &reading);
    if (e == 0 && !FlushFileBuffers(g_temps[m.old_slot].h))
        e = GetLastError();
    if (e != 0)
        throw OutputError("cannot write " + m.name + ": keeping its earlier contents: " + errtext(e));
    m.undo = Impl::kRestore;
}

// One step of the commit (g_lock held); throws OutputError. A target rewritten in place stops
// between blocks when `hold` and a console event has arrived: it is then not done, and taken
// back by the caller.
void put_in_place(Impl &m, bool hold) {
    if (m.kind == Impl::kReplace) {
        if (const DWORD e = move_over(g_temps[m.slot].path, m.target, hold)) {
            if (hold && g_pending.load())
                return; // a console event during the tries: nothing done
            fail(m.name, e);
        }
        forget(m.slot); // the temporary's name is gone: it is the target now
        m.done = true;
        test_point("rename", m.name);
        return;
    }
    bool reading = false;
    const std::string name = m.name;
    const DWORD e = copy_bytes(m.h, m.out, m.new_size, &m.changed, &reading, [&] {
        test_point("copy", name);
        return hold && g_pending.load() != 0;
    });
    if (e != 0 && reading)
        throw OutputError("cannot write " + m.name + ": reading back the temporary file: " + errtext(e));
    if (e != 0)
        fail(m.name, e);
    if (m.changed < m.new_size)
        return;
    m.changed = std::max(m.new_size, m.old_size); // the cut below may remove earlier bytes
    if (!set_size(m.out, m.new_size) || !FlushFileBuffers(m.out))
        fail(m.name, GetLastError());
    m.done = true;
}

// Takes a step back (whole or begun); returns why it could not be, or "".
std::string take_back(Impl &m) {
    switch (m.undo) {
    case Impl::kUnlink:
        if (m.done && !DeleteFileW(m.target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            return errtext(GetLastError());
        break;
    case Impl::kRelink:
        if (m.done) {
            if (const DWORD e = move_over(g_temps[m.old_slot].path, m.target, false))
                return errtext(e);
            forget(m.old_slot);
        }
        break;
    case Impl::kRestore:
        if (m.changed > 0) {
#ifdef QUORVEL_TEST_HOOKS
            if (g_fail_always)
                return errtext(ERROR_DISK_FULL) + " (staged)";
#endif
            long long put = 0;
            bool reading = false;
            DWORD e = copy_bytes(g_temps[m.old_slot].h, m.out, std::min(m.changed, m.old_size), &put, &reading);
            if (e == 0 && (!set_size(m.out, m.old_size) || !FlushFileBuffers(m.out)))
                e = GetLastError();
            if (e != 0)
                return errtext(e);
            m.changed = 0;
        }
        break;
    case Impl::kNone:
        if (m.done)
            return "it cannot be taken back";
        break;
    }
    m.done = false;
    return "";
}

} // namespace

void OutputFile::commit_all(std::initializer_list<OutputFile *> files) {
    std::vector<Impl *> steps;
    for (OutputFile *f : files)
        if (f && !f->direct())
            steps.push_back(f->impl_.get());
    if (steps.empty())
        return;
    // The lock is held from here to the end: a console event is recorded and waits for it.
    AcquireSRWLockExclusive(&g_lock);
    // A console event that must end the process: let the handler, which waits for the lock, end
    // it (it removes what is left).
    auto end_by_event = [] {
        ReleaseSRWLockExclusive(&g_lock);
        for (;;)
            Sleep(INFINITE);
    };
    // Before the commit point no target changes: a console event ends the process (which
    // removes what was made), and a failure is reported by the caller, which discards the outputs.
    for (Impl *m : steps) {
        if (g_pending.load())
            end_by_event();
        try {
            keep_earlier(*m);
        } catch (...) {
            ReleaseSRWLockExclusive(&g_lock);
            throw;
        }
    }
    // In place first (the copies that take time), then the moves that can be taken back, then
    // those that cannot: once one of those is done, the commit point is passed.
    auto rank = [](const Impl *m) { return m->undo == Impl::kRestore ? 0 : m->undo == Impl::kNone ? 2 : 1; };
    std::stable_sort(steps.begin(), steps.end(), [&](const Impl *a, const Impl *b) { return rank(a) < rank(b); });

    std::string failure;
    bool event = false;
    bool final = false; // past the commit point: events are ignored, what is done stays
    for (Impl *m : steps) {
        if (!final && (event = g_pending.load() != 0))
            break;
        final = final || m->undo == Impl::kNone;
        try {
            put_in_place(*m, !final);
        } catch (const OutputError &e) {
            failure = e.what();
            break;
        }
        if (!m->done) {
            event = true;
            break;
        }
    }
    if (failure.empty() && !event && !final)
        event = g_pending.load() != 0; // the commit point: after the last step that can be taken back
    if (failure.empty() && !event) {
        // Every output is in place; the earlier contents go. An event from now on is ignored:
        // the run is complete, and ends at once.
        for (Impl *m : steps) {
            if (m->old_slot >= 0)
                delete_temp(g_temps[m->old_slot]);
            m->old_slot = -1;
            if (m->kind == Impl::kInPlace)
                m->remove_temp_locked();
        }
        g_complete = true;
        ReleaseSRWLockExclusive(&g_lock);
        return;
    }

    // A failure or a console event: every step taken back, the last first.
    std::string notes;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        Impl &m = **it;
        const std::string why = take_back(m);
        if (why.empty())
            continue;
        std::string note = m.undo == Impl::kNone ? m.name + " holds the new results"
                           : m.undo == Impl::kUnlink ? m.name + " could not be removed (" + why + "): it holds the new results"
                           : m.undo == Impl::kRestore ? m.name + " could not be put back (" + why + ") and is damaged"
                           : m.name + " could not be put back (" + why + "): it holds the new results";
        if (m.old_slot >= 0) {
            note += ", its earlier contents are in " + m.old_name();
            forget(m.old_slot); // kept: it is what is left of them
        }
        notes += note + "; ";
    }
    const std::string state = notes.empty() ? "every output is as it was" : notes + "every other output is as it was";
    if (event || g_pending.load()) {
        if (!failure.empty() || !notes.empty()) {
            const std::string line = "quorvel-lfdr: " + (failure.empty() ? "interrupted" : failure) + "; " + state + "\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
        end_by_event();
    }
    ReleaseSRWLockExclusive(&g_lock);
    throw OutputError(failure + "; " + state);
}

} // namespace qapp::sys

// POSIX side of quorvel-lfdr: standard descriptors, signals that leave no temporary file, and
// atomic output (temporary beside the real target, mode and owner kept; at commit every target
// replaced or none, its earlier contents kept until all are in place).
#include "system.h"

#include "errors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace qapp::sys {

namespace {

bool g_closed[3];
mode_t g_umask = 022;

std::string errtext(int e) { return std::strerror(e); }

// Files of this run that exist right now and are no output's final name (temporaries, and the
// earlier contents of targets kept during the commit), for the signal handler. Fixed buffers
// and atomic flags: the handler may only read them and call unlink.
constexpr int kSlots = 8;
char g_temp[kSlots][PATH_MAX + 16];
volatile sig_atomic_t g_used[kSlots];

// Set while OutputFile::commit_all puts the outputs in place, and left set once they are: a
// signal is then only recorded in g_pending (the first one), for commit_all to act on.
std::atomic<int> g_holding{0};
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE};

extern "C" void on_signal(int sig) {
    if (g_holding.load()) {
        int none = 0;
        g_pending.compare_exchange_strong(none, sig);
        return;
    }
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i])
            ::unlink(g_temp[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered when the handler returns: the default action ends the program
}

// Blocks the handled signals while a file and its slot change together, so that no signal
// finds a file that is not yet in its slot.
struct SignalBlock {
    sigset_t old;
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kSignals)
            sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Makes a file of a new name dir/.qv-XXXXXX (six random letters and digits) with make(name),
// which returns a descriptor or 0, or -1 with errno (EEXIST: another name is tried), and
// records it in a free slot for the signal handler. A short name of its own, not the target's
// name with a suffix: a target name of 255 bytes must still work. Returns the slot, the
// descriptor in *fd; -1 with errno set on failure.
int make_recorded(const std::string &dir, const std::function<int(const char *)> &make, int *fd) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uint64_t state = 0;
    if (state == 0) {
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        state = (uint64_t(ts.tv_nsec) ^ uint64_t(ts.tv_sec) << 30 ^ uint64_t(::getpid()) << 12) | 1;
    }
    const std::string prefix = dir + "/.qv-";
    if (prefix.size() + 7 > sizeof g_temp[0]) {
        errno = ENAMETOOLONG;
        return -1;
    }
    SignalBlock block;
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!g_used[i])
            slot = i;
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int k = 0; k < 6; ++k) {
            state ^= state >> 12;  // xorshift64*
            state ^= state << 25;
            state ^= state >> 27;
            name += kChars[((state * 2685821657736338717ULL) >> 32) % 62];
        }
        std::memcpy(g_temp[slot], name.c_str(), name.size() + 1);
        const int r = make(g_temp[slot]);
        if (r >= 0) {
            g_used[slot] = 1;
            if (fd)
                *fd = r;
            return slot;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// A recorded file no longer to be removed by the handler (renamed, or kept on purpose).
void forget(int &slot) {
    if (slot >= 0) {
        SignalBlock b;
        g_used[slot] = 0;
        slot = -1;
    }
}

void remove_recorded(int &slot) {
    if (slot >= 0) {
        SignalBlock b;
        ::unlink(g_temp[slot]);
        g_used[slot] = 0;
        slot = -1;
    }
}

std::string dir_of(const std::string &p) {
    const std::size_t cut = p.find_last_of('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : p.substr(0, cut);
}

std::string base_of(const std::string &p) {
    const std::size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

void write_all(int fd, const char *data, std::size_t n, const std::string &name) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            throw OutputError("cannot write " + name + ": " + errtext(errno));
        if (w == 0)
            throw OutputError("cannot write " + name + ": no progress");
        data += w;
        n -= std::size_t(w);
    }
}

// Copies bytes [0, n) of `from` to the same offsets of `to`, counting in *done the bytes that
// reached `to` (also when it fails), and between blocks stops early when stop() says so.
// Returns 0, the errno of a failed write, or minus that of a failed read.
int copy_bytes(int from, int to, off_t n, off_t *done, bool (*stop)() = nullptr) {
    std::vector<char> buf(std::size_t(1) << 20);
    *done = 0;
    while (*done < n) {
        if (stop && stop())
            return 0;
        const std::size_t want = std::size_t(std::min<off_t>(n - *done, off_t(buf.size())));
        const ssize_t r = ::pread(from, buf.data(), want, *done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -(r < 0 ? errno : EIO);
        for (ssize_t put = 0; put < r;) {
            const ssize_t w = ::pwrite(to, buf.data() + put, std::size_t(r - put), *done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            put += w;
            *done += w;
        }
    }
    return 0;
}

bool signal_pending() { return g_pending.load() != 0; }

void sync_folder(const std::string &dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace

void init_standard_streams() {
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            g_closed[fd] = true;
            // open returns the lowest free number, which is fd itself.
            const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (got >= 0 && got != fd) {
                ::dup2(got, fd);
                ::close(got);
            }
        }
    g_umask = ::umask(0);
    ::umask(g_umask);
}

bool stdin_closed() { return g_closed[0]; }
bool stdout_closed() { return g_closed[1]; }
bool stdin_is_terminal() { return !g_closed[0] && ::isatty(0); }
bool stderr_is_terminal() { return !g_closed[2] && ::isatty(2); }

void install_signal_handlers() {
    for (int s : kSignals) {
        struct sigaction old;
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;  // nohup and friends: what was ignored stays ignored
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        // The handler returns while the outputs are put in place: calls then carry on.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int t : kSignals)
            sigaddset(&sa.sa_mask, t);
        ::sigaction(s, &sa, nullptr);
    }
}

InputFile::~InputFile() {
    if (owned && fd >= 0)
        ::close(fd);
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
    in->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in->fd < 0)
        throw InputError(path + ": cannot open: " + errtext(errno));
    in->owned = true;
    struct stat st;
    if (::fstat(in->fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw InputError(path + ": cannot read: is a directory");
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        in->size = uint64_t(st.st_size);
    return in;
}

std::size_t read_some(InputFile &in, char *buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(in.fd, buf, n);
        if (r >= 0)
            return std::size_t(r);
        if (errno != EINTR)
            throw InputError(in.name + ": read error: " + errtext(errno));
    }
}

bool read_at(InputFile &in, uint64_t offset, char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(in.fd, buf + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += std::size_t(r);
    }
    return true;
}

std::size_t read_some_at(InputFile &in, uint64_t offset, char *buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::pread(in.fd, buf, n, off_t(offset));
        if (r >= 0)
            return std::size_t(r);
        if (errno != EINTR)
            throw InputError(in.name + ": read error: " + errtext(errno));
    }
}

struct OutputFile::Impl {
    enum Kind { kStdout, kDirect, kReplace, kInPlace } kind = kReplace;
    std::string name;    // as the user gave it
    std::string target;  // the real file (symlinks resolved)
    int fd = -1;         // the temporary, or the file written directly
    int slot = -1;       // the temporary's record for the signal handler
    int inherited = -1;    // /dev/stdout, /dev/fd/N: write to descriptor N as it is
    bool exists = false;
    struct stat st {};     // of the existing target
    dev_t dir_dev = 0;     // of the target's folder
    ino_t dir_ino = 0;

    // The commit (commit_all). How a step is taken back: the new file removed (there was none),
    // the earlier file renamed back from its second link, the earlier contents copied back
    // into a target rewritten in place, or not at all (no second link could be made).
    enum Undo { kUnlink, kRelink, kRestore, kNone } undo = kNone;
    int old_slot = -1;     // the earlier contents: a second link to them, or a copy
    int out = -1;          // a target rewritten in place, open
    off_t old_size = 0, new_size = 0;
    off_t changed = 0;     // bytes from the start of such a target that may differ from before
    bool reserved = false; // space reserved beyond its end for the new contents
    bool done = false;     // the step is complete

    std::string old_name() const { return old_slot >= 0 ? g_temp[old_slot] : ""; }
    // Gives back the space reserved beyond the end of a target rewritten in place (beyond its
    // end as it is now: never any of its bytes).
    void unreserve() {
#ifdef FALLOC_FL_PUNCH_HOLE
        struct stat now;
        if (reserved && ::fstat(out, &now) == 0 && new_size > now.st_size)
            (void)::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, now.st_size, new_size - now.st_size);
#endif
        reserved = false;
    }
    void remove_temp() {
        if (fd >= 0 && kind != kStdout) {
            ::close(fd);
            fd = -1;
        }
        if (out >= 0) {
            if (!done)
                unreserve();
            ::close(out);
            out = -1;
        }
        remove_recorded(slot);
        remove_recorded(old_slot);
    }
};

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputFile::~OutputFile() {
    if (impl_)
        impl_->remove_temp();
}

const std::string &OutputFile::name() const { return impl_->name; }

bool OutputFile::direct() const { return impl_->kind == Impl::kStdout || impl_->kind == Impl::kDirect; }

std::unique_ptr<OutputFile> OutputFile::standard_output() {
    auto impl = std::make_unique<Impl>();
    impl->kind = Impl::kStdout;
    impl->name = "standard output";
    struct stat st;
    if (::fstat(1, &st) == 0 && !g_closed[1]) {
        impl->exists = true;
        impl->st = st;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

namespace {

// Permission as the program's effective user has it (what open and rename will check).
int access_error(const std::string &path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

} // namespace

std::unique_ptr<OutputFile> OutputFile::prepare(const std::string &path) {
    auto impl = std::make_unique<Impl>();
    impl->name = path;
    const std::string what = "cannot write " + path + ": ";
    // Follow symlinks to the real target. Through /proc (e.g. /dev/stdout -> /proc/self/fd/1)
    // the "links" name open descriptors, not files: those are opened as given.
    // A name for a descriptor we already hold: write to it as it is (its offset, its append
    // mode), never reopen it, which would truncate or rewind what the shell set up.
    int fdnum = -1;
    if (path == "/dev/stdout")
        fdnum = 1;
    else if (path == "/dev/stderr")
        fdnum = 2;
    else
        for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"})
            if (starts_with(path, prefix) && path.size() > std::strlen(prefix) &&
                path.find_first_not_of("0123456789", std::strlen(prefix)) == std::string::npos &&
                path.size() - std::strlen(prefix) < 9)
                fdnum = std::atoi(path.c_str() + std::strlen(prefix));
    if (fdnum >= 0) {
        struct stat st;
        if (::fstat(fdnum, &st) != 0 || (fdnum < 3 && g_closed[fdnum]))
            throw OutputError(what + "descriptor " + std::to_string(fdnum) + " is not open");
        impl->exists = true;
        impl->st = st;
        impl->inherited = fdnum;
        impl->target = path;
        impl->kind = Impl::kDirect;
        return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
    }
    std::string p = path;
    bool via_proc = starts_with(p, "/proc/");
    for (int hops = 0;; ++hops) {
        if (hops > 40)
            throw OutputError(what + "too many levels of symbolic links");
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT)
                throw OutputError(what + errtext(errno));
            break;
        }
        if (!S_ISLNK(st.st_mode))
            break;
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t len = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (len < 0)
            throw OutputError(what + errtext(errno));
        const std::string link(buf.data(), std::size_t(len));
        p = !link.empty() && link[0] == '/' ? link : dir_of(p) + "/" + link;
        via_proc = via_proc || starts_with(p, "/proc/");
    }
    // Everything the commit needs is checked here, before the input is read, so that no run
    // fails after its fit for a reason that was there from the start. As a shell's redirection
    // would, a file that is not writable is refused, also where replacing it would succeed.
    struct stat st;
    const std::string opened = via_proc ? path : p;
    if (::stat(opened.c_str(), &st) == 0) {
        impl->exists = true;
        impl->st = st;
        if (S_ISDIR(st.st_mode))
            throw OutputError(what + "is a directory");
        impl->target = opened;
        if (!S_ISREG(st.st_mode) || via_proc) {
            impl->kind = Impl::kDirect;
            if (const int e = access_error(opened, W_OK))
                throw OutputError(what + errtext(e));
            return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
        }
        impl->kind = st.st_nlink > 1 ? Impl::kInPlace : Impl::kReplace;
        if (const int e = access_error(opened, W_OK))
            throw OutputError(what + errtext(e) + (e == EACCES ? " (the file is read-only)" : ""));
        // Its earlier contents are copied aside before it is rewritten in place.
        if (impl->kind == Impl::kInPlace)
            if (const int e = access_error(opened, R_OK))
                throw OutputError(what + errtext(e) +
                                  " (it has several links, so it is rewritten in place, and its earlier "
                                  "contents are read first to be kept until then)");
    } else {
        if (errno != ENOENT)
            throw OutputError(what + errtext(errno));
        if (via_proc)
            throw OutputError(what + "no such file");
        impl->target = p;
        impl->kind = Impl::kReplace;
    }
    // The folder takes the temporary file (and the second link that keeps the earlier file),
    // and the rename over the target.
    const std::string dir = dir_of(impl->target);
    struct stat ds;
    if (::stat(dir.c_str(), &ds) != 0)
        throw OutputError(what + "folder " + dir + ": " + errtext(errno));
    if (!S_ISDIR(ds.st_mode))
        throw OutputError(what + dir + " is not a folder");
    if (const int e = access_error(dir, W_OK | X_OK))
        throw OutputError(what + "folder " + dir + ": " + errtext(e));
    if (dir.size() + std::strlen("/.qv-XXXXXX") >= sizeof g_temp[0])
        throw OutputError(what + "path too long");
    // In a sticky folder (as /tmp) only the file's owner, the folder's owner and root may
    // replace it.
    const uid_t me = ::geteuid();
    if (impl->exists && impl->kind == Impl::kReplace && (ds.st_mode & S_ISVTX) && me != 0 && st.st_uid != me &&
        ds.st_uid != me)
        throw OutputError(what + "only its owner may replace it (it is in the sticky folder " + dir + ")");
    impl->dir_dev = ds.st_dev;
    impl->dir_ino = ds.st_ino;
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

bool OutputFile::same_file(const OutputFile &other) const {
    const Impl &a = *impl_, &b = *other.impl_;
    if (a.kind == Impl::kStdout && b.kind == Impl::kStdout)
        return true;
    if (a.exists && b.exists)
        // Devices such as /dev/null may take several outputs; files may not.
        return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && !S_ISCHR(a.st.st_mode);
    if (!a.exists && !b.exists)
        return a.dir_dev == b.dir_dev && a.dir_ino == b.dir_ino && base_of(a.target) == base_of(b.target);
    return false;
}

bool OutputFile::overwrites_input(const std::string &input) const {
    const Impl &m = *impl_;
    // An input exists, so a new file is not it; a device may be read and written at once.
    if (!m.exists || S_ISCHR(m.st.st_mode))
        return false;
    struct stat st;
    if (input == "-" ? g_closed[0] || ::fstat(0, &st) != 0 : ::stat(input.c_str(), &st) != 0)
        return false;
    return st.st_dev == m.st.st_dev && st.st_ino == m.st.st_ino;
}

void OutputFile::open() {
    Impl &m = *impl_;
    if (m.kind == Impl::kStdout) {
        if (g_closed[1])
            throw OutputError("cannot write standard output: it is closed");
        m.fd = 1;
        return;
    }
    if (m.kind == Impl::kDirect && m.inherited >= 0) {
        m.fd = ::fcntl(m.inherited, F_DUPFD_CLOEXEC, 3);
        if (m.fd < 0)
            throw OutputError("cannot write " + m.name + ": " + errtext(errno));
        return;
    }
    if (m.kind == Impl::kDirect) {
        m.fd = ::open(m.target.c_str(), O_WRONLY | O_CLOEXEC | (S_ISREG(m.st.st_mode) ? O_TRUNC : 0));
        if (m.fd < 0)
            throw OutputError("cannot write " + m.name + ": " + errtext(errno));
        return;
    }
    m.slot = make_recorded(dir_of(m.target), [](const char *name) {
        return ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }, &m.fd);
    if (m.slot < 0)
        throw OutputError("cannot write " + m.name + ": " + errtext(errno));
    mode_t mode = 0666 & ~g_umask;
    if (m.exists) {
        mode = m.st.st_mode & 07777;
        // Keeping the owner needs privilege; without it the file is ours, as any new file.
        if (::fchown(m.fd, m.st.st_uid, m.st.st_gid) != 0) {
        }
    }
    if (::fchmod(m.fd, mode) != 0)
        throw OutputError("cannot write " + m.name + ": " + errtext(errno));
}

void OutputFile::write(const char *data, std::size_t n) {
    write_all(impl_->fd, data, n, impl_->name);
}

void OutputFile::finish() {
    Impl &m = *impl_;
    if (m.kind == Impl::kStdout) {
        // Closing is the last chance to hear of a failed write (NFS, some devices).
        if (::close(1) != 0 && errno != EINTR)
            throw OutputError("cannot write standard output: " + errtext(errno));
        m.fd = -1;
        return;
    }
    if (m.kind != Impl::kDirect && ::fsync(m.fd) != 0)
        throw OutputError("cannot write " + m.name + ": " + errtext(errno));
    if (m.kind == Impl::kDirect) {
        const int fd = m.fd;
        m.fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throw OutputError("cannot write " + m.name + ": " + errtext(errno));
    }
}

void OutputFile::discard() { impl_->remove_temp(); }

namespace {

using Impl = OutputFile::Impl;

// Before the commit point: keeps what the target holds now, so that its step can be taken
// back, and changes nothing in the target.
void keep_earlier(Impl &m) {
    const std::string what = "cannot write " + m.name + ": ";
    const std::string dir = dir_of(m.target);
    if (m.kind == Impl::kReplace) {
        // The temporary is complete (flushed by finish): closed now, the last word on it.
        const int fd = m.fd;
        m.fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throw OutputError(what + errtext(errno));
        // A second link keeps the earlier file for the rename back, and costs no space.
        const std::string target = m.target;
        m.old_slot = make_recorded(dir, [&](const char *name) { return ::link(target.c_str(), name); }, nullptr);
        if (m.old_slot >= 0)
            m.undo = Impl::kRelink;
        else if (errno == ENOENT)
            m.undo = Impl::kUnlink;  // nothing there: taken back by removing the new file
        else
            m.undo = Impl::kNone;    // no hard links here (or too many): it cannot be taken back
        return;
    }
    // Rewritten in place: a copy of its earlier contents on disk first, then the space for the
    // new ones reserved without changing its size, so that a full disk ends the run here.
    m.out = ::open(m.target.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (m.out < 0 || ::fstat(m.out, &st) != 0)
        throw OutputError(what + errtext(errno));
    m.old_size = st.st_size;
    m.new_size = ::lseek(m.fd, 0, SEEK_END);
    if (m.new_size < 0)
        throw OutputError(what + errtext(errno));
    int copy = -1;
    m.old_slot = make_recorded(dir, [](const char *name) {
        return ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }, &copy);
    if (m.old_slot < 0)
        throw OutputError(what + "keeping its earlier contents: " + errtext(errno));
    off_t copied = 0;
    int e = copy_bytes(m.out, copy, m.old_size, &copied);
    if (e == 0 && ::fsync(copy) != 0)
        e = errno;
    if (::close(copy) != 0 && e == 0 && errno != EINTR)
        e = errno;
    if (e != 0)
        throw OutputError(what + "keeping its earlier contents: " + errtext(e < 0 ? -e : e));
#ifdef FALLOC_FL_KEEP_SIZE
    if (m.new_size > 0) {
        int r;
        do
            r = ::fallocate(m.out, FALLOC_FL_KEEP_SIZE, 0, m.new_size);
        while (r != 0 && errno == EINTR);
        if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
            throw OutputError(what + errtext(errno));
        m.reserved = r == 0;
    }
#endif
    m.undo = Impl::kRestore;
}

// One step of the commit; throws OutputError. A target rewritten in place stops between blocks
// when `hold` and a signal has arrived: it is then not done, and taken back by the caller.
void put_in_place(Impl &m, bool hold) {
    const std::string what = "cannot write " + m.name + ": ";
    if (m.kind == Impl::kReplace) {
        if (::rename(g_temp[m.slot], m.target.c_str()) != 0)
            throw OutputError(what + errtext(errno));
        forget(m.slot);  // the temporary's name is gone: it is the target now
        m.done = true;
        return;
    }
    off_t written = 0;
    const int e = copy_bytes(m.fd, m.out, m.new_size, &written, hold ? signal_pending : nullptr);
    m.changed = written;
    if (e < 0)
        throw OutputError(what + "reading back the temporary file: " + errtext(-e));
    if (e > 0)
        throw OutputError(what + errtext(e));
    if (written < m.new_size)
        return;
    m.changed = std::max(m.new_size, m.old_size);  // the cut below may remove earlier bytes
    if (::ftruncate(m.out, m.new_size) != 0 || ::fsync(m.out) != 0)
        throw OutputError(what + errtext(errno));
    m.done = true;
}

// Takes a step back (whole or begun); returns why it could not be, or "".
std::string take_back(Impl &m) {
    switch (m.undo) {
    case Impl::kUnlink:
        if (m.done && ::unlink(m.target.c_str()) != 0 && errno != ENOENT)
            return errtext(errno);
        break;
    case Impl::kRelink:
        if (m.done) {
            if (::rename(g_temp[m.old_slot], m.target.c_str()) != 0)
                return errtext(errno);
            forget(m.old_slot);
        }
        break;
    case Impl::kRestore:
        if (m.changed > 0) {
            const int copy = ::open(g_temp[m.old_slot], O_RDONLY | O_CLOEXEC);
            if (copy < 0)
                return errtext(errno);
            off_t put = 0;
            int e = copy_bytes(copy, m.out, std::min(m.changed, m.old_size), &put);
            ::close(copy);
            if (e == 0 && (::ftruncate(m.out, m.old_size) != 0 || ::fsync(m.out) != 0))
                e = errno;
            if (e != 0)
                return errtext(e < 0 ? -e : e);
            m.changed = 0;
        }
        m.unreserve();
        break;
    case Impl::kNone:
        if (m.done)
            return "it cannot be taken back";
        break;
    }
    m.done = false;
    return "";
}

void sync_folders(const std::vector<Impl *> &steps) {
    std::vector<std::string> dirs;
    for (const Impl *m : steps)
        if (std::find(dirs.begin(), dirs.end(), dir_of(m->target)) == dirs.end())
            dirs.push_back(dir_of(m->target));
    for (const auto &d : dirs)
        sync_folder(d);
}

} // namespace

void OutputFile::commit_all(std::initializer_list<OutputFile *> files) {
    std::vector<Impl *> steps;
    for (OutputFile *f : files)
        if (f && !f->direct())
            steps.push_back(f->impl_.get());
    if (steps.empty())
        return;
    // Before the commit point no target changes: a signal removes what was made, and a failure
    // is reported by the caller, which discards the outputs.
    for (Impl *m : steps)
        keep_earlier(*m);
    // In place first (the copies that take time), then the renames that can be taken back, then
    // those that cannot: once one of those is done, the commit point is passed.
    auto rank = [](const Impl *m) { return m->undo == Impl::kRestore ? 0 : m->undo == Impl::kNone ? 2 : 1; };
    std::stable_sort(steps.begin(), steps.end(), [&](const Impl *a, const Impl *b) { return rank(a) < rank(b); });
    // The earlier contents' names on disk before any target changes: after a power loss from
    // here on they are still there.
    sync_folders(steps);

    g_holding.store(1);
    std::string failure;
    int sig = 0;
    bool final = false;  // past the commit point: signals are ignored, what is done stays
    for (Impl *m : steps) {
        if (!final && (sig = g_pending.load()) != 0)
            break;
        final = final || m->undo == Impl::kNone;
        try {
            put_in_place(*m, !final);
        } catch (const OutputError &e) {
            failure = e.what();
            break;
        }
        if (!m->done) {
            sig = g_pending.load();
            break;
        }
    }
    if (failure.empty() && sig == 0 && !final)
        sig = g_pending.load();  // the commit point: after the last step that can be taken back
    if (failure.empty() && sig == 0) {
        // Every output is in place; the earlier contents go. A signal from now on is ignored:
        // the run is complete, and ends at once.
        for (Impl *m : steps) {
            remove_recorded(m->old_slot);
            if (m->kind == Impl::kInPlace)
                m->remove_temp();
        }
        sync_folders(steps);
        return;
    }

    // A failure or a signal: every step taken back, the last first.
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
            forget(m.old_slot);  // kept: it is what is left of them
        }
        notes += note + "; ";
    }
    sync_folders(steps);
    const std::string state = notes.empty() ? "every output is as it was" : notes + "every other output is as it was";
    if (sig == 0)
        sig = g_pending.load();
    g_holding.store(0);
    if (sig != 0) {
        // Ended as the signal would, by the handler (which removes what is left), after saying
        // what is not as it was.
        if (!failure.empty() || !notes.empty()) {
            const std::string line = "quorvel-lfdr: " + (failure.empty() ? "interrupted" : failure) + "; " + state + "\n";
            if (::write(2, line.data(), line.size()) < 0) {
            }
        }
        ::raise(sig);
        std::_Exit(128 + sig);  // not reached: every handled signal ends the program
    }
    throw OutputError(failure + "; " + state);
}

} // namespace qapp::sys

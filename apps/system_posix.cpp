// POSIX side of quorvel-lfdr: standard descriptors, signals that leave no temporary file, and
// atomic output (temporary beside the real target, mode and owner kept, rename at commit).
#include "system.h"

#include "errors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qapp::sys {

namespace {

bool g_closed[3];
mode_t g_umask = 022;

std::string errtext(int e) { return std::strerror(e); }

// Temporary files that exist right now, for the signal handler. Fixed buffers and atomic
// flags: the handler may only read them and call unlink.
constexpr int kSlots = 8;
char g_temp[kSlots][PATH_MAX + 16];
volatile sig_atomic_t g_used[kSlots];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE};

extern "C" void on_signal(int sig) {
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i])
            ::unlink(g_temp[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered when the handler returns: the default action ends the program
}

// Blocks the handled signals while a temporary file and its slot change together, so that no
// signal finds a file that is not yet in its slot.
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
    std::string temp;
    int fd = -1;
    int slot = -1;
    int inherited = -1;    // /dev/stdout, /dev/fd/N: write to descriptor N as it is
    bool exists = false;
    struct stat st {};     // of the existing target
    dev_t dir_dev = 0;     // of the target's folder, for a new file
    ino_t dir_ino = 0;

    void release_slot() {
        if (slot >= 0) {
            SignalBlock b;
            g_used[slot] = 0;
            slot = -1;
        }
    }
    void remove_temp() {
        if (fd >= 0 && kind != kStdout) {
            ::close(fd);
            fd = -1;
        }
        if (!temp.empty()) {
            SignalBlock b;
            ::unlink(temp.c_str());
            temp.clear();
            if (slot >= 0) {
                g_used[slot] = 0;
                slot = -1;
            }
        }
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
    // A short temporary name of its own, not the target's name plus a suffix: a target name
    // of 255 bytes must still work.
    std::string tmpl = dir_of(m.target) + "/.qv-XXXXXX";
    if (tmpl.size() >= sizeof g_temp[0])
        throw OutputError("cannot write " + m.name + ": path too long");
    SignalBlock block;
    int slot = -1;
    for (int i = 0; i < kSlots; ++i)
        if (!g_used[i]) {
            slot = i;
            break;
        }
    if (slot < 0)
        throw OutputError("cannot write " + m.name + ": too many outputs");
    std::memcpy(g_temp[slot], tmpl.c_str(), tmpl.size() + 1);
    m.fd = ::mkostemp(g_temp[slot], O_CLOEXEC);
    if (m.fd < 0)
        throw OutputError("cannot write " + m.name + ": " + errtext(errno));
    g_used[slot] = 1;
    m.slot = slot;
    m.temp = g_temp[slot];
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
    if (m.kind != Impl::kReplace && m.kind != Impl::kInPlace) {
        const int fd = m.fd;
        m.fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throw OutputError("cannot write " + m.name + ": " + errtext(errno));
    }
}

void OutputFile::commit() {
    Impl &m = *impl_;
    if (m.kind == Impl::kStdout || m.kind == Impl::kDirect)
        return;
    const std::string what = "cannot write " + m.name + ": ";
    if (m.kind == Impl::kReplace) {
        if (::close(m.fd) != 0 && errno != EINTR) {
            m.fd = -1;
            throw OutputError(what + errtext(errno));
        }
        m.fd = -1;
        if (::rename(m.temp.c_str(), m.target.c_str()) != 0)
            throw OutputError(what + errtext(errno));
        m.temp.clear();
        m.release_slot();
        const int dfd = ::open(dir_of(m.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return;
    }
    // Several hard links: copy the complete temporary into the target itself. The target's
    // space is reserved first, so that a full disk fails before its old contents are touched.
    const off_t size = ::lseek(m.fd, 0, SEEK_END);
    if (size < 0)
        throw OutputError(what + errtext(errno));
    const int out = ::open(m.target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
        throw OutputError(what + errtext(errno));
    if (size > 0) {
        const int e = ::posix_fallocate(out, 0, size);
        if (e != 0 && e != EOPNOTSUPP && e != EINVAL) {
            ::close(out);
            throw OutputError(what + errtext(e));
        }
    }
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    try {
        while (at < size) {
            const ssize_t r = ::pread(m.fd, buf.data(), buf.size(), at);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                throw OutputError(what + "reading back the temporary file: " + errtext(r < 0 ? errno : EIO));
            write_all(out, buf.data(), std::size_t(r), m.name);
            at += r;
        }
        if (::ftruncate(out, size) != 0 || ::fsync(out) != 0)
            throw OutputError(what + errtext(errno));
    } catch (...) {
        ::close(out);
        throw;
    }
    if (::close(out) != 0 && errno != EINTR)
        throw OutputError(what + errtext(errno));
    m.remove_temp();
}

void OutputFile::discard() { impl_->remove_temp(); }

} // namespace qapp::sys

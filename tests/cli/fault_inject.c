/* Fault injection for test_cli.py: preloaded (LD_PRELOAD) into an unchanged quorvel-lfdr, it
 * makes chosen calls fail or sends the process a signal at an exact point, so that the tests
 * reach the middle of an output's commit without timing. QUORVEL_FAULTS holds specs separated
 * by ';', each KIND:NAME:N:ACTION[:always]:
 *   write:PATH:N:A   once the writes into PATH (the file that PATH names when the program
 *                    starts, by device and inode) reach N bytes; a write across N is cut there
 *   rename:BASE:N:A  at the Nth rename whose destination's last component is BASE
 *   link:BASE:N:A    at the Nth link whose source's last component is BASE
 *   unlink:BASE:N:A  at the Nth unlink of a name whose last component is BASE
 * ACTION is a signal (SIGINT, SIGTERM, ...), sent to the process once the call has been made,
 * or an errno name (EIO, ENOSPC, EPERM), returned instead of making the call. A spec fires once,
 * or with "always" on every call from then on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum kind { K_WRITE, K_RENAME, K_LINK, K_UNLINK };

struct spec {
    enum kind kind;
    char name[4096];
    dev_t dev;
    ino_t ino;
    long long n;       /* bytes (write) or the 1-based call (rename, link) */
    long long seen;    /* bytes written or calls made so far */
    int sig, err, always, fired;
};

static struct spec specs[8];
static int nspecs = -1;

static int action(const char *a, int *sig, int *err) {
    static const struct { const char *name; int sig, err; } names[] = {
        {"SIGINT", SIGINT, 0}, {"SIGTERM", SIGTERM, 0}, {"SIGHUP", SIGHUP, 0}, {"SIGQUIT", SIGQUIT, 0},
        {"EIO", 0, EIO}, {"ENOSPC", 0, ENOSPC}, {"EPERM", 0, EPERM}, {"EDQUOT", 0, EDQUOT},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(a, names[i].name) == 0) {
            *sig = names[i].sig;
            *err = names[i].err;
            return 1;
        }
    return 0;
}

static void load(void) {
    if (nspecs >= 0)
        return;
    nspecs = 0;
    const char *env = getenv("QUORVEL_FAULTS");
    if (!env)
        return;
    char buf[8192];
    snprintf(buf, sizeof buf, "%s", env);
    for (char *save = NULL, *s = strtok_r(buf, ";", &save); s && nspecs < 8; s = strtok_r(NULL, ";", &save)) {
        struct spec *p = &specs[nspecs];
        memset(p, 0, sizeof *p);
        char kind[16], name[4096], act[16], always[16] = "";
        long long n;
        if (sscanf(s, "%15[^:]:%4095[^:]:%lld:%15[^:]:%15s", kind, name, &n, act, always) < 4 ||
            !action(act, &p->sig, &p->err)) {
            fprintf(stderr, "fault_inject: bad spec '%s'\n", s);
            abort();
        }
        p->kind = strcmp(kind, "write") == 0    ? K_WRITE
                  : strcmp(kind, "rename") == 0 ? K_RENAME
                  : strcmp(kind, "link") == 0   ? K_LINK
                                                : K_UNLINK;
        snprintf(p->name, sizeof p->name, "%s", name);
        p->n = n;
        p->always = strcmp(always, "always") == 0;
        if (p->kind == K_WRITE) {
            struct stat st;
            if (stat(name, &st) != 0) {
                fprintf(stderr, "fault_inject: no file '%s'\n", name);
                abort();
            }
            p->dev = st.st_dev;
            p->ino = st.st_ino;
        }
        ++nspecs;
    }
}

static const char *base(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

/* The spec of a rename or link to act on now, or NULL. */
static struct spec *call_fault(enum kind kind, const char *path) {
    load();
    for (int i = 0; i < nspecs; ++i) {
        struct spec *p = &specs[i];
        if (p->kind != kind || strcmp(base(path), p->name) != 0)
            continue;
        p->seen += 1;
        if (p->seen == p->n || (p->always && p->seen > p->n))
            return p;
    }
    return NULL;
}

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);

/* A write of n bytes into fd: how many to write now (a write across a fault's byte is cut
 * there, so that the next one starts at it), and in *fire the spec whose fault comes first. */
static size_t write_fault(int fd, size_t n, struct spec **fire) {
    load();
    *fire = NULL;
    struct stat st;
    if (nspecs == 0 || fstat(fd, &st) != 0)
        return n;
    for (int i = 0; i < nspecs; ++i) {
        struct spec *p = &specs[i];
        if (p->kind != K_WRITE || p->dev != st.st_dev || p->ino != st.st_ino || (p->fired && !p->always))
            continue;
        if (p->seen >= p->n) {
            *fire = p;
            return 0;
        }
        if (p->seen + (long long)n > p->n)
            return (size_t)(p->n - p->seen);
        return n;
    }
    return n;
}

/* The bytes written count towards every spec of the file. */
static void count(int fd, ssize_t done) {
    struct stat st;
    if (done <= 0 || fstat(fd, &st) != 0)
        return;
    for (int i = 0; i < nspecs; ++i)
        if (specs[i].kind == K_WRITE && specs[i].dev == st.st_dev && specs[i].ino == st.st_ino)
            specs[i].seen += done;
}

/* A fault due now: a signal is sent and the write then made (1); an error is returned (0). */
static int fire_write(struct spec *p) {
    p->fired = 1;
    if (p->sig) {
        kill(getpid(), p->sig);
        return 1;
    }
    errno = p->err;
    return 0;
}

ssize_t write(int fd, const void *buf, size_t n) {
    static write_fn real;
    if (!real)
        real = (write_fn)dlsym(RTLD_NEXT, "write");
    struct spec *p;
    size_t cut = write_fault(fd, n, &p);
    if (p) {
        if (!fire_write(p))
            return -1;
        cut = n;
    }
    const ssize_t done = real(fd, buf, cut);
    count(fd, done);
    return done;
}

static ssize_t positioned(pwrite_fn real, int fd, const void *buf, size_t n, off_t at) {
    struct spec *p;
    size_t cut = write_fault(fd, n, &p);
    if (p) {
        if (!fire_write(p))
            return -1;
        cut = n;
    }
    const ssize_t done = real(fd, buf, cut, at);
    count(fd, done);
    return done;
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
    static pwrite_fn real;
    if (!real)
        real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    return positioned(real, fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) {
    static pwrite_fn real;
    if (!real)
        real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    return positioned(real, fd, buf, n, at);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    struct spec *p = call_fault(K_RENAME, to);
    if (p && p->err) {
        errno = p->err;
        return -1;
    }
    const int r = real(from, to);
    if (p && p->sig)
        kill(getpid(), p->sig);
    return r;
}

int link(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
    struct spec *p = call_fault(K_LINK, from);
    if (p && p->err) {
        errno = p->err;
        return -1;
    }
    const int r = real(from, to);
    if (p && p->sig)
        kill(getpid(), p->sig);
    return r;
}

int unlink(const char *path) {
    static int (*real)(const char *);
    if (!real)
        real = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    struct spec *p = call_fault(K_UNLINK, path);
    if (p && p->err) {
        errno = p->err;
        return -1;
    }
    const int r = real(path);
    if (p && p->sig)
        kill(getpid(), p->sig);
    return r;
}

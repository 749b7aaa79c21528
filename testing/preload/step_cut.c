// A power cut after the Nth step of a program, for sweeps that stop a real run at each of its
// steps. Preloaded into the program under test, it counts every call that changes a file system
// outside the run's status files (a rename, a directory or file made or removed, a file created or
// truncated, a sync) and every child the program has waited for to its end (a child of system()
// counts once, when system() returns). After the step numbered VXT_CUT_AFTER has returned, the
// program is killed with SIGKILL: no child runs at that moment, as every counted child was waited
// for. VXT_CUT_STEPS names a file that gets one line per step ("N call path"), so a test can learn
// the steps from a run without a cut. The library takes itself and both settings out of the
// environment at start, so the program's children never count.
// Both the plain and the 64-bit names are defined below: on a 32-bit build with 64-bit file
// offsets the headers would make them one symbol.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static long gCutAfter;   // 0: never
static long gSteps;
static int gLogFd = -1;
static pid_t gPid;       // the program: a child it forks without a new program never counts

__attribute__((constructor)) static void StepCutInit(void)
{
    const char *cut = getenv("VXT_CUT_AFTER");
    const char *log = getenv("VXT_CUT_STEPS");
    if (cut != NULL) {
        gCutAfter = strtol(cut, NULL, 10);
    }
    if (log != NULL && *log != '\0') {
        gLogFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    gPid = getpid();
    unsetenv("LD_PRELOAD");
    unsetenv("VXT_CUT_AFTER");
    unsetenv("VXT_CUT_STEPS");
}

// Status files, logs and devices change at times the run does not choose (progress while a child
// works): they are never steps.
static int Counted(const char *path)
{
    static const char *const kIgnored[] = {"/tmp", "/var/log", "/run", "/dev", "/proc"};
    if (path == NULL) {
        return 1;
    }
    for (size_t i = 0; i < sizeof kIgnored / sizeof kIgnored[0]; ++i) {
        const size_t n = strlen(kIgnored[i]);
        if (strncmp(path, kIgnored[i], n) == 0 && (path[n] == '/' || path[n] == '\0')) {
            return 0;
        }
    }
    return 1;
}

static void Step(const char *call, const char *path)
{
    if (getpid() != gPid) {
        return;
    }
    const int saved = errno;
    ++gSteps;
    if (gLogFd >= 0) {
        char line[1200];
        const int n = snprintf(line, sizeof line, "%ld %s %s\n", gSteps, call, path != NULL ? path : "-");
        if (n > 0) {
            const size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
            if (write(gLogFd, line, length) < 0) {
                // The list is only a help to the test; the run goes on without it.
            }
        }
    }
    if (gCutAfter > 0 && gSteps == gCutAfter) {
        kill(getpid(), SIGKILL);
    }
    errno = saved;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char *from, const char *to)
{
    const int r = NEXT(rename)(from, to);
    if (Counted(from) || Counted(to)) {
        Step("rename", to);
    }
    return r;
}

int renameat(int fromFd, const char *from, int toFd, const char *to)
{
    const int r = NEXT(renameat)(fromFd, from, toFd, to);
    if (Counted(from) || Counted(to)) {
        Step("renameat", to);
    }
    return r;
}

int renameat2(int fromFd, const char *from, int toFd, const char *to, unsigned int flags)
{
    const int r = NEXT(renameat2)(fromFd, from, toFd, to, flags);
    if (Counted(from) || Counted(to)) {
        Step((flags & RENAME_EXCHANGE) ? "exchange" : "renameat2", to);
    }
    return r;
}

int mkdir(const char *path, mode_t mode)
{
    const int r = NEXT(mkdir)(path, mode);
    if (Counted(path)) {
        Step("mkdir", path);
    }
    return r;
}

int rmdir(const char *path)
{
    const int r = NEXT(rmdir)(path);
    if (Counted(path)) {
        Step("rmdir", path);
    }
    return r;
}

int unlink(const char *path)
{
    const int r = NEXT(unlink)(path);
    if (Counted(path)) {
        Step("unlink", path);
    }
    return r;
}

int unlinkat(int dirFd, const char *path, int flags)
{
    const int r = NEXT(unlinkat)(dirFd, path, flags);
    if (Counted(path)) {
        Step("unlinkat", path);
    }
    return r;
}

static int OpenChanges(int flags)
{
    return (flags & (O_CREAT | O_TRUNC)) != 0;
}

#define OPEN_MODE(flags, mode)                     \
    do {                                           \
        if (((flags) & (O_CREAT | O_TMPFILE)) != 0) { \
            va_list args;                          \
            va_start(args, flags);                 \
            mode = va_arg(args, mode_t);           \
            va_end(args);                          \
        }                                          \
    } while (0)

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    const int r = NEXT(open)(path, flags, mode);
    if (OpenChanges(flags) && Counted(path)) {
        Step("open", path);
    }
    return r;
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    const int r = NEXT(open64)(path, flags, mode);
    if (OpenChanges(flags) && Counted(path)) {
        Step("open", path);
    }
    return r;
}

int openat(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    const int r = NEXT(openat)(dirFd, path, flags, mode);
    if (OpenChanges(flags) && Counted(path)) {
        Step("openat", path);
    }
    return r;
}

int openat64(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    const int r = NEXT(openat64)(dirFd, path, flags, mode);
    if (OpenChanges(flags) && Counted(path)) {
        Step("openat", path);
    }
    return r;
}

static int FopenChanges(const char *mode)
{
    return mode != NULL && (mode[0] == 'w' || mode[0] == 'a');
}

FILE *fopen(const char *path, const char *mode)
{
    FILE *r = NEXT(fopen)(path, mode);
    if (FopenChanges(mode) && Counted(path)) {
        Step("fopen", path);
    }
    return r;
}

FILE *fopen64(const char *path, const char *mode)
{
    FILE *r = NEXT(fopen64)(path, mode);
    if (FopenChanges(mode) && Counted(path)) {
        Step("fopen", path);
    }
    return r;
}

// A sync counts where the descriptor's file would.
static void SyncStep(const char *call, int fd)
{
    const int saved = errno;
    char link[64];
    char path[1024];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    errno = saved;
    if (Counted(path)) {
        Step(call, path);
    }
}

int syncfs(int fd)
{
    const int r = NEXT(syncfs)(fd);
    SyncStep("syncfs", fd);
    return r;
}

int fsync(int fd)
{
    const int r = NEXT(fsync)(fd);
    SyncStep("fsync", fd);
    return r;
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    const pid_t r = NEXT(waitpid)(pid, status, options);
    if (r > 0) {
        Step("child", NULL);
    }
    return r;
}

pid_t wait4(pid_t pid, int *status, int options, struct rusage *usage)
{
    const pid_t r = NEXT(wait4)(pid, status, options, usage);
    if (r > 0) {
        Step("child", NULL);
    }
    return r;
}

int system(const char *command)
{
    const int r = NEXT(system)(command);
    Step("system", command);
    return r;
}

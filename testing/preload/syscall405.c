// The sandbox's answer to system call 405 for programs that run under a user-mode emulator.
//
// The emulator takes no seccomp filter, and passes a guest's call 405 on as the ARM kernel's own
// call of that number (clock_adjtime64). Programs make the call through the C library's
// syscall(), so this library, preloaded into every ARM program of the sandbox, answers it there:
// the launcher puts the answer in VXT_SYSCALL405 ("ARG=ERRNO,...,*=ERRNO", 0 for success) and has
// the emulator preload this library (QEMU_SET_ENV). Every other call goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxRules = 16 };

struct Rule {
    int any;   // answers every argument that no earlier rule names
    long arg;
    int err;   // 0: the call succeeds
};

static struct Rule gRules[kMaxRules];
static int gRuleCount;

static void Refuse(const char *spec)
{
    // The launcher wrote it: a malformed answer is a fault of the test support, not a result.
    fprintf(stderr, "vxt-syscall405: malformed VXT_SYSCALL405 \"%s\"\n", spec);
    _exit(125);
}

static long Number(const char *text, const char *end, const char *spec)
{
    char *stop = NULL;
    errno = 0;
    long value = strtol(text, &stop, 10);
    if (text == end || stop != end || errno != 0) {
        Refuse(spec);
    }
    return value;
}

static void Parse(const char *spec)
{
    for (const char *item = spec; *item != '\0';) {
        const char *comma = strchr(item, ',');
        const char *end = comma ? comma : item + strlen(item);
        const char *eq = memchr(item, '=', (size_t)(end - item));
        if (eq == NULL || gRuleCount == kMaxRules) {
            Refuse(spec);
        }
        struct Rule *rule = &gRules[gRuleCount++];
        rule->any = eq - item == 1 && item[0] == '*';
        rule->arg = rule->any ? 0 : Number(item, eq, spec);
        long err = Number(eq + 1, end, spec);
        if (err < 0 || err > 4095) {
            Refuse(spec);
        }
        rule->err = (int)err;
        item = comma ? comma + 1 : end;
    }
}

__attribute__((constructor)) static void Load(void)
{
    const char *spec = getenv("VXT_SYSCALL405");
    if (spec != NULL) {
        Parse(spec);
    }
    // Programs of the build machine that this one starts would try to load this ARM library and
    // complain; the emulator preloads it again into every ARM program below this one.
    unsetenv("LD_PRELOAD");
}

// Without a rule for the argument, the answer of a kernel without the call.
static int Answer(long arg)
{
    for (int i = 0; i < gRuleCount; ++i) {
        // The argument is an int: its low 32 bits decide.
        if (gRules[i].any || (int)gRules[i].arg == (int)arg) {
            return gRules[i].err;
        }
    }
    return ENOSYS;
}

long syscall(long number, ...)
{
    long a[6];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < 6; ++i) {
        a[i] = va_arg(ap, long);
    }
    va_end(ap);
    if (number == 405) {
        const int err = Answer(a[0]);
        if (err == 0) {
            return 0;
        }
        errno = err;
        return -1;
    }
    static long (*next)(long, ...);
    if (next == NULL) {
        next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
        if (next == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

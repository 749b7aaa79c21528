// Makes system call 405 with the argument given and prints "RESULT ERRNO", so tests can see
// what the sandbox answers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: syscall405-probe ARG\n");
        return 2;
    }
    errno = 0;
    long result = syscall(405, std::atol(argv[1]));
    std::printf("%ld %d\n", result, result == 0 ? 0 : errno);
    return 0;
}

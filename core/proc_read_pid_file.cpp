/*
 * Reads a pid as the leading unsigned number of a file: -1 if it cannot be opened, 0 if no number
 * leads.
 */
#include "vlibc/proc.h"

#include <memory>

int VLIBCProcReadPidFile(const char *path)
{
    if (!path) {
        return -1;
    }
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path, "r"), &fclose);
    if (!file) {
        return -1;
    }
    unsigned pid = 0;
    if (fscanf(file.get(), "%u\n", &pid) != 1) {
        return 0;
    }
    return static_cast<int>(pid);
}

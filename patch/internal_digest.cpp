/*
 * Digests a byte span, a named file or what a descriptor holds from its offset on, by passing each
 * chunk read through UPDTRecordDigest with the previous chunk's value as seed.
 */
#include "internal_digest.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "updt/record.h"
#include "vlibc/file.h"
#include "vlibc/scoped.h"

std::uint64_t UPDTDigestBytes(std::span<const std::byte> bytes, std::uint64_t seed)
{
    // The digest the records carry, so that what is judged here compares with what they hold.
    return UPDTRecordDigest(seed, bytes.data(), bytes.size());
}

bool UPDTDigestFile(const char *szPath, std::uint64_t *digest)
{
    vlibc::UniqueFd fd(VLIBCFileOpenRegular(szPath, O_NOFOLLOW));
    return fd.get() >= 0 && UPDTDigestDescriptor(fd.get(), digest);
}

bool UPDTDigestDescriptor(int fd, std::uint64_t *digest)
{
    std::array<std::byte, 64 * 1024> buffer;
    std::uint64_t value = UPDT_DIGEST_SEED;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is made again; any other failure leaves *digest
            // untouched and errno as read set it.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        value = UPDTDigestBytes(std::span(buffer.data(), static_cast<std::size_t>(n)), value);
    }
    *digest = value;
    return true;
}

# Cross build for the appliance's processor: 32-bit ARM Linux with hardware floating point,
# against the armhf libraries that Debian's multiarch installs under /usr/lib/arm-linux-gnueabihf.
# The tests run under qemu-user (see scripts/register-arm-emulator.sh for the programs that tests start).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(UPDATER_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPDATER_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATER_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATER_CROSS_TRIPLET})

# Multiarch keeps the target's libraries beside the build machine's under the same root (no
# sysroot): the library architecture above makes CMake look in /usr/lib/arm-linux-gnueabihf.

# pkg-config of the build machine, reading the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATER_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Files of 2 GiB and more (root archives, volumes) and dates past 2038, as the C library offers.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

find_program(UPDATER_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATER_QEMU_ARM})

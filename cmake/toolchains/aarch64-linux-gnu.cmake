# Linux on 64-bit Arm with Debian's stock cross toolchain (g++-aarch64-linux-gnu, which brings
# its own C library in /usr/aarch64-linux-gnu) and the arm64 multiarch development files of
# Boost and GoogleTest (libboost1.81-dev:arm64, libboost-json1.81-dev:arm64, libgtest-dev:arm64).
# The tests run the binaries through qemu's user-mode emulator; the binaries load the multiarch
# C library (libc6:arm64) through their own interpreter path, so qemu needs no -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
find_program(KESTRELANE_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRELANE_QEMU_AARCH64})

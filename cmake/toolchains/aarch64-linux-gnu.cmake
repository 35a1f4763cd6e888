# Linux on 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64
# multiarch libraries (libboost1.81-dev:arm64, libboost-json1.81-dev:arm64, libgtest-dev:arm64).
# The tests run the binaries through qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# No -L: the binaries load the multiarch libc from /lib/aarch64-linux-gnu through their own
# interpreter path. Pointing qemu at the cross compiler's copy in /usr/aarch64-linux-gnu mixes
# that loader with the multiarch libc, and the program hangs when it starts its first thread.
find_program(KESTRELANE_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRELANE_QEMU_AARCH64})

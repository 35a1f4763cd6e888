# Linux on 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64
# multiarch development files (libc6-dev:arm64, libstdc++-12-dev:arm64, libboost1.81-dev:arm64,
# libboost-json1.81-dev:arm64, libgtest-dev:arm64). The tests run the binaries through qemu's
# user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross compiler searches its own copy of the C library (libc6-dev-arm64-cross, an older
# 2.36 whose sys/pidfd.h, for one, still lacks its extern "C" block) before the multiarch one,
# and mixing the two sets of headers does not compile. So the headers and libraries are those
# of the multiarch packages alone, in the order a native arm64 Debian compiler searches them:
# what the programs are compiled against is then what they run with.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem /usr/include/c++/12 \
-isystem /usr/include/${_multiarch}/c++/12 -isystem /usr/include/c++/12/backward \
-isystem ${_gcc_include} -isystem /usr/include/${_multiarch} -isystem /usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L/lib/${_multiarch} -L/usr/lib/${_multiarch}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L/lib/${_multiarch} -L/usr/lib/${_multiarch}")

# No -L: the binaries load the multiarch libc from /lib/aarch64-linux-gnu through their own
# interpreter path. Pointing qemu at the cross compiler's copy in /usr/aarch64-linux-gnu mixes
# that loader with the multiarch libc, and the program hangs when it starts its first thread.
find_program(KESTRELANE_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRELANE_QEMU_AARCH64})

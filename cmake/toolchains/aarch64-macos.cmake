# macOS on 64-bit Arm (Apple silicon), built with Zig's clang: see zig-macos.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(KESTRELANE_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)

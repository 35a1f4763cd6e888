# Cross-compiles for macOS with Zig's clang, which carries the macOS libc headers and the
# libSystem stubs to link against. Included by the per-target files beside it, which set
# KESTRELANE_ZIG_TARGET (a Zig target triple) and CMAKE_SYSTEM_PROCESSOR first.
#
# The zig executable comes from -DKESTRELANE_ZIG=PATH or the environment variable of that name.
# Boost is not found through its CMake package for this target (the installed one describes
# Linux libraries): set KESTRELANE_BOOST_HEADERS_DIR to a folder holding only boost/.
set(CMAKE_SYSTEM_NAME Darwin)

if(NOT KESTRELANE_ZIG)
  set(KESTRELANE_ZIG "$ENV{KESTRELANE_ZIG}")
endif()
if(NOT KESTRELANE_ZIG OR NOT EXISTS "${KESTRELANE_ZIG}")
  message(FATAL_ERROR "zig-macos toolchain: set KESTRELANE_ZIG to the zig 0.11 executable")
endif()
set(KESTRELANE_ZIG "${KESTRELANE_ZIG}" CACHE FILEPATH "zig executable of the macOS cross build")
# The compiler checks run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRELANE_ZIG KESTRELANE_ZIG_TARGET)

# CMake takes one program per tool, so each zig subcommand gets a small wrapper script.
# Zig 0.11 refuses -Wl,-v, which CMake's compiler probe passes to learn the linker's search
# paths; the compiler wrapper drops it. Archives must come from zig's own ar and ranlib: those
# of GNU binutils write an index that Zig's Mach-O linker cannot read.
set(_zig_wrappers "${CMAKE_BINARY_DIR}/zig-wrappers")
file(CONFIGURE OUTPUT "${_zig_wrappers}/c++" @ONLY CONTENT [[#!/bin/sh
for arg do
  shift
  [ "$arg" = -Wl,-v ] || set -- "$@" "$arg"
done
exec "@KESTRELANE_ZIG@" c++ -target @KESTRELANE_ZIG_TARGET@ "$@"
]])
file(CONFIGURE OUTPUT "${_zig_wrappers}/ar" @ONLY CONTENT [[#!/bin/sh
exec "@KESTRELANE_ZIG@" ar "$@"
]])
file(CONFIGURE OUTPUT "${_zig_wrappers}/ranlib" @ONLY CONTENT [[#!/bin/sh
exec "@KESTRELANE_ZIG@" ranlib "$@"
]])
file(CHMOD "${_zig_wrappers}/c++" "${_zig_wrappers}/ar" "${_zig_wrappers}/ranlib"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)

set(CMAKE_CXX_COMPILER "${_zig_wrappers}/c++")
set(CMAKE_AR "${_zig_wrappers}/ar" CACHE FILEPATH "Archiver of the macOS cross build" FORCE)
set(CMAKE_RANLIB "${_zig_wrappers}/ranlib" CACHE FILEPATH "Ranlib of the macOS cross build" FORCE)

# Nothing of the build machine is searched for this target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

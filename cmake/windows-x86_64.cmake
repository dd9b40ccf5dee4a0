# Cross build of the Windows programs (64-bit) with Debian's mingw-w64, the
# POSIX-threads variant (std::thread and std::mutex need it). The libraries
# come from KIV_WIN_DEPS (scripts/setup-windows builds them there); the
# programs link everything statically, so they need no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIV_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIV_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIV_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KIV_WIN_HOST}-windres)

if(NOT KIV_WIN_DEPS)
  set(KIV_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps)
endif()
get_filename_component(KIV_WIN_DEPS ${KIV_WIN_DEPS} ABSOLUTE)
set(KIV_WIN_DEPS ${KIV_WIN_DEPS} CACHE PATH "Cross-built libraries of the Windows build")

# Look for headers, libraries and packages only in the cross tree, never in
# the Linux system's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH ${KIV_WIN_DEPS} /usr/${KIV_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${KIV_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# libsodium is linked from its static archive: its header must not declare
# its functions as imported from a DLL.
set(CMAKE_C_FLAGS_INIT "-DSODIUM_STATIC")
set(CMAKE_CXX_FLAGS_INIT "-DSODIUM_STATIC")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

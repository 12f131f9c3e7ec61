# Cross-builds the Windows program with Debian's mingw-w64 (GCC 12, posix
# threads). Libraries Debian lacks for mingw come from the prefix that
# scripts/cross-deps-windows.sh fills (VESK_MINGW_PREFIX, from the
# environment or the cache variable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_HOST}-windres)

if(NOT VESK_MINGW_PREFIX AND DEFINED ENV{VESK_MINGW_PREFIX})
  set(VESK_MINGW_PREFIX "$ENV{VESK_MINGW_PREFIX}")
endif()
if(NOT VESK_MINGW_PREFIX)
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/cross-deps-windows.sh" --prefix
    OUTPUT_VARIABLE VESK_MINGW_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(VESK_MINGW_PREFIX "${VESK_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
# Try-compiles see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_HOST} ${VESK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 interfaces, called by their explicit ...W names (no UNICODE
# switch, so PC/SC keeps its byte-string reader names); gmtime_r from the
# C runtime's POSIX extras. One self-contained executable: the C++ runtime
# and winpthreads are linked in, so the folder needs no mingw DLL.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under wine; test lists are read when the tests run, not after
# each link, so a build needs no wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

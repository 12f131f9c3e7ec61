# The Windows build (cmake/mingw-w64-x86_64.cmake): its libraries and the
# parts of the tree that build for Windows so far.
include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)

enable_testing()
include(GoogleTest)

add_subdirectory(lpfr-core)

# The Windows build (cmake/mingw-w64-x86_64.cmake): its libraries and the
# parts of the tree that build for Windows so far.
include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)

enable_testing()
include(GoogleTest)

add_subdirectory(lpfr-core)
add_subdirectory(vesk-app)
add_subdirectory(tests/windows)

# The folder a shop copies: the program needs only DLLs of Windows itself
# (everything else is linked in).
#   cmake --install build/windows --strip --prefix DIR
install(TARGETS lumivane-vesk RUNTIME DESTINATION .)

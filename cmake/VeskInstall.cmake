# Where `cmake --install` puts the program's files, relative to the prefix
# (/usr in the Debian package, /usr/local by default):
#
#   bin/lumivane-vesk                                    the program
#   share/applications/lumivane-vesk.desktop             its menu entry
#   share/icons/hicolor/scalable/apps/lumivane-vesk.svg  its icon
#   lib/lumivane-vesk/                                   modules it loads at run time
#
# The rules themselves are in packaging/CMakeLists.txt, with the package.
include(GNUInstallDirs)

# Shared modules that the program opens at run time (dlopen) go here: a
# module target is installed with `vesk_install_module(target)`, called from
# the CMakeLists.txt that defines it. The folder is a cache variable relative
# to the prefix; the program looks in lib/lumivane-vesk beside its bin/
# (platform/desktop/desktop_module.cc), so it is not the multiarch library folder.
set(VESK_INSTALL_MODULE_DIR "lib/lumivane-vesk" CACHE STRING
    "Folder of the run-time modules, relative to the installation prefix")
function(vesk_install_module target)
  install(TARGETS ${target} LIBRARY DESTINATION ${VESK_INSTALL_MODULE_DIR})
endfunction()

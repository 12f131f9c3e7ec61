# Run by cpack in a build folder configured without VESK_PACKAGED: the
# program built there replaces its own file when it updates itself, which a
# package's file must never do.
message(FATAL_ERROR "cpack: this build is not made for a package; configure it with -DVESK_PACKAGED=ON "
                    "(cmake --workflow --preset package)")

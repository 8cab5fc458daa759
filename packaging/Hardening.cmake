# The hardening of Debian's package builds (dpkg-buildflags with hardening=+all): fortified
# library calls, stack protector, read-only relocations bound at start, position-independent
# executables. scripts/package turns it on; other builds keep their flags (and their shared
# compiler cache).
option(ULM_HARDENING "Build with the hardening flags of Debian packages" OFF)
if(ULM_HARDENING AND NOT MSVC)
    # _FORTIFY_SOURCE works only with optimisation; the package build is RelWithDebInfo.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong
                        -Wformat -Werror=format-security)
    # Qt's headers ask for -fPIC rather than -fPIE; code built with -fPIC links into a PIE.
    add_compile_options(-fPIC)
    add_link_options(-Wl,-z,relro,-z,now
                     "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
endif()

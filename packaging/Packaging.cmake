# The Debian package: the program, the simulator, the desktop entry and icon, the systemd units,
# the manual page, copyright and changelog, the alert rules as an example, and the maintainer
# scripts that make the service's user and data folder. scripts/package builds
# it; the package installs under /usr whatever CMAKE_INSTALL_PREFIX says.

install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/ulm12db.service
    ${CMAKE_CURRENT_LIST_DIR}/ulm12db-report.service
    ${CMAKE_CURRENT_LIST_DIR}/ulm12db-report.timer
    DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ulm12db-alerts.yml
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The maintainer field, the copyright's contact and the changelog's signature: the project's
# address, set at packaging time with -DULM_PACKAGE_MAINTAINER="Name <address>".
set(ULM_PACKAGE_MAINTAINER "Ulm12DB maintainers <maintainers@ulm12db.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

# Debian's documentation of a package: a machine-readable copyright, a changelog and the manual
# page, the last two compressed as Debian wants them (gzip -9n: no name, no time stamp).
if(UNIX)
    set(ULM_PACKAGE_DOCS ${CMAKE_BINARY_DIR}/package-docs)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${ULM_PACKAGE_DOCS}/copyright @ONLY)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${ULM_PACKAGE_DOCS}/changelog @ONLY)
    find_program(ULM_GZIP gzip REQUIRED)
    set(ULM_COMPRESSED)
    foreach(source ${ULM_PACKAGE_DOCS}/changelog ${CMAKE_CURRENT_LIST_DIR}/ulm12db.1
                   ${CMAKE_CURRENT_LIST_DIR}/ulm-sim.1)
        get_filename_component(name ${source} NAME)
        add_custom_command(OUTPUT ${ULM_PACKAGE_DOCS}/${name}.gz
            COMMAND sh -c "${ULM_GZIP} -9nc '${source}' > '${ULM_PACKAGE_DOCS}/${name}.gz'"
            DEPENDS ${source}
            VERBATIM)
        list(APPEND ULM_COMPRESSED ${ULM_PACKAGE_DOCS}/${name}.gz)
    endforeach()
    add_custom_target(ulm_package_docs ALL DEPENDS ${ULM_COMPRESSED})
    install(FILES ${ULM_PACKAGE_DOCS}/copyright ${ULM_PACKAGE_DOCS}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${ULM_PACKAGE_DOCS}/ulm12db.1.gz ${ULM_PACKAGE_DOCS}/ulm-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ulm12db")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ULM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flow meter data collector (desktop program and service)")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
    "Polls electromagnetic flow meters over serial lines, modems and TCP converters,
keeps their current values and hourly and daily archives in a database, and
shows graphs and reports. Runs as a window or as a systemd service with
Prometheus metrics.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ulm12db_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Shared libraries are found by dpkg-shlibdeps; what is loaded at run time (Qt's SQLite driver
# and platform plugins) and what the maintainer scripts call is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libqt6sql6-sqlite, qt6-qpa-plugins")
# qt6-translations-l10n: Qt's own Russian texts of standard buttons and dialogs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libreoffice-calc-nogui, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

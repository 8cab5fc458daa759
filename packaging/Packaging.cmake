# The Debian package: the program, the simulator, the desktop entry and icon, the systemd units,
# and the maintainer scripts that make the service's user and data folder. scripts/package builds
# it; the package installs under /usr whatever CMAKE_INSTALL_PREFIX says.

install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/ulm12db.service
    ${CMAKE_CURRENT_LIST_DIR}/ulm12db-report.service
    ${CMAKE_CURRENT_LIST_DIR}/ulm12db-report.timer
    DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ulm12db")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Ulm12DB maintainers <ulm12db@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flow meter data collector (desktop program and service)")
set(CPACK_PACKAGE_DESCRIPTION
    "Polls electromagnetic flow meters over serial lines, modems and TCP converters, keeps their \
current values and hourly and daily archives in a database, and shows graphs and reports. \
Runs as a window or as a systemd service with Prometheus metrics.")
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

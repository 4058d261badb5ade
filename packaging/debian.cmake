# The Debian package: cpack -G DEB in the build directory makes
# varnok-updater_<version>_<arch>.deb from what cmake --install installs,
# under /usr, its dependencies found by dpkg-shlibdeps. scripts/package-test
# makes it, runs lintian on it and tries the unpacked package.
#
# lintian reports no error and no warning. What it says at the level of
# information only (lintian -I), left as it is:
#  - binary-has-unneeded-section .comment: cpack strips the programs with a
#    plain strip, which keeps the compiler's few bytes of version text;
#  - hardening-no-bindnow, hardening-no-fortify-functions: the build takes
#    its flags from CMake's build type, not from dpkg-buildflags.

file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/changelog" changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^varnok-updater \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog starts with '${changelog_top}': "
                      "give it an entry for version ${PROJECT_VERSION} first")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnok-updater)
set(CPACK_PACKAGE_VENDOR "Morvane Electronics Corp.")
set(CPACK_PACKAGE_CONTACT "Morvane Electronics Corp. <${VARNOK_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Varnok GPS/ADS-B receiver")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds a Varnok receiver on a USB serial port by the GDL 90 frames it\n"
    "streams, writes firmware ${VARNOK_FIRMWARE_VERSION} block by block with read-back, has the\n"
    "receiver confirm it by length and checksum, and resets it into it.\n"
    "The package holds the window (varnok-updater), the same update from a\n"
    "terminal (varnok-flash) and a simulated receiver (varnok-sim).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's platform plugin for X11 and Wayland is a recommendation of
# Qt's GUI library only, yet without it the window cannot open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The window's dialog font measures as designed with Wine's Tahoma; the
# completion of varnok-flash's options needs bash-completion.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine, bash-completion")
# No package without a file it lists (packaging/check-package.cmake).
set(CPACK_VARNOK_PACKAGE_FILES ${VARNOK_PACKAGE_FILES})
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/check-package.cmake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

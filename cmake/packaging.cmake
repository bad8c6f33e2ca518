# Debian package: `cpack -G DEB` in the build tree makes skarn_<version>-1_<arch>.deb holding
# everything `cmake --install` puts under /usr: the tool, the station, the report, the board
# simulator, their man pages and the operator's guide with its examples. Release builds carry
# Debian's hardening flags (see the top CMakeLists.txt).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The skarn developers")
set(CPACK_PACKAGE_CONTACT "The skarn developers <skarn@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware uploader for VELK-20 boards on a serial line")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/docs/copyright)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# RelWithDebInfo builds carry debug information the package has no use for.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line of the control file's description is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "skarn loads an Intel HEX firmware image, checks the checksum of every record
and streams the image over the serial node /dev/ttyM<N> (9600 baud, 8N1, raw)
to a VELK-20 target board, showing its progress and a clear outcome line.
Exit status is always 0; scripts read the outcome lines.
.
skarn-station runs skarn on many ports at once for a production line: a
live view or plain log lines, a JSON record of every upload, and a watch
mode that flashes each board plugged into a socket, and a metrics file
for the node exporter's textfile collector. skarn-report reads the records
and names the sockets whose failure rate stands out, with an SVG picture.
.
The package also contains skarn-boardsim, which plays VELK-20 boards on
pseudo-terminals so that uploads and flashing scripts can be tried without
hardware, and example udev rules giving serial adapters stable names.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The binaries need only the C and C++ runtime; dpkg-shlibdeps (dpkg-dev) states the versions
# they were linked against. Without it the runtime libraries are named bare.
find_program(SKARN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SKARN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# The reason for each lintian override is in the file.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/skarn.lintian-overrides DESTINATION share/lintian/overrides
        RENAME skarn)

include(CPack)

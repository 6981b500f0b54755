# What `cmake --install` puts beside the executable, desktop entry and icons (the manual page and
# the documentation), and the Debian package that `cpack -G DEB` makes of it (scripts/package.sh).
# Included by the top CMakeLists.txt after GNUInstallDirs, before its install rules.

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(ZYVREL_PACKAGE_MAINTAINER "Zyvrel developers <packages@zyvrel.invalid>" CACHE STRING
  "Maintainer of the Debian package, as \"Name <address>\"")
set(ZYVREL_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (empty: none)")

# The manual page: the project's version in its title line, compressed the way Debian's man wants
# it (gzip -9n: best compression, no name or time stamp in the header). Without gzip the page is
# installed as it is.
set(man_page "${CMAKE_BINARY_DIR}/man/zyvrel.1")
add_custom_command(OUTPUT "${man_page}"
  COMMAND "${CMAKE_COMMAND}" -DIN=${CMAKE_SOURCE_DIR}/resources/zyvrel.1 -DOUT=${man_page}
    -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/packaging/manpage.cmake
  DEPENDS resources/zyvrel.1 packaging/manpage.cmake
  COMMENT "Manual page zyvrel.1"
  VERBATIM)
# The release notes in Debian's changelog format, dated by the configure time or by
# SOURCE_DATE_EPOCH (which string(TIMESTAMP) honours), in UTC.
string(TIMESTAMP ZYVREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in "${CMAKE_BINARY_DIR}/doc/changelog" @ONLY)

find_program(ZYVREL_GZIP gzip)
if(ZYVREL_GZIP)
  add_custom_command(OUTPUT "${man_page}.gz"
    COMMAND "${ZYVREL_GZIP}" -9 -n -k -f "${man_page}"
    DEPENDS "${man_page}"
    VERBATIM)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/doc/changelog.gz"
    COMMAND "${ZYVREL_GZIP}" -9 -n -k -f "${CMAKE_BINARY_DIR}/doc/changelog"
    DEPENDS "${CMAKE_BINARY_DIR}/doc/changelog"
    VERBATIM)
  set(man_installed "${man_page}.gz")
  set(changelog_installed "${CMAKE_BINARY_DIR}/doc/changelog.gz")
else()
  set(man_installed "${man_page}")
  set(changelog_installed "${CMAKE_BINARY_DIR}/doc/changelog")
endif()
add_custom_target(zyvrel_docs ALL DEPENDS "${man_installed}" "${changelog_installed}")

install(FILES "${man_installed}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The bash completion, in the folder where bash-completion looks for a command's own file.
install(FILES resources/zyvrel.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zyvrel)
# The documentation: the README, the project's license with the Debian form of it (copyright), the
# notices of what is built in and linked, and the changelog.
install(FILES README.md LICENSE THIRD-PARTY-NOTICES packaging/copyright "${changelog_installed}"
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies come from dpkg-shlibdeps on the shared libraries the binary
# really links, and by hand for the two it loads on demand (below); the helpers of the crash report (a dialog, the file manager's opener) are only
# suggested.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zyvrel)
set(CPACK_PACKAGE_VENDOR "Zyvrel developers")
set(CPACK_PACKAGE_CONTACT "${ZYVREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "file digests (XXH3, XXH64, MD5, SHA-1, SHA-2) of large files and trees")
set(CPACK_PACKAGE_DESCRIPTION
"Zyvrel prints one line per file with the digest of its contents: XXH3
128-bit (the default, the fastest build for the processor picked at run
time), XXH64, MD5, SHA-1, SHA-256 or SHA-512. It hashes files, directories,
wildcard patterns and, with --recur, whole trees, and ends with a total of
files, mebibytes, seconds and throughput.

It is made for large files: reads bypass the page cache and go through
io_uring as a pipeline of overlapped reads, digested in file order.

A crash leaves a log and a compressed minidump in a private folder and
shows them in the desktop's file manager.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded by the report helper when it needs them (dlopen), so the scan of the linked libraries
# does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libsystemd0 (>= 240)")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZYVREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog, xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(ZYVREL_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZYVREL_PACKAGE_HOMEPAGE}")
endif()

set(ZYVREL_EXTRA_TEST_PARTS "")
if(ZYVREL_SANITIZE OR ZYVREL_FUZZ)
  list(APPEND ZYVREL_EXTRA_TEST_PARTS
    "the sanitizers (configure without ZYVREL_SANITIZE and ZYVREL_FUZZ)")
endif()
include(${CMAKE_SOURCE_DIR}/packaging/test-parts.cmake)

include(CPack)

# The Windows program's zip (scripts/package-win32.sh runs `cpack -G ZIP`): zyvrel.exe (with its
# detached signature when the script signed it), the README as text, the license and the notices
# of what is built into the program, in one folder zyvrel-<version>-win32/. Included by the top CMakeLists.txt in the Windows build.

# The texts as Windows editors take them: CR LF line ends and a UTF-8 byte-order mark. The
# notices are the Windows list with OpenSSL's license (from its source, kept beside the library)
# and the mingw-w64 runtime's notices (as Debian ships them) appended.
set(win_docs "${CMAKE_BINARY_DIR}/package-docs")
get_filename_component(openssl_dir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
set(openssl_license "${openssl_dir}/../LICENSE.txt")
set(mingw_notices "/usr/share/doc/mingw-w64-common/copyright")
foreach(f "${openssl_license}" "${mingw_notices}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f} is missing (scripts/build-win32.sh, install-deps.sh --win32)")
  endif()
endforeach()
set(win_texts README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)
set(README.txt_parts "${CMAKE_SOURCE_DIR}/README.md")
set(LICENSE.txt_parts "${CMAKE_SOURCE_DIR}/LICENSE")
set(THIRD-PARTY-NOTICES.txt_parts "${CMAKE_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES-win32"
  "${openssl_license}" "${mingw_notices}")
set(win_outputs)
foreach(text IN LISTS win_texts)
  string(REPLACE ";" "|" parts "${${text}_parts}")
  add_custom_command(OUTPUT "${win_docs}/${text}"
    COMMAND "${CMAKE_COMMAND}" "-DPARTS=${parts}" "-DOUT=${win_docs}/${text}"
      -P "${CMAKE_SOURCE_DIR}/packaging/windows-text.cmake"
    DEPENDS ${${text}_parts} "${CMAKE_SOURCE_DIR}/packaging/windows-text.cmake"
    COMMENT "Windows text ${text}" VERBATIM)
  list(APPEND win_outputs "${win_docs}/${text}")
endforeach()
add_custom_target(zyvrel_win_docs ALL DEPENDS ${win_outputs})

install(TARGETS zyvrel RUNTIME DESTINATION .)
install(FILES ${win_outputs} DESTINATION .)
# The detached signature, when scripts/package-win32.sh has signed the program.
install(FILES "${CMAKE_BINARY_DIR}/zyvrel.exe.sig" DESTINATION . OPTIONAL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zyvrel)
set(CPACK_PACKAGE_VENDOR "Zyvrel developers")
set(CPACK_PACKAGE_FILE_NAME "zyvrel-${PROJECT_VERSION}-win32")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)  # the build's post-link step has stripped the program

# The same refusal as the Debian package's, and a zip is a Release build.
set(ZYVREL_EXTRA_TEST_PARTS "")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND ZYVREL_EXTRA_TEST_PARTS
    "a ${CMAKE_BUILD_TYPE} build (configure with -DCMAKE_BUILD_TYPE=Release)")
endif()
include(${CMAKE_SOURCE_DIR}/packaging/test-parts.cmake)

include(CPack)

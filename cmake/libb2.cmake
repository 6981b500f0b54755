# libb2, the BLAKE2 authors' library: BLAKE2b at the lengths other than 512 bits (OpenSSL 3.0's
# BLAKE2b has only that one). On Linux the system library (Debian: libb2-dev); the 32-bit Windows
# program builds its portable reference unit, blake2b-ref.c, from the src/ folder of Debian's
# libb2 source package (scripts/build-win32.sh fetches it), without the library's configure step.
if(WIN32)
  set(ZYVREL_LIBB2_DIR "" CACHE PATH "libb2's src/ folder (blake2b-ref.c, blake2.h)")
  if(NOT EXISTS "${ZYVREL_LIBB2_DIR}/blake2b-ref.c")
    message(FATAL_ERROR "set ZYVREL_LIBB2_DIR to the src/ folder of libb2's sources")
  endif()
  # blake2-impl.h includes the configure step's config.h; nothing in it is needed here.
  set(b2config "${CMAKE_BINARY_DIR}/libb2-config")
  file(MAKE_DIRECTORY "${b2config}")
  file(WRITE "${b2config}/config.h" "/* libb2 built without its configure step */\n")
  add_library(zyvrel_b2 STATIC "${ZYVREL_LIBB2_DIR}/blake2b-ref.c")
  # SUFFIX empty: the unit's functions get their public names (blake2b_init, ...).
  target_compile_definitions(zyvrel_b2 PRIVATE SUFFIX= NATIVE_LITTLE_ENDIAN)
  target_include_directories(zyvrel_b2 PRIVATE "${b2config}")
  target_include_directories(zyvrel_b2 SYSTEM PUBLIC "${ZYVREL_LIBB2_DIR}")
else()
  pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
  add_library(zyvrel_b2 INTERFACE)
  target_link_libraries(zyvrel_b2 INTERFACE PkgConfig::LIBB2)
endif()

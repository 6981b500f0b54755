# libb2, the BLAKE2 authors' library: BLAKE2b at the lengths other than 512 bits (OpenSSL 3.0's
# BLAKE2b has only that one). On Linux the system's static library (Debian: libb2-dev); the 32-bit
# Windows program builds its portable reference unit, blake2b-ref.c, from the src/ folder of
# Debian's libb2 source package (scripts/build-win32.sh fetches it), without the library's
# configure step.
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
  # The static library: the shared one links libgomp (for its parallel BLAKE2bp and BLAKE2sp),
  # whose start-up allocates before main runs, so a run under a tight memory limit would end in
  # its message instead of this program's. Only the BLAKE2b units are taken from the archive,
  # and they use no OpenMP.
  pkg_check_modules(LIBB2 REQUIRED libb2)
  find_library(ZYVREL_LIBB2_STATIC NAMES libb2.a HINTS ${LIBB2_LIBRARY_DIRS} REQUIRED)
  add_library(zyvrel_b2 INTERFACE)
  target_include_directories(zyvrel_b2 SYSTEM INTERFACE ${LIBB2_INCLUDE_DIRS})
  target_link_libraries(zyvrel_b2 INTERFACE ${ZYVREL_LIBB2_STATIC})
endif()

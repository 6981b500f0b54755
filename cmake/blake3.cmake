# BLAKE3: the official C implementation, built from the sources Debian ships in
# librust-blake3-dev (the c/ folder of the blake3 crate) as a library of its own. blake3_dispatch.c
# picks the widest code the processor and the system allow, once per process: SSE2, SSE4.1, AVX2
# or AVX-512. On x86-64 Linux these are upstream's assembly units; the 32-bit Windows program
# (there is no 32-bit assembly) builds the C intrinsics units, each with its own instruction set.
file(GLOB blake3_found LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT blake3_found COMPARE NATURAL ORDER DESCENDING)
list(GET blake3_found 0 blake3_newest)
set(ZYVREL_BLAKE3_DIR "${blake3_newest}" CACHE PATH
  "Folder of BLAKE3's C sources (blake3.c, blake3_impl.h; Debian: librust-blake3-dev)")
if(NOT EXISTS "${ZYVREL_BLAKE3_DIR}/blake3_impl.h")
  message(FATAL_ERROR "BLAKE3's C sources are missing (scripts/install-deps.sh installs "
    "librust-blake3-dev), or set ZYVREL_BLAKE3_DIR to the folder that holds blake3.c")
endif()

set(dir "${ZYVREL_BLAKE3_DIR}")
add_library(zyvrel_blake3 STATIC ${dir}/blake3.c ${dir}/blake3_dispatch.c
  ${dir}/blake3_portable.c)
# Only the library's own folder: the Windows cross build sees no other header of the host.
target_include_directories(zyvrel_blake3 SYSTEM PUBLIC ${dir})
set_target_properties(zyvrel_blake3 PROPERTIES C_STANDARD 99)

if(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  enable_language(ASM)
  target_sources(zyvrel_blake3 PRIVATE ${dir}/blake3_sse2_x86-64_unix.S
    ${dir}/blake3_sse41_x86-64_unix.S ${dir}/blake3_avx2_x86-64_unix.S
    ${dir}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86|x86_64|AMD64|amd64)$")
  target_sources(zyvrel_blake3 PRIVATE ${dir}/blake3_sse2.c ${dir}/blake3_sse41.c
    ${dir}/blake3_avx2.c ${dir}/blake3_avx512.c)
  set_source_files_properties(${dir}/blake3_sse2.c TARGET_DIRECTORY zyvrel_blake3 PROPERTIES
    COMPILE_OPTIONS -msse2)
  set_source_files_properties(${dir}/blake3_sse41.c TARGET_DIRECTORY zyvrel_blake3 PROPERTIES
    COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${dir}/blake3_avx2.c TARGET_DIRECTORY zyvrel_blake3 PROPERTIES
    COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${dir}/blake3_avx512.c TARGET_DIRECTORY zyvrel_blake3 PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512vl")
  if(WIN32)
    # 32-bit Windows keeps its stacks 4-byte aligned; the vector code's spills need 16 or more.
    target_compile_options(zyvrel_blake3 PRIVATE -mstackrealign)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  target_sources(zyvrel_blake3 PRIVATE ${dir}/blake3_neon.c)
else()
  target_compile_definitions(zyvrel_blake3 PRIVATE BLAKE3_USE_NEON=0)
endif()

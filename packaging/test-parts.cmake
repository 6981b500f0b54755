# A package is for users: it must not carry what only the tests need. This lists what this build
# carries of that (CPACK_ZYVREL_TEST_PARTS, plus the parts the caller appends to
# ZYVREL_EXTRA_TEST_PARTS) and has cpack refuse to pack it (packaging/refuse-test-build.cmake runs
# when cpack packs), so a test build still configures, builds and installs as before.
set(CPACK_ZYVREL_TEST_PARTS "")
if(ZYVREL_TEST_SIGNING_KEY)
  list(APPEND CPACK_ZYVREL_TEST_PARTS
    "the test signing key (configure with -DZYVREL_TEST_SIGNING=OFF)")
endif()
if(ZYVREL_TEST_UPLOAD AND NOT ZYVREL_UPLOAD_HOST)
  list(APPEND CPACK_ZYVREL_TEST_PARTS
    "the test report service (configure with -DZYVREL_TEST_UPLOAD=OFF)")
endif()
list(APPEND CPACK_ZYVREL_TEST_PARTS ${ZYVREL_EXTRA_TEST_PARTS})
string(REPLACE ";" "; " CPACK_ZYVREL_TEST_PARTS "${CPACK_ZYVREL_TEST_PARTS}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/packaging/refuse-test-build.cmake")

# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS): refuses a build that carries test-only
# parts, which packaging.cmake lists in CPACK_ZYVREL_TEST_PARTS. A source package (the tree as it
# is, CPACK_INSTALLED_DIRECTORIES) has no build in it and is never refused.
if(CPACK_ZYVREL_TEST_PARTS AND NOT CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "this build is not for a package; it carries ${CPACK_ZYVREL_TEST_PARTS}")
endif()

# GoogleTest for a cross build: the target system has no GoogleTest package,
# so Debian's sources (package googletest) are built with the cross compiler.
set(VARNOK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources to build for the target when cross-compiling")
if(NOT EXISTS "${VARNOK_GTEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in '${VARNOK_GTEST_SOURCE_DIR}' "
                      "(apt-get install googletest, or set VARNOK_GTEST_SOURCE_DIR)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${VARNOK_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
# It names its targets GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main, as find_package(GTest) does.

# fenro_add_test(NAME SOURCES... LIBS ...): one gtest binary, its cases registered with CTest.
function(fenro_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FENRO_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FENRO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
endfunction()

# fenro_add_test(NAME SOURCES... LIBS ...): one gtest binary, its cases registered with CTest
# under the label NAME (so that `ctest -L` picks whole binaries).
function(fenro_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FENRO_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FENRO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp" LABELS ${name})
endfunction()

# fenro_add_library(NAME [SHARED] DIR dir LIBS ...): a library of every .cpp directly in DIR.
function(fenro_add_library name)
  cmake_parse_arguments(L "SHARED" "DIR" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${L_DIR}/*.cpp)
  if(L_SHARED)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# fenro_add_tests(DIR dir LIBS ...): every DIR/*_test.cpp becomes its own test binary,
# with the other .cpp files of DIR (fixtures, fakes) linked into each.
function(fenro_add_tests)
  cmake_parse_arguments(T "" "DIR;PREFIX" "LIBS" ${ARGN})
  if(NOT FENRO_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  file(GLOB all CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  set(support ${all})
  if(tests)
    list(REMOVE_ITEM support ${tests})
  endif()
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    fenro_add_test(${T_PREFIX}${base} SOURCES ${t} ${support} LIBS ${T_LIBS})
  endforeach()
endfunction()

# Helpers shared by the per-directory CMakeLists files.
set(RZ_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# rz_module(<name> DEPS <targets...>)
# Builds rz_<name> from every *.cc in the current directory except *_test.cc,
# and rz_<name>_tests from the *_test.cc files.
function(rz_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(rz_${name} STATIC ${sources})
  target_include_directories(rz_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(rz_${name} PRIVATE ${RZ_WARNINGS})
  target_link_libraries(rz_${name} PUBLIC ${ARG_DEPS})
  if(RZ_BUILD_TESTS AND tests)
    add_executable(rz_${name}_tests ${tests})
    target_compile_options(rz_${name}_tests PRIVATE ${RZ_WARNINGS})
    target_link_libraries(rz_${name}_tests PRIVATE rz_${name} ${ARG_TEST_DEPS} rz_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(rz_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
endfunction()

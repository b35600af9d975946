# One way for every test to join CTest.
#   vossa_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
#       a GoogleTest program; labelled "unit", so the sanitizer build runs it too.
#   vossa_add_pytest(<name> <script.py> [LABELS <labels...>] [TIMEOUT <seconds>])
#       a process-level test in Python's unittest; it finds the built programs through
#       VOSSA_BUILD_DIR and the sources through VOSSA_SOURCE_DIR.

function(vossa_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY VOSSA_UNIT_TEST_TARGETS ${name})
endfunction()

function(vossa_add_pytest name script)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS process)
  endif()
  add_test(NAME ${name} COMMAND python3 -u ${script} -v)
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VOSSA_BUILD_DIR=${CMAKE_BINARY_DIR};VOSSA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# A folder of the tracker: every .cpp except *_test.cpp and main.cpp joins vossa_core; the *_test.cpp
# files form one GoogleTest program named <folder>_tests. New files join on the next build.
function(vossa_core_folder folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  target_sources(vossa_core PRIVATE ${sources})
  if(tests)
    vossa_add_gtest(${folder}_tests SOURCES ${tests} LIBS vossa_core)
  endif()
endfunction()

# One way for every test to join CTest.
#   vossa_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
#       a GoogleTest program; labelled "unit", so the sanitizer build runs it too.
#   vossa_add_pytest(<name> <script.py> [LABELS <labels...>] [TIMEOUT <seconds>])
#       a process-level test in Python's unittest; it finds the built programs through
#       VOSSA_BUILD_DIR and the sources through VOSSA_SOURCE_DIR.
# With VOSSA_TESTS off these and the layer check below add nothing; a folder guards lines that name
# its tests with if(VOSSA_TESTS) or if(TARGET <name>).

function(vossa_add_gtest name)
  if(NOT VOSSA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY VOSSA_UNIT_TEST_TARGETS ${name})
endfunction()

function(vossa_add_pytest name script)
  if(NOT VOSSA_TESTS)
    return()
  endif()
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

# A layer of the tracker: one folder, one static library vossa_<folder> of every .cpp except *_test.cpp,
# main.cpp and the other platform's *_posix.cpp / *_windows.cpp, linking only the layers named BELOW (each brings its own lower layers); the *_test.cpp files
# form one GoogleTest program named <folder>_tests. New files join on the next build.
function(vossa_layer folder)
  cmake_parse_arguments(L "" "" "BELOW" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  # A platform concern has one implementation per platform: <unit>_posix.cpp and <unit>_windows.cpp
  # behind one header; the build takes the one for its target.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  add_library(vossa_${folder} STATIC ${sources})
  target_include_directories(vossa_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
  set(reach ${folder})
  foreach(below ${L_BELOW})
    target_link_libraries(vossa_${folder} PUBLIC vossa_${below})
    get_property(lower GLOBAL PROPERTY VOSSA_LAYER_REACH_${below})
    list(APPEND reach ${lower})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY VOSSA_LAYER_REACH_${folder} ${reach})
  set_property(GLOBAL APPEND PROPERTY VOSSA_LAYERS ${folder})
  if(tests)
    vossa_add_gtest(${folder}_tests SOURCES ${tests} LIBS vossa_${folder})
  endif()
endfunction()

# The include check of the layers declared so far: a source of one layer that includes a header of a
# layer it does not link fails the test `layers`, as the link would fail only when the call is used.
function(vossa_add_layer_check)
  if(NOT VOSSA_TESTS)
    return()
  endif()
  get_property(layers GLOBAL PROPERTY VOSSA_LAYERS)
  set(table "")
  foreach(layer ${layers})
    get_property(reach GLOBAL PROPERTY VOSSA_LAYER_REACH_${layer})
    string(REPLACE ";" "," reach "${reach}")
    string(APPEND table "${layer}=${reach}/")
  endforeach()
  add_test(NAME layers COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DLAYERS=${table}
    -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake)
  set_tests_properties(layers PROPERTIES LABELS unit TIMEOUT 60)
endfunction()

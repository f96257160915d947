# Layers and test executables are made from the files in their folders, so adding a class
# never needs an edit here.

# The layers, bottom to top, from the one table in src/layers.txt: QUORVIA_LAYERS lists their
# names, QUORVIA_LAYER_FOLDERS_<name> their folders below src/.
set(QUORVIA_LAYER_TABLE ${PROJECT_SOURCE_DIR}/src/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVIA_LAYER_TABLE})
file(STRINGS ${QUORVIA_LAYER_TABLE} layer_rows)
set(QUORVIA_LAYERS)
foreach(row ${layer_rows})
  string(REGEX REPLACE "#.*" "" row "${row}")
  string(STRIP "${row}" row)
  if(row STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" row "${row}")
  list(POP_FRONT row layer kind)
  list(APPEND QUORVIA_LAYERS ${layer})
  set(QUORVIA_LAYER_FOLDERS_${layer} ${row})
endforeach()

# quorvia_layer(NAME [SOURCES FILE...] [EXCLUDE FILE...] [USES DEP...]): one static library from
# every .cpp below the layer's folders in the table (or from the listed sources), linking the
# layers below it that it uses. A layer of the table that it uses must come before it there; the
# include direction is checked by tools/check-layers.py.
function(quorvia_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "SOURCES;EXCLUDE;USES")
  set(sources ${LAYER_SOURCES})
  if(NOT LAYER_SOURCES)
    if(NOT name IN_LIST QUORVIA_LAYERS)
      message(FATAL_ERROR "quorvia_layer(${name}): no row in src/layers.txt and no SOURCES")
    endif()
    foreach(folder ${QUORVIA_LAYER_FOLDERS_${name}})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.cpp)
      list(APPEND sources ${found})
    endforeach()
  endif()
  list(FIND QUORVIA_LAYERS ${name} rank)
  foreach(used ${LAYER_USES})
    list(FIND QUORVIA_LAYERS ${used} used_rank)
    if(rank GREATER_EQUAL 0 AND used_rank GREATER_EQUAL rank)
      message(FATAL_ERROR "quorvia_layer(${name}): uses ${used}, which is not below it in src/layers.txt")
    endif()
  endforeach()
  foreach(excluded ${LAYER_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUORVIA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${LAYER_USES})
endfunction()

# quorvia_test_executable(NAME LABEL DIR [DEPS ...]): one GoogleTest executable from every
# .cpp below DIR, its tests registered with CTest under LABEL.
function(quorvia_test_executable name label dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${QUORVIA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVIA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(timeout 120)
  set(slow FALSE)
  if(label STREQUAL "integration")
    set(timeout 600)
    get_filename_component(group ${dir} NAME)
    if(group IN_LIST QUORVIA_SLOW_TEST_GROUPS)
      set(slow TRUE)
      set(timeout 1500)
    endif()
  endif()
  # Parameterised tables name their rows themselves; CMake's "pretty values" would append the
  # raw bytes of each row to the test's name.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${label} TIMEOUT ${timeout}
    DISCOVERY_TIMEOUT 60)
  # Groups named in QUORVIA_SLOW_TEST_GROUPS are labelled "slow" as well (ctest -LE slow leaves
  # them out); the discovered tests are known only when CTest reads the generated lists.
  if(slow)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_slow_labels.cmake)
    file(WRITE ${script} "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${label};slow\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

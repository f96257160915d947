# Layers and test executables are made from the files in their folders, so adding a class
# never needs an edit here.

# quorvia_layer(NAME FOLDERS DIR... [SOURCES FILE...] [EXCLUDE FILE...] [USES DEP...]): one static
# library from every .cpp below the folders (or from the listed sources), linking the layers below
# it that it uses. The include direction is checked by tools/check-layers.py.
function(quorvia_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "FOLDERS;SOURCES;EXCLUDE;USES")
  set(sources ${LAYER_SOURCES})
  foreach(folder ${LAYER_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND sources ${found})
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

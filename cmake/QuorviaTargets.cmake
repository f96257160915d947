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
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(batched FALSE)
  if(QUORVIA_BATCH_SIZE GREATER 1)
    set(batched TRUE)
    quorvia_batches(sources ${name} ${PROJECT_SOURCE_DIR}/src ${sources})
  endif()
  # The moc finds a class's header through the sources of its target; a batch hides the source,
  # so the Qt layer names its headers itself.
  if(batched AND LAYER_USES MATCHES "Qt6::" AND NOT LAYER_SOURCES)
    foreach(folder ${QUORVIA_LAYER_FOLDERS_${name}})
      file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${folder}/*.h)
      list(APPEND sources ${headers})
    endforeach()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUORVIA_WARNINGS})
  if(batched)
    # A class that uses a type of an anonymous namespace: GCC warns about that only in an
    # included file, which every file of a batch is.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${name} PUBLIC ${LAYER_USES})
endfunction()

# quorvia_batches(OUT NAME ROOT SOURCE...): the files to compile for target NAME. Each batch of
# QUORVIA_BATCH_SIZE sources becomes one generated file that includes them, so that what they
# share from their headers (the JSON and HTTP libraries, fmt, <regex>, the test framework, the
# project's own templates) is instantiated and compiled once per batch instead of once per file.
# A batch names its files by their path below ROOT, an include folder of the target, so that its
# text, and with it the compiler cache's key, is the same in every checkout. A file that declares
# a Qt object is compiled alone, where the moc finds it, and so is each file listed in
# QUORVIA_FILES_ALONE (paths from the top of the checkout).
function(quorvia_batches out name root)
  set(result)
  set(batch)
  set(index 0)
  foreach(source ${ARGN} END)
    if(NOT source STREQUAL "END")
      file(STRINGS ${source} qobject REGEX "Q_OBJECT" LIMIT_COUNT 1)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      if(qobject OR relative IN_LIST QUORVIA_FILES_ALONE)
        list(APPEND result ${source})
        continue()
      endif()
      list(APPEND batch ${source})
    endif()
    list(LENGTH batch size)
    if(size EQUAL 0 OR (size LESS QUORVIA_BATCH_SIZE AND NOT source STREQUAL "END"))
      continue()
    endif()
    if(size EQUAL 1)
      list(APPEND result ${batch})
      set(batch)
      continue()
    endif()
    set(text "// Generated: a batch of the ${name} files, compiled as one.\n")
    foreach(file ${batch})
      file(RELATIVE_PATH relative ${root} ${file})
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${index}.cpp)
    # Rewritten only when it changes, so that a new configure does not recompile every batch.
    set(old "")
    if(EXISTS ${generated})
      file(READ ${generated} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${generated} "${text}")
    endif()
    list(APPEND result ${generated})
    set(batch)
    math(EXPR index "${index} + 1")
  endforeach()
  # Batches left from a configure when the target had more files.
  file(GLOB generated ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_*.cpp)
  foreach(file ${generated})
    if(file MATCHES "/${name}_[0-9]+\\.cpp$" AND NOT file IN_LIST result)
      file(REMOVE ${file})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quorvia_test_executable(NAME LABEL DIR [DEPS ...]): one GoogleTest executable from every
# .cpp below DIR, its tests registered with CTest under LABEL.
function(quorvia_test_executable name label dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(QUORVIA_BATCH_SIZE GREATER 1)
    quorvia_batches(sources ${name} ${PROJECT_SOURCE_DIR}/tests ${sources})
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${QUORVIA_WARNINGS})
  if(QUORVIA_BATCH_SIZE GREATER 1)
    # A fixture in an anonymous namespace is the base of its tests; GCC warns about that only in
    # an included file, which every test file is in a batch.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # Line tables only for the tests' own code: full debug information cost a fifth of their compile
  # time, and a failing test is read from its output; the layers keep theirs.
  if(QUORVIA_DEBUG_INFO)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  endif()
  # The tests' own code is compiled for debugging, not speed: -Og took a third off their compile
  # time, and the code under test, in the layers, keeps the build type's optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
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
  # raw bytes of each row to the test's name. Each test's name starts with its group, so that
  # suites of one name in two groups stay apart in CTest's output and in -R.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${QUORVIA_TEST_ENVIRONMENT}
    DISCOVERY_TIMEOUT 60)
  # Groups named in QUORVIA_SLOW_TEST_GROUPS are labelled "slow" as well (ctest -LE slow leaves
  # them out); the discovered tests are known only when CTest reads the generated lists. A high
  # cost starts them first, so that on a fresh checkout (no timings of an earlier run) the other
  # tests fill the remaining cores while they run instead of one of them running alone at the end.
  if(slow)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_slow_labels.cmake)
    file(WRITE ${script} "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${label};slow\" COST 1000)\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# Installs data/NAME.in as NAME into `destination`, "@bindir@" replaced by the bin folder of the
# install's own prefix (`cmake --install --prefix` included): the desktop runs the programs by
# their absolute path, whatever PATH the file manager or the session was started with. A copy
# made for the default prefix lets the tests check the entry.
function(quorvia_install_entry name destination)
  include(GNUInstallDirs)
  set(made ${PROJECT_BINARY_DIR}/installed-entries/${name})
  install(CODE "set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
configure_file(\"${PROJECT_SOURCE_DIR}/data/${name}.in\" \"${made}\" @ONLY)")
  install(FILES ${made} DESTINATION ${destination})
  set(bindir ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/data/${name}.in ${PROJECT_BINARY_DIR}/entries-check/${name} @ONLY)
endfunction()

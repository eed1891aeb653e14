# The base runtime's libraries call each other both ways (misc formats through string, whose
# engine logs through log, which uses misc; file reads preferences, which read files): they are
# linked as one group that the linker rescans, declared here once. The members list each other
# plainly; any other target made by the functions below that names a member links the whole group
# (the target kestorBase) in its place, so a library above the base lists what it uses and
# nothing else. A new library joins the group only when a member calls it.
set(KESTOR_BASE_GROUP misc string log unicode err file user dict preferences productState)
list(JOIN KESTOR_BASE_GROUP "," members)
add_library(kestorBase INTERFACE)
target_link_libraries(kestorBase INTERFACE "$<LINK_GROUP:RESCAN,${members}>")
unset(members)

# kestor_link_deps(<name> <scope> <deps...>): links the dependencies, a non-member's base ones as
# the group.
function(kestor_link_deps name scope)
  set(deps ${ARGN})
  if(NOT name IN_LIST KESTOR_BASE_GROUP)
    set(others ${deps})
    list(REMOVE_ITEM others ${KESTOR_BASE_GROUP})
    if(NOT others STREQUAL deps)
      set(deps kestorBase ${others})
    endif()
  endif()
  target_link_libraries(${name} ${scope} ${deps})
endfunction()

# kestor_library(<name> SOURCES ... [DEPS ...]): one static PIC library of the system or a stand-in.
function(kestor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kestor_link_deps(${name} PUBLIC ${ARG_DEPS})
  kestor_check_private_headers(${name} ${ARG_SOURCES})
endfunction()

# kestor_check_private_headers(<name> <sources...>): fails the configuration when a source or
# header of the library includes another library's private *Int.h.
function(kestor_check_private_headers name)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(source IN LISTS ARGN headers)
    file(STRINGS ${source} includes REGEX "^#include \"[A-Za-z0-9_]+/[A-Za-z0-9_]+Int\\.h\"")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "^#include \"${folder}/")
        message(FATAL_ERROR "${name}: ${source} includes another library's private header: "
                            "${line}")
      endif()
    endforeach()
  endforeach()
endfunction()

# kestor_test(<name> SOURCES ... [DEPS ...]): a GoogleTest program whose tests ctest runs one by one,
# linked with the suites' shared support (tests/support).
function(kestor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kestor_link_deps(${name} PRIVATE testSupport ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# kestor_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program under bench/.
function(kestor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kestor_link_deps(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kestor_fuzzer(<name> SOURCES ... [DEPS ...] SEEDS <dir>... [MAX_LEN <bytes>]): a libFuzzer target
# under fuzz/ in KESTOR_FUZZ trees, listed in the tree's fuzzTargets.txt ("name max_len seed dirs")
# for scripts/fuzz.sh. Test trees build it as <name>_replay instead, with a driver that feeds it
# fuzz/seeds/<dir> and fuzz/regressions/<dir> once each, as the test FuzzReplay.<name>.
function(kestor_fuzzer name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS;SEEDS" ${ARGN})
  if(KESTOR_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(NOT ARG_MAX_LEN)
      set(ARG_MAX_LEN 4096)
    endif()
    list(JOIN ARG_SEEDS " " seeds)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzTargets.txt "${name} ${ARG_MAX_LEN} ${seeds}\n")
    return()
  endif()
  add_executable(${name}_replay ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replayMain.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  set(inputs)
  foreach(dir IN LISTS ARG_SEEDS)
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/fuzz/seeds/${dir} ${CMAKE_SOURCE_DIR}/fuzz/regressions/${dir})
  endforeach()
  add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${inputs})
endfunction()

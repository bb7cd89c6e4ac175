# Shared build helpers: warnings, sanitizers, tests, fuzz targets.

add_library(zav_warnings INTERFACE)
# g++-12's flow-based warnings misfire on std::variant and std::optional under the sanitizers'
# instrumentation, and -Wrestrict/-Wstringop-overread inside std::string and small_vector at -O3
# (clang builds keep checking).
target_compile_options(zav_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  $<$<BOOL:${ZAV_WERROR}>:-Werror>
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-error=array-bounds -Wno-error=stringop-overflow
    -Wno-error=restrict -Wno-error=stringop-overread -Wno-mismatched-new-delete>)
target_compile_definitions(zav_warnings INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_INVOKE_RESULT)

if(ZAV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(ZAV_SANITIZERS)
  add_compile_options(-fsanitize=${ZAV_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZAV_SANITIZERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ZAV_SANITIZERS MATCHES "undefined")
    # clang-14's function-type check cannot compile coroutine frames ("Cannot represent a
    # difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# Optimised Linux builds: each function and datum in its own section so that the linker drops
# what nothing reaches, lld folds identical functions whose address nothing takes (coroutine and
# template bodies repeat a lot), and libraries nothing uses are not loaded. The binary's pages are
# most of what a connected core keeps resident, so a smaller image is less memory as well.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ZAV_SANITIZERS AND NOT ZAV_FUZZ)
  set(zav_optimised $<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>)
  add_compile_options($<${zav_optimised}:-ffunction-sections> $<${zav_optimised}:-fdata-sections>)
  add_link_options($<${zav_optimised}:-fuse-ld=lld> $<${zav_optimised}:LINKER:--gc-sections,--icf=safe,--as-needed,-O1>)
endif()

# zav_add_subdirectories(<base> <name>... | *): adds <base>/<name> for each that has a CMakeLists.txt
# and is not listed in ZAV_SKIP_SUBDIRS (a list of folders to leave out of a build, e.g.
# "tests/e2e/netstack;bench/protocol").
function(zav_add_subdirectories base)
  set(names ${ARGN})
  if(names STREQUAL "*")
    file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${base} ${CMAKE_CURRENT_SOURCE_DIR}/${base}/*)
    list(SORT entries)
    set(names ${entries})
  endif()
  foreach(name IN LISTS names)
    if("${base}/${name}" IN_LIST ZAV_SKIP_SUBDIRS)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${base}/${name}/CMakeLists.txt)
      add_subdirectory(${base}/${name})
    endif()
  endforeach()
endfunction()

# zav_add_library(<name> SOURCES ... DEPS ...): one layer; DEPS are public link dependencies.
function(zav_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zav_warnings)
endfunction()

# zav_add_gtest(<name> LABEL <label> SOURCES ... DEPS ... [TIMEOUT s] [PROPERTIES name value ...]): a
# GoogleTest binary whose cases ctest discovers when it runs them. LABEL is unit, integration, e2e
# or slow; PROPERTIES are further ctest properties of every case (a fixture, an environment).
function(zav_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main zav_warnings)
  target_compile_definitions(${name} PRIVATE ZAV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ZAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Under wine the first listing also creates wine's prefix, which takes longer than the default 5 s.
  set(discovery_timeout 5)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(discovery_timeout 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." DISCOVERY_TIMEOUT ${discovery_timeout}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

# zav_add_fuzzer(<name> SOURCES ... DEPS ... SEEDS <dir> MAX_LEN <bytes> [FLAGS ...]): a libFuzzer
# entry point; MAX_LEN is the target's largest valid input and a little more (libFuzzer's default of
# 4096 bytes never builds a whole large frame or configuration). FLAGS go to libFuzzer's runs, e.g.
# -len_control=0 for a fast target whose inputs otherwise grow too slowly to reach MAX_LEN.
# With ZAV_FUZZ it links libFuzzer and ctest runs it briefly over its seeds; otherwise it links a
# small driver that replays the seed files, so every build checks the seeds.
function(zav_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SEEDS;SECONDS;MAX_LEN" "SOURCES;DEPS;FLAGS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 15)
  endif()
  if(NOT ARG_MAX_LEN)
    message(FATAL_ERROR "zav_add_fuzzer(${name}): MAX_LEN is required")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zav_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  if(ZAV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # With ZAV_FUZZ_CORPUS set in the environment, the run adds what it finds to
    # $ZAV_FUZZ_CORPUS/<name>, made when missing, so that coverage keeps growing from one run to the
    # next; without it each run starts from the seeds in a fresh folder of the build.
    set(fresh_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    list(JOIN ARG_FLAGS " " flags)
    add_test(NAME ${name}.run
      COMMAND sh -c "if [ -n \"\${ZAV_FUZZ_CORPUS:-}\" ]; then corpus=\"\$ZAV_FUZZ_CORPUS/${name}\"; else corpus='${fresh_corpus}'; rm -rf \"\$corpus\"; fi && mkdir -p \"\$corpus\" && exec \"$0\" -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${flags} \"\$corpus\" '${ARG_SEEDS}'"
      $<TARGET_FILE:${name}>)
    set_tests_properties(${name}.run PROPERTIES LABELS fuzz-smoke TIMEOUT 300)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${name}.replay COMMAND ${name} ${ARG_SEEDS})
    set_tests_properties(${name}.replay PROPERTIES LABELS fuzz-smoke TIMEOUT 300)
  endif()
  if(TARGET zav_fuzzers)
    add_dependencies(zav_fuzzers ${name})
  endif()
endfunction()

add_custom_target(zav_fuzzers)

# Helpers that keep every CMakeLists short. Sources are globbed, so adding a file needs no edit here.
#
# kx_module(<name> [GLOBS ...] [SOURCES ...] [EXCLUDE <regex>...] [INCLUDE ...] [LINK ...]
#           [LINK_PRIVATE ...] [DEFINES ...] [PCH <header>...])
#   A static library. LINK is what its headers need (passed on to users); LINK_PRIVATE is what
#   only its sources use. When enabled, <name>_tsan (ThreadSanitizer) and <name>_fuzz
#   (libFuzzer coverage + ASan/UBSan) are built from the same sources; project libraries in
#   LINK and LINK_PRIVATE resolve to their own variant. PCH: headers most of its sources parse,
#   precompiled once per variant.
# kx_test(<name> SOURCES ... [LINK ...] [TSAN] [LABELS ...] [ENV ...] [PREFIX p.])
#   A GoogleTest executable whose cases are registered with CTest (names after PREFIX), each
#   with the LABELS and the ENV variables (NAME=value). TSAN builds it against the _tsan variants and prefixes the
#   test names with "tsan."; in a Tsan build type, where everything is instrumented, it is
#   built against the normal libraries.
# kx_bench(<name> SOURCES ... [LINK ...])   bench_<name> in bin/, not part of CTest.
# kx_fuzz(<name> SOURCES ... [LINK ...] [SEEDS dir])
#   fuzz_<name> in bin/ plus a short CTest smoke run ("fuzz.<name>").

set(KX_FUZZ_SMOKE_SECONDS 4 CACHE STRING "Seconds each fuzz target runs under CTest")

# Code that only tests, benchmarks and fuzzers run keeps line tables, not full debug info:
# enough for every stack trace and sanitizer report, and a fraction of the compile and link
# time (the product's own libraries and programs keep -g).
set(KX_TEST_DEBUG -gline-tables-only)
# A Tsan build instruments everything: the code's ThreadSanitizer annotations (KX_TSAN), which
# announce hand-overs made through the system's uninstrumented libraries, are on everywhere.
if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
  add_compile_definitions(KX_TSAN=1)
endif()

# The instrumented copies: -O1 as the sanitizers advise (ASan at -O2 costs twice the compile time).
set(KX_TSAN_COMPILE -fsanitize=thread -O1 ${KX_TEST_DEBUG} -fno-omit-frame-pointer)
set(KX_FUZZ_COMPILE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -O1
  ${KX_TEST_DEBUG} -fno-omit-frame-pointer)
# Test programs over the _fuzz copies that look for bad accesses and leaks, not for inputs.
set(KX_ASAN_TEST_COMPILE -fsanitize=address,undefined -O1 ${KX_TEST_DEBUG} -fno-omit-frame-pointer)

function(_kx_variant_links out suffix)
  set(result)
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib}${suffix})
      list(APPEND result ${lib}${suffix})
    else()
      list(APPEND result ${lib})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_kx_make_library name kind srcs)
  cmake_parse_arguments(L "" "" "INCLUDE;LINK;LINK_PRIVATE;DEFINES;COMPILE;LINKOPTS" ${ARGN})
  add_library(${name} ${kind} ${srcs})
  target_include_directories(${name} PUBLIC ${L_INCLUDE})
  target_link_libraries(${name} PUBLIC ${L_LINK} Threads::Threads)
  if(L_LINK_PRIVATE)
    target_link_libraries(${name} PRIVATE ${L_LINK_PRIVATE})
  endif()
  target_compile_definitions(${name} PUBLIC ${L_DEFINES})
  if(L_COMPILE)
    target_compile_options(${name} PRIVATE ${L_COMPILE})
  endif()
  if(L_LINKOPTS)
    target_link_options(${name} INTERFACE ${L_LINKOPTS})
  endif()
endfunction()

function(kx_module name)
  cmake_parse_arguments(M "" "" "GLOBS;SOURCES;EXCLUDE;INCLUDE;LINK;LINK_PRIVATE;DEFINES;PCH" ${ARGN})
  set(srcs ${M_SOURCES})
  if(M_GLOBS)
    file(GLOB globbed CONFIGURE_DEPENDS ${M_GLOBS})
    list(APPEND srcs ${globbed})
  endif()
  foreach(rx IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  list(SORT srcs)
  if(NOT srcs)
    # Nothing written yet: an interface target keeps dependents linking.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${M_INCLUDE})
    target_link_libraries(${name} INTERFACE ${M_LINK})
    return()
  endif()
  _kx_make_library(${name} STATIC "${srcs}" INCLUDE ${M_INCLUDE} LINK ${M_LINK}
    LINK_PRIVATE ${M_LINK_PRIVATE} DEFINES ${M_DEFINES})
  if(KX_TSAN_VARIANTS)
    _kx_variant_links(tlinks _tsan ${M_LINK})
    _kx_variant_links(tprivate _tsan ${M_LINK_PRIVATE})
    _kx_make_library(${name}_tsan STATIC "${srcs}" INCLUDE ${M_INCLUDE} LINK ${tlinks}
      LINK_PRIVATE ${tprivate} DEFINES ${M_DEFINES} KX_TSAN=1
      COMPILE ${KX_TSAN_COMPILE} LINKOPTS -fsanitize=thread)
    set_target_properties(${name}_tsan PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(KX_FUZZ)
    _kx_variant_links(flinks _fuzz ${M_LINK})
    _kx_variant_links(fprivate _fuzz ${M_LINK_PRIVATE})
    _kx_make_library(${name}_fuzz STATIC "${srcs}" INCLUDE ${M_INCLUDE} LINK ${flinks}
      LINK_PRIVATE ${fprivate} DEFINES ${M_DEFINES} KX_FUZZING=1
      COMPILE ${KX_FUZZ_COMPILE} LINKOPTS -fsanitize=address,undefined)
    set_target_properties(${name}_fuzz PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(M_PCH AND KX_PCH)
    foreach(variant ${name} ${name}_tsan ${name}_fuzz)
      if(TARGET ${variant})
        target_precompile_headers(${variant} PRIVATE ${M_PCH})
      endif()
    endforeach()
  endif()
endfunction()

include(GoogleTest)

# Asan and Tsan builds: a preload that keeps Mesa's GL drivers loaded, so LeakSanitizer can name
# them, and ThreadSanitizer, which stops when a library its suppressions name is unloaded, goes on
# (tests/support/keep_gl_drivers.c). Made once, at the first test that needs it.
set(KX_KEEP_GL_DRIVERS ${CMAKE_BINARY_DIR}/preload/libkx_keep_gl_drivers.so)
function(_kx_keep_gl_drivers)
  if(NOT TARGET kx_keep_gl_drivers)
    add_library(kx_keep_gl_drivers SHARED ${CMAKE_SOURCE_DIR}/tests/support/keep_gl_drivers.c)
    target_link_libraries(kx_keep_gl_drivers PRIVATE ${CMAKE_DL_LIBS})
    # No sanitizer in the preload itself: it is loaded before the runtime is set up.
    set_target_properties(kx_keep_gl_drivers PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/preload OUTPUT_NAME kx_keep_gl_drivers)
    target_compile_options(kx_keep_gl_drivers PRIVATE -fno-sanitize=all)
    target_link_options(kx_keep_gl_drivers PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# Precompiled headers. clang takes a precompiled header only where the sanitizers, PIC and
# thread flags match those it was made with, so every test program is compiled with -fPIC
# -pthread (as Qt's users are anyway) and reuses one of two: plain and ThreadSanitizer. Qt's
# headers stay out of it: its keyword macros (signals, slots) break glib's and the engine's
# headers in tests that include those first.
option(KX_PCH "Precompiled headers for the heavy libraries and the tests" ON)
set(KX_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <sstream> <string> <thread>
  <vector>)
set(KX_PCH_JSON <nlohmann/json.hpp>)
set(KX_PCH_QT <QApplication> <QCheckBox> <QDialog> <QEvent> <QHBoxLayout> <QImage> <QLabel> <QObject>
  <QPainter> <QPointer> <QPushButton> <QScreen> <QString> <QTimer> <QUrl> <QVBoxLayout> <QWidget> <QWindow>)
set(KX_TEST_PIC -fPIC -pthread)
function(_kx_test_pch exe kind)
  if(NOT KX_PCH)
    return()
  endif()
  set(donor kx_pch_test_${kind})
  if(NOT TARGET ${donor})
    set(anchor ${CMAKE_BINARY_DIR}/kx_pch/anchor.cpp)
    if(NOT EXISTS ${anchor})
      file(WRITE ${anchor} "// The precompiled headers' own target needs one source.\n")
    endif()
    add_library(${donor} OBJECT ${anchor})
    set_target_properties(${donor} PROPERTIES EXCLUDE_FROM_ALL ON)
    target_link_libraries(${donor} PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
    target_compile_options(${donor} PRIVATE ${KX_TEST_DEBUG} ${KX_TEST_PIC})
    set(headers <gtest/gtest.h> ${KX_PCH_STD} ${KX_PCH_JSON})
    if(kind STREQUAL "tsan")
      target_compile_options(${donor} PRIVATE ${KX_TSAN_COMPILE})
    endif()
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  target_precompile_headers(${exe} REUSE_FROM ${donor})
endfunction()

function(kx_test name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT;PREFIX" "SOURCES;LINK;LABELS;ENV" ${ARGN})
  set(links ${T_LINK})
  set(exe test_${name})
  set(prefix "")
  if(T_TSAN)
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Tsan")
      # The whole tree is instrumented in a Tsan build; otherwise the _tsan variants are.
      if(NOT KX_TSAN_VARIANTS)
        return()
      endif()
      _kx_variant_links(links _tsan ${T_LINK})
    endif()
    set(exe tsan_${name})
    set(prefix "tsan.")
  endif()
  if(T_TSAN OR CMAKE_BUILD_TYPE STREQUAL "Tsan")
    set(tsan_options "halt_on_error=1:second_deadlock_stack=1")
    if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
      # Everything is instrumented but the system's libraries.
      string(APPEND tsan_options ":suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
    endif()
    list(APPEND T_ENV "TSAN_OPTIONS=${tsan_options}")
  endif()
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${links} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${exe} PRIVATE ${KX_TEST_DEBUG} ${KX_TEST_PIC})
  if(T_TSAN AND NOT CMAKE_BUILD_TYPE STREQUAL "Tsan")
    target_compile_options(${exe} PRIVATE ${KX_TSAN_COMPILE})
    target_link_options(${exe} PRIVATE -fsanitize=thread)
    _kx_test_pch(${exe} tsan)
  else()
    _kx_test_pch(${exe} plain)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Asan")
    list(APPEND T_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  if(CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
    _kx_keep_gl_drivers()
    add_dependencies(${exe} kx_keep_gl_drivers)
    list(APPEND T_ENV "LD_PRELOAD=${KX_KEEP_GL_DRIVERS}")
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${exe} PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${exe}
    TEST_PREFIX "${prefix}${T_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Discovery flattens its PROPERTIES into words, which splits lists and drops empty values;
  # list-valued properties are set on the discovered tests from a file CTest reads after them.
  if(T_LABELS OR T_ENV)
    set(props ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
    file(WRITE ${props}
      "if(${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES\n"
      "    LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
  endif()
endfunction()

function(kx_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LINK" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_LINK} benchmark::benchmark)
  target_compile_options(bench_${name} PRIVATE ${KX_TEST_DEBUG})
  target_compile_definitions(bench_${name} PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

function(kx_fuzz name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LINK" ${ARGN})
  _kx_variant_links(links _fuzz ${F_LINK})
  add_executable(fuzz_${name} ${F_SOURCES})
  # An undefined-behaviour report ends the run (and fails its smoke test) like a crash.
  target_compile_options(fuzz_${name} PRIVATE ${KX_FUZZ_COMPILE} -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${links})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(args -max_total_time=${KX_FUZZ_SMOKE_SECONDS} -rss_limit_mb=2048 -print_final_stats=0 ${corpus})
  if(F_SEEDS)
    list(APPEND args ${F_SEEDS})
  endif()
  add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${args})
  # LeakSanitizer's suppressions of the system's own leaks (Mesa's driver, which a target that
  # reaches the GL code loads), as in the Asan tests: one such leak ended a smoke run.
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120 LABELS fuzz
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endfunction()

# Adds every direct subdirectory of the current source dir that has a CMakeLists.txt.
function(kx_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kx_export_library(<name> FROM <module> INCLUDE ... EXPORT <regex>)
#   <name> (and its _tsan/_fuzz variants) is <module>'s code as one archive whose only strong
#   global symbols are those whose demangled names match EXPORT (Python syntax); every other
#   name is local to it. Users link <name>; tests of internals link <module> itself. The two
#   never go into one program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(kx_export_library name)
  cmake_parse_arguments(E "" "FROM;EXPORT" "INCLUDE" ${ARGN})
  set(suffixes "")
  if(KX_TSAN_VARIANTS)
    list(APPEND suffixes _tsan)
  endif()
  if(KX_FUZZ)
    list(APPEND suffixes _fuzz)
  endif()
  foreach(suffix "" ${suffixes})
    set(module ${E_FROM}${suffix})
    if(NOT TARGET ${module})
      continue()
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/lib${name}${suffix}.a)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E env LD=${CMAKE_LINKER} NM=${CMAKE_NM} OBJCOPY=${CMAKE_OBJCOPY} AR=${CMAKE_AR}
              ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/kx_export_symbols.py
              $<TARGET_FILE:${module}> ${out} ${CMAKE_CURRENT_BINARY_DIR}/${name}${suffix}.export "${E_EXPORT}"
      DEPENDS ${module} ${CMAKE_SOURCE_DIR}/cmake/kx_export_symbols.py
      COMMENT "Exporting only the interface of ${module} as lib${name}${suffix}.a"
      VERBATIM)
    if(suffix STREQUAL "")
      add_custom_target(${name}${suffix}_archive ALL DEPENDS ${out})
    else()
      add_custom_target(${name}${suffix}_archive DEPENDS ${out})
    endif()
    # An imported archive, so that the libraries it needs are linked after it. Ninja builds
    # the archive before any program that links it.
    add_library(${name}${suffix} STATIC IMPORTED GLOBAL)
    set_target_properties(${name}${suffix} PROPERTIES IMPORTED_LOCATION ${out}
      INTERFACE_INCLUDE_DIRECTORIES "${E_INCLUDE}")
    foreach(prop INTERFACE_LINK_LIBRARIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_LINK_OPTIONS)
      get_target_property(value ${module} ${prop})
      if(value)
        set_target_properties(${name}${suffix} PROPERTIES ${prop} "${value}")
      endif()
    endforeach()
  endforeach()
endfunction()

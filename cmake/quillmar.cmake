# Standard and library headers that nearly every unit includes. Precompiled, they spare each
# unit parsing them again (nlohmann/json alone is a large share of a unit).
set(QUILLMAR_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)
# Test programs also take GoogleTest and GoogleMock.
set(QUILLMAR_TEST_PCH_HEADERS <future> <sstream> <gtest/gtest.h> <gmock/gmock.h>)

# The warnings and sanitizers of every target of ours.
function(quillmar_build_options_only target)
  # -pthread everywhere (not only where a library asks for threads): the precompiled headers
  # are used only by units that define the same macros, and it defines _REENTRANT.
  target_compile_options(${target} PRIVATE -pthread -Wall -Wextra -Wold-style-cast -Wno-missing-field-initializers)
  if(QUILLMAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QUILLMAR_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  # clang stamps a precompiled header with the time it was made, which ccache takes for a
  # change of every unit that uses it: without the stamp a rebuild from scratch hits the cache.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  # GCC 12 at -O2 reports out-of-bounds copies and reads inside libstdc++'s own string concatenation
  # (GCC bug 105329), and at -O3 overlapping copies in its string assignment (bug 105651); the
  # warnings are wrong there and nothing of ours can silence them locally.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
  if(QUILLMAR_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A class of a source file with a member of that file's own (anonymous-namespace) type is
    # fine in its one unit; GCC only warns of it when the file is included, as a batch does.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(QUILLMAR_FUZZ)
    # Coverage for libFuzzer in every unit of ours; only the fuzz targets link its driver.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(QUILLMAR_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
endfunction()

# quillmar_build_options(<target> [TESTS]): warnings, sanitizers and precompiled headers for
# one of our targets; TESTS for a target that links GoogleTest.
function(quillmar_build_options target)
  cmake_parse_arguments(Q "TESTS" "" "" ${ARGN})
  quillmar_build_options_only(${target})
  if(Q_TESTS AND QUILLMAR_THREAD_SAFETY)
    # That build only checks the locking of the libraries and programs: no test program is
    # built there, nor their precompiled header.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # In the sanitized build the test programs' own units are left unoptimised: they are mostly
  # templates of the test framework, compile a good deal faster at -O0, and their run time is
  # spent in the libraries, which keep their optimisation.
  if(Q_TESTS AND QUILLMAR_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(test_opt -O0)
    target_compile_options(${target} PRIVATE ${test_opt})
  endif()
  if(QUILLMAR_UNITY AND NOT Q_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  get_target_property(type ${target} TYPE)
  if(QUILLMAR_PCH AND (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE"))
    # Every library and program of ours shares one precompiled header, every test program
    # another: made once each, by a unit that includes nothing else, with the same options.
    if(Q_TESTS)
      set(owner quillmar_test_pch)
    else()
      set(owner quillmar_pch)
    endif()
    if(NOT TARGET ${owner})
      add_library(${owner} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
      quillmar_build_options_only(${owner})
      if(test_opt)
        target_compile_options(${owner} PRIVATE ${test_opt})
      endif()
      target_precompile_headers(${owner} PRIVATE ${QUILLMAR_PCH_HEADERS})
      if(Q_TESTS)
        target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
        target_precompile_headers(${owner} PRIVATE ${QUILLMAR_TEST_PCH_HEADERS})
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# quillmar_library(<name> [PUBLIC_DEPS <quillmar libs>] [DEPS <quillmar libs>] [PUBLIC_LIBS <targets>]
#                  [PRIVATE_LIBS <targets>])
# Builds quillmar_<name> from src/*.cpp of the calling folder, exporting include/. A
# dependency is private (DEPS, PRIVATE_LIBS) unless one of its types appears in a public
# header of this library (PUBLIC_DEPS, PUBLIC_LIBS): then its users need its headers too.
function(quillmar_library name)
  cmake_parse_arguments(Q "" "" "PUBLIC_DEPS;DEPS;PUBLIC_LIBS;PRIVATE_LIBS;SOURCES" ${ARGN})
  if(Q_SOURCES)
    set(srcs ${Q_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  add_library(quillmar_${name} STATIC ${srcs})
  target_include_directories(quillmar_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  foreach(dep ${Q_PUBLIC_DEPS})
    target_link_libraries(quillmar_${name} PUBLIC quillmar_${dep})
  endforeach()
  foreach(dep ${Q_DEPS})
    target_link_libraries(quillmar_${name} PRIVATE quillmar_${dep})
  endforeach()
  target_link_libraries(quillmar_${name} PUBLIC ${Q_PUBLIC_LIBS} PRIVATE ${Q_PRIVATE_LIBS})
  quillmar_build_options(quillmar_${name})
endfunction()

# quillmar_test(<name> LIBS <targets>): one GoogleTest executable from tests/*.cpp, registered with ctest.
function(quillmar_test name)
  cmake_parse_arguments(Q "" "" "LIBS;SOURCES" ${ARGN})
  if(Q_SOURCES)
    set(srcs ${Q_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    # The fuzz targets beside the tests are programs of their own (cmake/fuzz.cmake).
    list(FILTER srcs EXCLUDE REGEX "/tests/fuzz_[^/]*\\.cpp$")
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${Q_LIBS} quillmar_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  quillmar_build_options(${name}_tests TESTS)
  # A test program is compiled in batches of its units: the units instantiate much the same
  # test-framework and JSON templates, which a batch then compiles once instead of per unit.
  # Batches of 16 took a seventh less time in all than batches of 8.
  set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  if(QUILLMAR_THREAD_SAFETY)
    return()  # never built there, so never discovered
  endif()
  include(GoogleTest)
  if(QUILLMAR_SANITIZE)
    # Child processes (the program run headless or on a display) inherit the suppressions too.
    # The leak checker's own record of dynamic TLS misreads the blocks of the toolkit
    # libraries that the desktop module brings in by dlopen and crashes at exit; without that
    # record those blocks are still scanned, as heap reachable from each thread's TLS.
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
      ENVIRONMENT_MODIFICATION
        "LSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:intercept_tls_get_addr=0")
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# quillmar_shim_module(<lib> <name> <imported library>): quillmar-<name>.so from
# module/<name>_module.cpp of the calling folder, a shim that alone links the heavy library
# and hands its functions to quillmar_<lib> as a table. quillmar_<lib> takes the library's
# headers only and opens the module from the program's folder by the name given to it as
# QUILLMAR_<NAME>_MODULE_FILE. Built into the build tree's top folder beside the program.
function(quillmar_shim_module lib name imported)
  set(module quillmar_${name}_module)
  add_library(${module} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/module/${name}_module.cpp)
  target_include_directories(${module} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${module} PRIVATE ${imported})
  # The shim may call nothing of the C library itself; it still names it, as every shared
  # object should (the linker's --as-needed would leave it out).
  target_link_options(${module} PRIVATE LINKER:--push-state,--no-as-needed,-lc,--pop-state)
  quillmar_build_options(${module})
  set_target_properties(${module} PROPERTIES PREFIX "" OUTPUT_NAME quillmar-${name}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  install(TARGETS ${module} LIBRARY DESTINATION lib/quillmar)
  string(TOUPPER ${name} upper)
  target_include_directories(quillmar_${lib} SYSTEM PRIVATE $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(quillmar_${lib} PRIVATE QUILLMAR_${upper}_MODULE_FILE="$<TARGET_FILE_NAME:${module}>")
  add_dependencies(quillmar_${lib} ${module})
endfunction()

# quillmar_modules_beside(<target> <module targets>...): copies the modules next to a test
# or bench program that runs code opening them, since a program finds them in its own folder.
function(quillmar_modules_beside target)
  foreach(module ${ARGN})
    add_dependencies(${target} ${module})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${module}> $<TARGET_FILE_DIR:${target}>)
  endforeach()
endfunction()

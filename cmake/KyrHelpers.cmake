# Shared compile settings for every target of the project.
add_library(kyr_options INTERFACE)
target_compile_options(kyr_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  # Designated initializers leave defaulted members out on purpose.
  -Wno-missing-field-initializers
  # GCC flags coroutine frames of header templates that hold a caller's local lambda.
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>
  # Keeps the clone's folder out of objects so cached objects serve any clone.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  # Debug sections compressed in objects too: over half of a sanitized object is DWARF.
  -gz=zlib
  $<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
target_compile_definitions(kyr_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  # Each thread keeps eight freed coroutine frames and handler blocks of each kind
  # (Asio keeps two): a bus request nests more frames than that, and a frame not kept
  # is a trip to malloc, often freed on the other thread. Same in every unit, as it
  # sets the size of Asio's per-thread record. Sanitized builds keep none: a block kept
  # for reuse is invisible to AddressSanitizer, and so is a use of it after its free.
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=$<IF:$<BOOL:${KYR_SANITIZE}>,0,8>
  # The run time's watchdog counts handlers through Asio's tracking hooks; the header
  # defines every hook, so it too must be the same in every unit.
  "BOOST_ASIO_CUSTOM_HANDLER_TRACKING=\"core/async/handler_count.hpp\"")
target_include_directories(kyr_options INTERFACE "${PROJECT_SOURCE_DIR}/src")
if(KYR_WERROR)
  target_compile_options(kyr_options INTERFACE -Werror)
endif()
# Each program links its own copy of the static libraries: packed relocations and
# compressed debug sections keep a test tree within a small disk.
target_link_options(kyr_options INTERFACE -Wl,-z,pack-relative-relocs -Wl,--compress-debug-sections=zlib)
if(KYR_SANITIZE)
  target_compile_options(kyr_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Not position-independent: the sanitizers' per-check records fill hundreds of MB of
  # writable data with pointers, which a PIE relocates (and so copies) in every process.
  target_link_options(kyr_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# kyr_add_library(NAME DIR): one library from every .cpp below DIR (globbed, so new
# files need no CMake edit).
function(kyr_add_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _srcs)
    # An area with no sources yet still yields a linkable library.
    set(_srcs "${PROJECT_BINARY_DIR}/empty_${name}.cpp")
    file(CONFIGURE OUTPUT "${_srcs}" CONTENT "")
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
  target_link_libraries(${name} PUBLIC kyr_options)
endfunction()

# The source and build folders for tests, compiled once.
function(kyr_add_test_paths)
  set(_src "${PROJECT_BINARY_DIR}/tests/kyr_test_paths.cpp")
  file(CONFIGURE OUTPUT "${_src}" CONTENT [=[
#include "support/test_paths.hpp"

#include <cstdlib>

namespace kyr::test {
const char* source_dir() { return "@PROJECT_SOURCE_DIR@"; }
// KYR_TEST_BINARY_DIR runs the tests against the programs of another build (an older one,
// to see a new test fail there).
const char* binary_dir() {
  static const char* const dir = [] {
    const char* other = std::getenv("KYR_TEST_BINARY_DIR");
    return other && *other ? other : "@PROJECT_BINARY_DIR@";
  }();
  return dir;
}
}  // namespace kyr::test
]=] @ONLY)
  add_library(kyr_test_paths STATIC "${_src}")
  target_include_directories(kyr_test_paths PUBLIC "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(kyr_test_paths PRIVATE kyr_options)
endfunction()

# kyr_unity_batches(OUT NAME ROOT SOURCES...): compiles SOURCES in batches of
# KYR_UNITY_BATCH per translation unit, so that the headers and templates they share are
# parsed and instantiated once per batch. Each batch includes its sources by paths
# relative to ROOT (an include directory), so the batch file reads the same in every clone
# and the compiler cache still hits across folders. Sets OUT to the batch files.
function(kyr_unity_batches out name root)
  list(SORT ARGN)
  set(_batches "")
  set(_body "")
  set(_count 0)
  set(_index 0)
  foreach(_src IN LISTS ARGN)
    file(RELATIVE_PATH _rel "${root}" "${_src}")
    string(APPEND _body "#include \"${_rel}\"\n")
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL KYR_UNITY_BATCH)
      set(_file "${PROJECT_BINARY_DIR}/unity/${name}_${_index}.cpp")
      file(CONFIGURE OUTPUT "${_file}" CONTENT "${_body}")
      list(APPEND _batches "${_file}")
      set(_body "")
      set(_count 0)
      math(EXPR _index "${_index} + 1")
    endif()
  endforeach()
  if(_count GREATER 0)
    set(_file "${PROJECT_BINARY_DIR}/unity/${name}_${_index}.cpp")
    file(CONFIGURE OUTPUT "${_file}" CONTENT "${_body}")
    list(APPEND _batches "${_file}")
  endif()
  # The sources stay visible to IDEs but are compiled only through their batch.
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${_batches} ${ARGN} PARENT_SCOPE)
endfunction()

# kyr_add_test(AREA DIR LIBS...): one GoogleTest executable test_<AREA> from every .cpp
# in DIR; each discovered test carries the label AREA so `ctest -L AREA` runs one area.
function(kyr_add_test area dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  set(_exe test_${area})
  if(KYR_UNITY_TESTS)
    kyr_unity_batches(_srcs ${area} "${PROJECT_SOURCE_DIR}/tests" ${_srcs})
  endif()
  add_executable(${_exe} ${_srcs})
  target_link_libraries(${_exe} PRIVATE ${ARGN} kyr_test_paths GTest::gmock GTest::gtest_main kyr_options)
  target_include_directories(${_exe} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  # The folders come from one small generated source, not from definitions on every
  # test's command line, so test objects do not depend on where the clone lives.
  target_compile_options(${_exe} PRIVATE "SHELL:-include support/test_paths.hpp")
  gtest_discover_tests(${_exe}
    PROPERTIES LABELS ${area}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kyr_add_capnp_library(NAME DIR): compiles every DIR/*.capnp (globbed) into NAME; code
# includes "schema/<file>.capnp.h". Generated files sit under the build tree.
function(kyr_add_capnp_library name dir)
  find_program(KYR_CAPNP capnp REQUIRED)
  find_program(KYR_CAPNPC_CXX capnpc-c++ REQUIRED)
  file(GLOB _schemas CONFIGURE_DEPENDS "${dir}/*.capnp")
  set(_out "${PROJECT_BINARY_DIR}/gen/schema")
  file(MAKE_DIRECTORY "${_out}")
  set(_srcs)
  foreach(_schema IN LISTS _schemas)
    get_filename_component(_file "${_schema}" NAME)
    add_custom_command(
      OUTPUT "${_out}/${_file}.c++" "${_out}/${_file}.h"
      COMMAND "${KYR_CAPNP}" compile "-o${KYR_CAPNPC_CXX}:${_out}" "--src-prefix=${dir}" "${_schema}"
      DEPENDS "${_schema}"
      COMMENT "Compiling schema ${_file}"
      VERBATIM)
    list(APPEND _srcs "${_out}/${_file}.c++")
  endforeach()
  if(NOT _srcs)
    set(_srcs "${PROJECT_BINARY_DIR}/empty_${name}.cpp")
    file(CONFIGURE OUTPUT "${_srcs}" CONTENT "")
  endif()
  set_source_files_properties(${_srcs} PROPERTIES LANGUAGE CXX)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_BINARY_DIR}/gen")
  target_link_libraries(${name} PUBLIC kyr_options PkgConfig::CAPNP)
endfunction()

# kyr_add_fuzzer(NAME [MAIN FILE] [SOURCES ...] [LIBS ...] [DEFINITIONS ...]
#                [COMPILE_OPTIONS ...] [ALLOW_MULTIPLE_DEFINITION]): one libFuzzer target
# NAME from MAIN (default NAME.cpp) and the SOURCES it exercises, compiled with
# KYR_FUZZ_INSTRUMENT and KYR_FUZZ_SANITIZE and linked with KYR_FUZZ_RUNTIME, as the fuzz
# folder sets them for the compiler. ALLOW_MULTIPLE_DEFINITION lets the instrumented
# copies of SOURCES stand beside the same objects of a library in LIBS.
function(kyr_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 _fz "ALLOW_MULTIPLE_DEFINITION" "MAIN"
                        "SOURCES;LIBS;DEFINITIONS;COMPILE_OPTIONS")
  if(_fz_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kyr_add_fuzzer(${name}): unknown arguments ${_fz_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT _fz_MAIN)
    set(_fz_MAIN ${name}.cpp)
  endif()
  add_executable(${name} ${_fz_MAIN} ${_fz_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${KYR_FUZZ_INSTRUMENT} ${KYR_FUZZ_SANITIZE} -g -O1 ${_fz_COMPILE_OPTIONS})
  if(_fz_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${_fz_DEFINITIONS})
  endif()
  set(_link ${KYR_FUZZ_SANITIZE})
  if(_fz_ALLOW_MULTIPLE_DEFINITION)
    list(APPEND _link -Wl,--allow-multiple-definition)
  endif()
  target_link_options(${name} PRIVATE ${_link})
  target_link_libraries(${name} PRIVATE ${KYR_FUZZ_RUNTIME} ${_fz_LIBS})
endfunction()

# Every dependency is a Debian package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CAPNP REQUIRED IMPORTED_TARGET capnp)

if(KYR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KYR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # Peer of our TOML reader in bench_toml_read only.
  pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
  # Peers of the JSON/Cap'n Proto bridge in bench_bridge only: the JSON codec and the
  # run-time schema parser (both from libcapnp-dev).
  pkg_check_modules(CAPNP_JSON REQUIRED IMPORTED_TARGET capnp-json)
  pkg_check_modules(CAPNPC REQUIRED IMPORTED_TARGET capnpc)
endif()
# WebAssembly engine of the wasm runtime.
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
# Its pkg-config file names the headers as "-isystem DIR", which CMake keeps as a compile
# option placed differently on the first configure than on later ones, so a second
# configure recompiled everything. As an include directory of the imported target it
# stays in place (and still a system directory).
set(_mozjs_options "")
set(_mozjs_dirs "")
set(_mozjs_next_is_dir FALSE)
foreach(_flag IN LISTS MOZJS_CFLAGS_OTHER)
  if(_mozjs_next_is_dir)
    list(APPEND _mozjs_dirs "${_flag}")
    set(_mozjs_next_is_dir FALSE)
  elseif(_flag STREQUAL "-isystem")
    set(_mozjs_next_is_dir TRUE)
  else()
    list(APPEND _mozjs_options "${_flag}")
  endif()
endforeach()
set_target_properties(PkgConfig::MOZJS PROPERTIES INTERFACE_COMPILE_OPTIONS "${_mozjs_options}")
set_property(TARGET PkgConfig::MOZJS APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_mozjs_dirs})
# The host opens the engine's library itself when the first engine starts
# (src/core/runtime/wasm/js_library.cpp): its code compiles against the headers only.
add_library(kyr_mozjs_headers INTERFACE)
target_include_directories(kyr_mozjs_headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:PkgConfig::MOZJS,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(kyr_mozjs_headers INTERFACE $<TARGET_PROPERTY:PkgConfig::MOZJS,INTERFACE_COMPILE_OPTIONS>)
# Consensus engine of the mesh's replicated log.
pkg_check_modules(RAFT REQUIRED IMPORTED_TARGET raft)

# Every start of the host (and of the CLI, and of each test's host process) used to map
# and relocate these libraries one by one: about 5 ms of an empty host's 30 ms launch.
# Their archives come in the same -dev packages, so they are linked in; a library whose
# archive is missing stays shared.
function(kyr_link_archives target)
  foreach(_prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG INTERFACE_LINK_LIBRARIES)
    get_target_property(_value ${target} ${_prop})
    if(NOT _value)
      continue()
    endif()
    set(_swapped "")
    foreach(_item IN LISTS _value)
      set(_archive "")
      if(_item MATCHES "^(/.*)\\.so(\\.[0-9.]+)?$")
        set(_archive "${CMAKE_MATCH_1}.a")
      endif()
      if(_archive AND EXISTS "${_archive}")
        list(APPEND _swapped "${_archive}")
      else()
        list(APPEND _swapped "${_item}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES ${_prop} "${_swapped}")
  endforeach()
  # What the archives need that their shared forms brought along.
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()
if(KYR_STATIC_DEPS)
  kyr_link_archives(OpenSSL::SSL)
  kyr_link_archives(OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
  kyr_link_archives(SQLite::SQLite3 Threads::Threads ${CMAKE_DL_LIBS} m)
  kyr_link_archives(ZLIB::ZLIB)
  kyr_link_archives(PkgConfig::ZSTD Threads::Threads)
  kyr_link_archives(PkgConfig::CAPNP atomic Threads::Threads)
  kyr_link_archives(PkgConfig::RAFT)
  if(TARGET PkgConfig::CAPNP_JSON)
    kyr_link_archives(PkgConfig::CAPNP_JSON PkgConfig::CAPNP)
    kyr_link_archives(PkgConfig::CAPNPC PkgConfig::CAPNP)
  endif()
endif()

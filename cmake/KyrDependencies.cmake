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

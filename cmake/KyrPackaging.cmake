# What `cmake --install` puts in place and what `cpack -G DEB` packs: the two programs,
# and what a module author builds against (the native ABI header, the process module
# helper header, the Cap'n Proto schemas of the process IPC and the host services) with
# the documentation.
include(GNUInstallDirs)

install(TARGETS kyr-host kyr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/kyr/module.h" "${PROJECT_SOURCE_DIR}/include/kyr/process_module.hpp"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyr)
install(FILES "${PROJECT_SOURCE_DIR}/schema/process_ipc.capnp" "${PROJECT_SOURCE_DIR}/schema/dispatch_services.capnp"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kyr/schema)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/doc/" DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "CMakeLists.txt" EXCLUDE PATTERN "*.in" EXCLUDE PATTERN "bundle_example.cpp" EXCLUDE)

set(CPACK_PACKAGE_NAME kyr)
set(CPACK_PACKAGE_VENDOR "Kyr")
set(CPACK_PACKAGE_CONTACT "Kyr developers <kyr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Module host: kyr-host, the kyr operator client and the module author files")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries the programs link become the package's dependencies, and the
# WebAssembly engine's, which kyr-host opens only when a module needs it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmozjs-102-0")
include(CPack)

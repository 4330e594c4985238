# Debian packages of the two install components (cmake/install.cmake):
#   tdd      the runtime: libtdd.so.1, tdd-host, its man page, the licence
#   tdd-dev  the development files; depends on tdd at exactly this version
# Build them from a tree configured for /usr, where GNUInstallDirs puts the
# module in the multiarch library directory:
#   cmake -B build -DCMAKE_INSTALL_PREFIX=/usr -DTDD_BUILD_TESTS=OFF
#   cmake --build build -j && (cd build && cpack -G DEB)
# The runtime's library dependencies come from dpkg-shlibdeps (dpkg-dev), and
# its shlibs file lets packages linking libtdd.so.1 depend on it in turn.
set(TDD_PACKAGE_CONTACT "The TDD module authors"
  CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME tdd)
set(CPACK_PACKAGE_VENDOR "The TDD module authors")
set(CPACK_PACKAGE_CONTACT ${TDD_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "sliding time windows over time-stamped items, as a host plug-in module")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "TDD module and tdd-host")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "TDD module SDK")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tdd)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# tdd-host --tz reads the system's zone database, which no library links.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS tzdata)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "sliding time windows over time-stamped items, as a host plug-in module
The TDD module is loaded by a host application into its own process. It
keeps time-stamped vector items in sliding time windows with an
incrementally updated aggregate, reports every change to the host, and
cascades a window into coarser child windows.
.
This package holds the module libtdd.so.1 and the reference host tdd-host,
which streams a CSV file of readings through a chain of windows.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tdd-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "pkg-config, cmake")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "development files of the TDD module: headers, CMake and pkg-config files
The public headers of the TDD module's SDK, the CMake package
(find_package(tdd CONFIG): tdd::tdd, tdd::headers), the pkg-config file
tdd.pc, the SDK guide and the sources of the example host and plug-in.")

include(CPack)

# What `cmake --install` puts under a prefix, in two components:
#   runtime      the shared module with its SONAME link, tdd-host and its man
#                page, the licence;
#   development  the linker's libtdd.so link, the public headers, a CMake
#                package (find_package(tdd CONFIG): tdd::tdd, tdd::headers),
#                a pkg-config file, the documentation and the examples'
#                sources.
# `cmake --install build` installs both. The CMake package and the
# pkg-config file locate everything relative to themselves, so an installed
# tree can be moved or copied to another prefix as a whole.
include(CMakePackageConfigHelpers)

set(TDD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tdd)

# The public headers need C++17 (inline variables); consumers get that much
# from the imported target or tdd.pc and choose anything newer themselves.
set(TDD_HEADERS_CXX_STANDARD 17)
target_compile_features(tdd INTERFACE cxx_std_${TDD_HEADERS_CXX_STANDARD})

install(TARGETS tdd EXPORT tddTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS tdd_headers EXPORT tddTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tdd
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT tddTargets NAMESPACE tdd:: FILE tddTargets.cmake
  DESTINATION ${TDD_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tddConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tddConfig.cmake
  INSTALL_DESTINATION ${TDD_INSTALL_CMAKEDIR})
# Interfaces and table order are frozen within a major version, so a request
# for any other major version is refused.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tddConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tddConfig.cmake ${PROJECT_BINARY_DIR}/tddConfigVersion.cmake
  DESTINATION ${TDD_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own directory, one "../"
# per component of <libdir>/pkgconfig, since ${pcfiledir} is the only path
# pkg-config resolves when it reads the file. An absolute libdir or
# includedir cannot be expressed that way and is written as it stands.
set(TDD_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(TDD_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(TDD_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  cmake_path(NORMAL_PATH TDD_PC_DIR)
  string(REGEX REPLACE "[^/]+" ".." TDD_PC_UP ${TDD_PC_DIR})
  set(TDD_PC_PREFIX "\${pcfiledir}/${TDD_PC_UP}")
  set(TDD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(TDD_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(TDD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tdd.pc.in ${PROJECT_BINARY_DIR}/tdd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tdd.pc DESTINATION ${TDD_PC_DIR} COMPONENT development)

# The licence comes with the runtime, as it stands and as a Debian copyright
# file; the development files share its documentation directory (they need
# the runtime anyway), so no file is in both components and the two Debian
# packages never claim the same path. The guide, the change log and the
# examples' sources (the small host, the plug-in, the pkg-config program)
# come with the development files.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TDD_LICENSE_TEXT)
string(STRIP "${TDD_LICENSE_TEXT}" TDD_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" TDD_LICENSE_TEXT "${TDD_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " TDD_LICENSE_TEXT "${TDD_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/sdk.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# `cmake --build build --target uninstall` removes what `cmake --install`
# listed in the build tree's install manifests, and nothing else. A project
# that adds this one with add_subdirectory keeps its own uninstall target.
if(PROJECT_IS_TOP_LEVEL)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST_DIR=${CMAKE_BINARY_DIR}
      -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
    COMMENT "Removing the files that cmake --install installed"
    VERBATIM)
endif()

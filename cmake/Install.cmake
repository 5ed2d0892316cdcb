# cmake --install: both libraries, the header, the tools, pkg-config files
# and a CMake package (find_package(cardrw) -> cardrw::cardrw, cardrw::compat).
include(CMakePackageConfigHelpers)

set(cardrw_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cardrw)

# Linux: lib/libcardrw.so.1 and its links. Windows: bin/cardrw.dll and
# lib/libcardrw.dll.a.
install(TARGETS cardrw cardrw_compat EXPORT cardrw_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/cardrw.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS cardrw_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET cardrw_sim_tool)
  install(TARGETS cardrw_sim_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT cardrw_targets NAMESPACE cardrw:: FILE cardrw-targets.cmake DESTINATION ${cardrw_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/cardrw-config.cmake.in
                              ${CMAKE_BINARY_DIR}/generated/cardrw-config.cmake INSTALL_DESTINATION ${cardrw_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/cardrw-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/cardrw-config.cmake
              ${CMAKE_BINARY_DIR}/generated/cardrw-config-version.cmake
        DESTINATION ${cardrw_cmake_dir})

# The .pc files find the prefix from their own place, so that an install
# into any --prefix (or a copied tree) stays right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative to the prefix")
endif()
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
foreach(pc_name cardrw cardrw_compat)
  if(pc_name STREQUAL "cardrw")
    set(pc_description "Driver for a contact smart-card reader/writer (standard build)")
  else()
    set(pc_description "Driver for a contact smart-card reader/writer (compatibility build)")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/cardrw.pc.in ${CMAKE_BINARY_DIR}/generated/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/${pc_name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# A Debian package of the same files: cpack -G DEB in the build tree.
set(CPACK_PACKAGE_NAME cardrw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cardrw developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and tools for a contact smart-card reader/writer")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)

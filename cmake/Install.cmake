# cmake --install: both libraries, the header, the tools, pkg-config files
# and a CMake package (find_package(cardrw) -> cardrw::cardrw, cardrw::compat),
# all under the prefix. The install components, one Debian package each
# (cmake/Packaging.cmake): runtime (the libraries), dev (header, links,
# pkg-config, CMake package; on Windows the import libraries and .def files),
# tools (cardrw, cardrw-sim, manual pages, documentation), pcsc (the pcsc-lite
# driver, pcsc/CMakeLists.txt) and python (the Python package; only when named).
include(CMakePackageConfigHelpers)

set(cardrw_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cardrw)

# Linux: lib/libcardrw.so.1 and its links. Windows: bin/cardrw.dll and
# lib/libcardrw.dll.a.
install(TARGETS cardrw cardrw_compat EXPORT cardrw_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/include/cardrw.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS cardrw_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET cardrw_sim_tool)
  install(TARGETS cardrw_sim_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
# Windows: the .def files of the DLLs' exports, for an MSVC import library
# (lib /def:cardrw.def /machine:x86 /out:cardrw.lib, see docs/packages.md),
# and that import library itself when LLVM's dlltool made it.
if(WIN32)
  foreach(variant std compat)
    set(lib_name cardrw)
    if(variant STREQUAL "compat")
      set(lib_name cardrw_compat)
    endif()
    install(FILES ${CARDRW_GEN_DIR}/cardrw_${variant}.win32.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
            RENAME ${lib_name}.def COMPONENT dev)
    if(CARDRW_LLVM_DLLTOOL)
      install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${lib_name}.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
    endif()
  endforeach()
endif()
# The Python package, where Debian's python3 finds it (only when named:
# cmake --install build --component python; pip installs it elsewhere).
if(NOT WIN32)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/cardrw DESTINATION lib/python3/dist-packages COMPONENT python
          EXCLUDE_FROM_ALL PATTERN __pycache__ EXCLUDE)
endif()

install(EXPORT cardrw_targets NAMESPACE cardrw:: FILE cardrw-targets.cmake DESTINATION ${cardrw_cmake_dir}
        COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/cardrw-config.cmake.in
                              ${CMAKE_BINARY_DIR}/generated/cardrw-config.cmake INSTALL_DESTINATION ${cardrw_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/cardrw-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/cardrw-config.cmake
              ${CMAKE_BINARY_DIR}/generated/cardrw-config-version.cmake
        DESTINATION ${cardrw_cmake_dir} COMPONENT dev)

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
  install(FILES ${CMAKE_BINARY_DIR}/generated/${pc_name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

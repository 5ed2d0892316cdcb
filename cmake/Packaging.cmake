# cpack in the build tree. Linux: cpack -G DEB makes one Debian package per
# install component, stripped, with the debug symbols in -dbgsym packages,
# dependencies from dpkg-shlibdeps and the reader configuration a conffile.
# Windows: cpack -G ZIP makes one zip of the DLLs, their import libraries
# and .def files, the header, the tool and the documentation.
set(CPACK_PACKAGE_NAME cardrw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "cardrw developers")
set(CPACK_PACKAGE_CONTACT "cardrw developers <cardrw@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and tools for a contact smart-card reader/writer")

if(WIN32)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
# Absolute destinations (pcscd's directories) go under the staging tree.
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# CPack's Debian generator strips the binaries itself (CPACK_STRIP_FILES
# stays off) after it has copied their debug symbols into the -dbgsym
# packages (.ddeb, /usr/lib/debug/.build-id).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian/fix-dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://cardrw.invalid/")

# Component -> package name, section, description.
set(deb_packages
    "runtime|libcardrw1|libs|shared libraries (standard and compatibility builds)"
    "dev|libcardrw-dev|libdevel|development files (header, pkg-config, CMake package)"
    "tools|cardrw|utils|command-line tool and virtual reader"
    "python|python3-cardrw|python|Python package (ctypes)")
if(TARGET cardrw_ifd)
  list(APPEND deb_packages "pcsc|libcardrw-ifd|libs|pcsc-lite driver (serial reader)")
endif()
set(CPACK_COMPONENTS_ALL "")
set(cardrw_deb_docs ${CMAKE_BINARY_DIR}/generated/debian)
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(CPACK_CARDRW_DEB_DOCS ${cardrw_deb_docs})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian/add-docs.cmake)
foreach(entry IN LISTS deb_packages)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 component)
  list(GET fields 1 package)
  list(GET fields 2 section)
  list(GET fields 3 what)
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${upper}_DESCRIPTION
      "cardrw: ${what}\n cardrw drives a contact smart-card reader/writer on a serial or parallel port:\n memory cards (SLE44xx, AT24C, AT88SC, ...) and microprocessor cards.")
  # Every package carries its copyright and changelog, added to the
  # staging trees only (cmake/debian/add-docs.cmake).
  file(MAKE_DIRECTORY ${cardrw_deb_docs}/${package})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${cardrw_deb_docs}/${package}/changelog @ONLY)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nf ${cardrw_deb_docs}/${package}/changelog)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${cardrw_deb_docs}/${package}/copyright COPYONLY)
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PCSC_PACKAGE_RECOMMENDS "pcscd")
# The libraries' loader cache is brought up to date by dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers
    ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
# The reader configuration is the user's once installed: dpkg keeps an
# edited one.
if(TARGET cardrw_ifd)
  if(IS_ABSOLUTE "${CARDRW_PCSC_CONF_DIR_USED}")
    set(conf_path ${CARDRW_PCSC_CONF_DIR_USED}/cardrw.conf)
  else()
    set(conf_path ${CPACK_PACKAGING_INSTALL_PREFIX}/${CARDRW_PCSC_CONF_DIR_USED}/cardrw.conf)
  endif()
  file(WRITE ${cardrw_deb_docs}/conffiles "${conf_path}\n")
  set(CPACK_DEBIAN_PCSC_PACKAGE_CONTROL_EXTRA ${cardrw_deb_docs}/conffiles)
endif()
include(CPack)

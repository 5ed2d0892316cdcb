# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS): puts the copyright
# and changelog that every Debian package carries into each component's
# staging tree, as usr/share/doc/PACKAGE. They are not part of any install.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(tree "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  if(IS_DIRECTORY "${tree}")
    file(COPY "${CPACK_CARDRW_DEB_DOCS}/${package}/copyright" "${CPACK_CARDRW_DEB_DOCS}/${package}/changelog.gz"
         DESTINATION "${tree}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${package}" FILE_PERMISSIONS OWNER_READ
         OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

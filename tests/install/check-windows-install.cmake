# Installs the Windows build into a temporary prefix and checks that the
# DLLs, their import libraries, the header, the tool and the CMake package
# are in place. -DBUILD=... -DPREFIX=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
foreach(f bin/cardrw.dll bin/cardrw_compat.dll lib/libcardrw.dll.a lib/libcardrw_compat.dll.a include/cardrw.h
          bin/cardrw.exe lib/cmake/cardrw/cardrw-config.cmake lib/pkgconfig/cardrw.pc)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the Windows install lacks ${f}")
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
if(NOT headers STREQUAL "cardrw.h")
  message(FATAL_ERROR "the Windows install has other headers than cardrw.h: ${headers}")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "Windows install: DLLs, import libraries, header, tool and package in place")

# Installs the Windows build into a temporary prefix and checks that the
# DLLs, their import libraries (MinGW's, and MSVC's when LLVM's dlltool made it),
# their .def files, the header, the tool, the documentation and the CMake
# package are in place; then the zip that cpack -G ZIP makes holds the same.
# A program linked against the MSVC import library imports the DLL's plain
# names and runs under wine.
#   -DBUILD=... -DPREFIX=... -DSOURCE=... -DCC=... -DOBJDUMP=... -DEMULATOR=... [-DMSVC_LIB=ON]
file(REMOVE_RECURSE ${PREFIX} ${PREFIX}-zip)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
set(expected bin/cardrw.dll bin/cardrw_compat.dll lib/libcardrw.dll.a lib/libcardrw_compat.dll.a lib/cardrw.def
             lib/cardrw_compat.def include/cardrw.h bin/cardrw.exe lib/cmake/cardrw/cardrw-config.cmake
             lib/pkgconfig/cardrw.pc share/doc/cardrw/README.md share/doc/cardrw/packages.md)
if(MSVC_LIB)
  list(APPEND expected lib/cardrw.lib lib/cardrw_compat.lib)
endif()
foreach(f IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the Windows install lacks ${f}")
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
if(NOT headers STREQUAL "cardrw.h")
  message(FATAL_ERROR "the Windows install has other headers than cardrw.h: ${headers}")
endif()
# The .def files in the form lib /def takes: the DLL's name, name@N entries.
foreach(lib cardrw cardrw_compat)
  file(READ ${PREFIX}/lib/${lib}.def def)
  if(NOT def MATCHES "^LIBRARY ${lib}\\.dll\nEXPORTS\n" OR NOT def MATCHES "\n    ic_init@8\n")
    message(FATAL_ERROR "lib/${lib}.def is not in lib /def form:\n${def}")
  endif()
endforeach()

# The zip of the same files.
execute_process(COMMAND cpack -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${PREFIX}-zip
                WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB zips ${PREFIX}-zip/*.zip)
if(NOT rc EQUAL 0 OR NOT zips)
  message(FATAL_ERROR "cpack -G ZIP failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zips} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
foreach(f IN LISTS expected)
  if(NOT listing MATCHES "/${f}\n")
    message(FATAL_ERROR "the zip ${zips} lacks ${f}:\n${listing}")
  endif()
endforeach()

if(MSVC_LIB)
  # Linked against the MSVC import library alone: it binds the callers'
  # stdcall names to the DLL's plain ones, which the loader then finds.
  set(app ${PREFIX}/app_msvc_lib.exe)
  execute_process(COMMAND ${CC} -std=c99 -Wall -Werror -I${PREFIX}/include -o ${app}
                          ${SOURCE}/tests/install/app/app.c ${PREFIX}/lib/cardrw.lib
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "linking a program against lib/cardrw.lib failed:\n${out}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${app} OUTPUT_VARIABLE imports)
  if(NOT imports MATCHES "DLL Name: cardrw\\.dll" OR NOT imports MATCHES "[0-9a-f]+[ \t]+[0-9]+[ \t]+ic_init\n")
    message(FATAL_ERROR "the program does not import ic_init from cardrw.dll:\n${imports}")
  endif()
  file(COPY ${PREFIX}/bin/cardrw.dll DESTINATION ${PREFIX})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${BUILD}/wineprefix ${EMULATOR} ${app} COM9
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT out MATCHES "cardrw [0-9]+\\.[0-9]+\\.[0-9]+\n")
    message(FATAL_ERROR "the program linked against lib/cardrw.lib did not run:\n${out}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX} ${PREFIX}-zip)
message(STATUS "Windows install and zip: DLLs, import libraries (MinGW, MSVC), .def files, header, tool, docs")

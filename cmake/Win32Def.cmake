# Writes the .def file of a 32-bit Windows DLL from an export list and the
# core archive it is linked from (cmake -P, at build time).
#   -DNM=... -DARCHIVE=... -DNAMES=<list, one name a line> -DOUTPUT=<.def> [-DLIBRARY=<dll name>]
#
# The exports are stdcall, which the compiler decorates as _name@N (N bytes of
# arguments). The .def names each export as name@N; the DLL is linked with
# --kill-at, which drops "@N" from the exported name, and the import library
# made from the same .def by `dlltool -k` maps the callers' decorated
# references (_name@N) to the plain exported name. A listed name defined
# without the decoration is not stdcall (it lacks CARDRW_CALL) and fails the
# build: its callers would clean the stack the wrong way.
# The same .def, with LIBRARY naming the DLL, makes the MSVC import library
# (llvm-dlltool -m i386 -k: each _name@N imported by the plain name).
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(decorated "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ T _([A-Za-z0-9_]+(@[0-9]+)?)$")
    list(APPEND decorated ${CMAKE_MATCH_1})
  endif()
endforeach()

file(STRINGS ${NAMES} names)
set(def "")
if(LIBRARY)
  set(def "LIBRARY ${LIBRARY}\n")
endif()
string(APPEND def "EXPORTS\n")
set(missing "")
set(not_stdcall "")
foreach(name IN LISTS names)
  set(entry "")
  if("${name}" IN_LIST decorated)
    list(APPEND not_stdcall ${name})
    continue()
  endif()
  foreach(sym IN LISTS decorated)
    if(sym MATCHES "^${name}@[0-9]+$")
      set(entry ${sym})
      break()
    endif()
  endforeach()
  if(entry STREQUAL "")
    list(APPEND missing ${name})
  else()
    string(APPEND def "    ${entry}\n")
  endif()
endforeach()
set(problems "")
if(missing)
  string(APPEND problems "\n  no definition of the export(s): ${missing}")
endif()
if(not_stdcall)
  string(APPEND problems "\n  not stdcall (no @N decoration; CARDRW_CALL missing?): ${not_stdcall}")
endif()
if(problems)
  message(FATAL_ERROR "${ARCHIVE}:${problems}")
endif()
file(WRITE ${OUTPUT} "${def}")

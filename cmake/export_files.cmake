# Writes a shared library's .def file and version script from its export list,
# so that the list is the one place an export is named:
#   cmake -DLIST=exports.txt -DLIBRARY=natprobe.dll -DDEF=out.def -DMAP=out.map -P export_files.cmake
# The list has one "Name Ordinal" line per export ('#' starts a comment). The
# .def gives every name its fixed ordinal (hosts that import by ordinal keep
# working as names are added); the version script exports the names and hides
# everything else the library links in. The build runs this only when the list
# (or this script) changed.
cmake_minimum_required(VERSION 3.25)

foreach(variable LIST LIBRARY DEF MAP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "export_files.cmake: -D${variable}=... is missing")
  endif()
endforeach()

file(STRINGS "${LIST}" lines)
set(names)
set(ordinals)
set(def_text "LIBRARY ${LIBRARY}\nEXPORTS\n")
set(map_text "{\n  global:\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([1-9][0-9]*)$")
    message(FATAL_ERROR "${LIST}: '${line}' is not 'Name Ordinal'")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(ordinal ${CMAKE_MATCH_2})
  if(name IN_LIST names)
    message(FATAL_ERROR "${LIST}: ${name} is listed twice")
  endif()
  if(ordinal IN_LIST ordinals)
    message(FATAL_ERROR "${LIST}: ordinal ${ordinal} is given twice (${name})")
  endif()
  list(APPEND names ${name})
  list(APPEND ordinals ${ordinal})
  string(APPEND def_text "    ${name} @${ordinal}\n")
  string(APPEND map_text "    ${name};\n")
endforeach()
if(NOT names)
  message(FATAL_ERROR "${LIST} lists no export")
endif()
string(APPEND map_text "  local:\n    *;\n};\n")

file(WRITE "${DEF}" "${def_text}")
file(WRITE "${MAP}" "${map_text}")

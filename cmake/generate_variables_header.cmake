# Writes korvel1_variables.h from the program's layout table: run by the
# build as cmake -DLAYOUT=lib/iec/korvel1_layout.h -DCELLS=lib/iec/cells.h
#   -DTEMPLATE=include/korvel1_variables.h.in -DOUTPUT=... -P this file.
# The table's entries (KORVEL1_CELL, KORVEL1_TON, KORVEL1_R_TRIG,
# KORVEL1_FIELD) are read in the order of the file, the debug-index order.

# Base type codes: the "kBoolCode = 15," lines of the BaseCode enumeration.
file(STRINGS ${CELLS} code_lines REGEX "^ +k[A-Za-z]+Code = [0-9]+,")
set(code_defines "")
foreach(line IN LISTS code_lines)
  string(REGEX MATCH "k([A-Za-z]+)Code = ([0-9]+)" _ "${line}")
  string(TOUPPER ${CMAKE_MATCH_1} type)
  set(code_of_k${CMAKE_MATCH_1}Code KORVEL1_CODE_${type})
  string(APPEND code_defines "#define KORVEL1_CODE_${type} ${CMAKE_MATCH_2}\n")
endforeach()

# Every entry in the order of the file; the macros' own definitions name
# their parameters in lower case and are left out.
file(READ ${LAYOUT} layout_text)
string(REGEX MATCHALL "KORVEL1_(CELL|TON|R_TRIG|FIELD)\\([A-Z][A-Za-z0-9_, ]*\\)" entries "${layout_text}")

# The field lists of the block types, by block type.
foreach(line IN LISTS entries)
  if(line MATCHES "KORVEL1_FIELD\\(([A-Z_]+), ([A-Z0-9_]+), (k[A-Za-z]+Code)\\)")
    list(APPEND fields_of_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}:${CMAKE_MATCH_3}")
  endif()
endforeach()

set(index 0)
set(defines "")
set(each "")
set(names "")
macro(add_variable name code)
  if(NOT DEFINED code_of_${code})
    message(FATAL_ERROR "${LAYOUT}: unknown type code ${code} for ${name}")
  endif()
  string(REPLACE "." "_" ident "${name}")
  string(APPEND defines "#define KORVEL1_IDX_${ident} ${index}\n")
  string(APPEND defines "#define KORVEL1_TYPE_${ident} ${code_of_${code}}\n")
  string(APPEND each "    X(${index}, ${ident}, \"${name}\", ${code_of_${code}}) \\\n")
  string(APPEND names "    \"${name}\", \\\n")
  math(EXPR index "${index} + 1")
endmacro()
macro(add_block member type)
  if(NOT fields_of_${type})
    message(FATAL_ERROR "${LAYOUT}: no KORVEL1_FIELD lines for ${type}")
  endif()
  foreach(field IN LISTS fields_of_${type})
    string(REPLACE ":" ";" parts "${field}")
    list(GET parts 0 field_name)
    list(GET parts 1 field_code)
    add_variable("${member}.${field_name}" ${field_code})
  endforeach()
endmacro()

foreach(line IN LISTS entries)
  if(line MATCHES "KORVEL1_CELL\\(([A-Z0-9_]+), (k[A-Za-z]+Code)\\)")
    add_variable(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  elseif(line MATCHES "KORVEL1_TON\\(([A-Z0-9_]+)\\)")
    add_block(${CMAKE_MATCH_1} TON)
  elseif(line MATCHES "KORVEL1_R_TRIG\\(([A-Z0-9_]+)\\)")
    add_block(${CMAKE_MATCH_1} R_TRIG)
  elseif(NOT line MATCHES "KORVEL1_FIELD\\(")
    message(FATAL_ERROR "${LAYOUT}: cannot read the entry '${line}'")
  endif()
endforeach()

set(KORVEL1_CODE_DEFINES "${code_defines}")
set(KORVEL1_VARIABLE_DEFINES "${defines}")
set(KORVEL1_VARIABLE_EACH "${each}")
set(KORVEL1_VARIABLE_NAME_LIST "${names}")
set(KORVEL1_VARIABLES_READ ${index})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)

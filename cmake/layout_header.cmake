# Turns a NASM layout file ("name equ value ; comment" lines, ";" comment lines and
# '%include "dir/other.inc"' lines) into a C++ header with one constant per line in NAMESPACE, so
# that boot programs and C++ code share one layout. An included layout becomes an #include of the
# header generated from it ("dir/other.h"), and USING names the namespaces of those headers whose
# constants NAMESPACE takes in (as NASM sees them in one name space).
#   cmake -DINPUT=layout.inc -DOUTPUT=layout.h -DNAMESPACE=trawler::boot -DSOURCE=dir/layout.inc
#         [-DUSING=pc::layout] -P layout_header.cmake
file(STRINGS ${INPUT} lines)
set(includes "#include <cstddef>\n")
set(body "")
string(REPLACE "," ";" USING "${USING}")
foreach(used IN LISTS USING)
  string(APPEND body "using namespace ${used};\n")
endforeach()
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*$")
    string(APPEND body "\n")
  elseif(line MATCHES "^[ \t]*;(.*)$")
    string(APPEND body "//${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^%include[ \t]+\"([A-Za-z0-9_/]+)\\.inc\"[ \t]*$")
    string(APPEND includes "#include \"${CMAKE_MATCH_1}.h\"\n")
  elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+equ[ \t]+(0x[0-9A-Fa-f]+|[0-9]+)[ \t]*(;[ \t]*(.*))?$")
    set(entry "inline constexpr std::size_t ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2};")
    if(CMAKE_MATCH_4)
      string(APPEND entry "  // ${CMAKE_MATCH_4}")
    endif()
    string(APPEND body "${entry}\n")
  else()
    message(FATAL_ERROR "${INPUT}: not a plain constant: ${line}")
  endif()
endforeach()
set(out "// Generated from ${SOURCE} by cmake/layout_header.cmake: edit that file instead.\n")
string(APPEND out "#pragma once\n\n${includes}\nnamespace ${NAMESPACE} {\n${body}")
string(APPEND out "\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT} "${out}")

# cmake -DROOT=SOURCE_DIR -DFILES="glob;glob" -DFORBIDDEN=REGEX -DWHY=TEXT -P THIS: fails, naming
# each line, when a file matched by the globs (relative to ROOT) includes a header whose name (from
# its opening < or ") matches REGEX; WHY opens the message.
file(GLOB sources RELATIVE ${ROOT} ${FILES})
if(NOT sources)
  message(FATAL_ERROR "no file matches ${FILES}")
endif()
set(found "")
foreach(source ${sources})
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*${FORBIDDEN}")
  foreach(line ${lines})
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${WHY}:${found}")
endif()
message(STATUS "${sources}: no such include")

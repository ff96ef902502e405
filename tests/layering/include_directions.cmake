# cmake -DROOT=SOURCE_DIR -DFILES="glob;glob" -DALLOWED=REGEX -DWHY=TEXT -P THIS: fails, naming each
# line, when a file matched by the globs (relative to ROOT, recursive) includes a header of the
# project's own ("platform/...", "trawler/...", "bootcode/...", ...) whose name does not match ALLOWED (matched
# from just after the opening quote); WHY opens the message.
set(globs ${FILES})
list(TRANSFORM globs PREPEND ${ROOT}/)
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${globs})
if(NOT sources)
  message(FATAL_ERROR "no file matches ${FILES}")
endif()
set(found "")
foreach(source ${sources})
  file(STRINGS ${ROOT}/${source} lines
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"(platform|trawler|veldon|defuser|scan-archive|bootcode)/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "^(${ALLOWED})")
      string(APPEND found "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${WHY}:${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files: every include goes the allowed way")

# cmake -DROOT=SOURCE_DIR -DFILES="glob;glob" -P no_linux_headers.cmake: fails, naming each line,
# when a file matched by the globs (relative to ROOT) includes a header of Linux or POSIX.
file(GLOB sources RELATIVE ${ROOT} ${FILES})
if(NOT sources)
  message(FATAL_ERROR "no file matches ${FILES}")
endif()
set(found "")
foreach(source ${sources})
  file(STRINGS ${ROOT}/${source} lines
       REGEX "^[ \t]*#[ \t]*include[ \t]*<(unistd|fcntl|termios|poll|dirent|mntent|signal|sys/|linux/)")
  foreach(line ${lines})
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Linux headers where only the host back ends may use them:${found}")
endif()
message(STATUS "${sources}: no Linux header")

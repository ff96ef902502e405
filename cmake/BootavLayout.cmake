# bootav_layout_header(INC HEADER NAMESPACE [USING...]): generates HEADER (under the build tree)
# from the NASM layout file INC (relative to the source root) with cmake/layout_header.cmake; the
# USING namespaces are those of the layouts that INC includes.
function(bootav_layout_header inc header namespace)
  string(REPLACE ";" "," used "${ARGN}")
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${inc} -DOUTPUT=${header}
            -DNAMESPACE=${namespace} -DSOURCE=${inc} "-DUSING=${used}"
            -P ${PROJECT_SOURCE_DIR}/cmake/layout_header.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${inc} ${PROJECT_SOURCE_DIR}/cmake/layout_header.cmake
    COMMENT "Generating ${inc} as a C++ header")
endfunction()

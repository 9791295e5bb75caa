# vornc recognises every boolean fast flag the product's sources define. The libraries are archives,
# so a flag defined in a file that nothing in vornc calls would be left out of the executable.
#   cmake -DVORNC=<vornc> -DSOURCE_DIR=<source tree> -P KnownFlags.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp)
list(FILTER sources EXCLUDE REGEX "^${SOURCE_DIR}/(tests|bench|fuzz|build[^/]*)/")

set(settings "")
foreach(source IN LISTS sources)
    file(STRINGS ${source} definitions REGEX "^VORN_(DYNAMIC_)?FASTFLAGVARIABLE\\(")
    foreach(definition IN LISTS definitions)
        string(REGEX REPLACE "^VORN_(DYNAMIC_)?FASTFLAGVARIABLE\\(([A-Za-z0-9_]+).*" "\\2" name "${definition}")
        # Switched off, so that no flag changes what vornc goes on to do.
        list(APPEND settings ${name}=false)
    endforeach()
endforeach()
if(NOT settings)
    message(FATAL_ERROR "no flag definitions found under ${SOURCE_DIR}")
endif()

list(JOIN settings "," setting)
execute_process(COMMAND ${VORNC} --fflags=${setting} RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "vornc --fflags=${setting} exited with ${status}:\n${warnings}")
endif()

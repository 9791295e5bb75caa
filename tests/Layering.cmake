# Layering: a library compiles against the headers of the libraries it uses and of no other, so
# including a header of a subsystem above it (or beside it) fails to compile. Each case compiles a
# file that includes one header of a library the other does not use, with that library's include
# directories, and passes only when the compiler reports the header missing. A library's private
# headers (beside its sources) are out of every other library's reach, users included.
get_property(vorn_libraries GLOBAL PROPERTY VORN_LIBRARIES)

# The Vorn libraries that library uses: those its property (LINK_LIBRARIES for all it links, or
# INTERFACE_LINK_LIBRARIES for what it passes on) names, and what those pass on in turn.
function(vorn_used_libraries result library property)
    set(used "")
    get_target_property(dependencies ${library} ${property})
    foreach(dependency IN LISTS dependencies)
        if(dependency IN_LIST vorn_libraries)
            vorn_used_libraries(indirect ${dependency} INTERFACE_LINK_LIBRARIES)
            list(APPEND used ${dependency} ${indirect})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES used)
    set(${result} ${used} PARENT_SCOPE)
endfunction()

# vorn_probe(<variable prefix> <directory> <name>): a file including the first header of directory.
function(vorn_probe prefix dir name)
    file(GLOB_RECURSE headers RELATIVE ${dir} ${dir}/*.h)
    if(NOT headers)
        return()
    endif()
    list(GET headers 0 header)
    set(probe ${CMAKE_CURRENT_BINARY_DIR}/layering/${name}.cpp)
    file(WRITE ${probe} "#include \"${header}\"\n")
    set(${prefix}_probe ${probe} PARENT_SCOPE)
    set(${prefix}_header ${header} PARENT_SCOPE)
endfunction()

# vorn_excludes(<test name> <library> <probe> <header>)
function(vorn_excludes test library probe header)
    add_test(NAME ${test}
        COMMAND ${CMAKE_CXX_COMPILER} -fsyntax-only "-I$<JOIN:$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>,;-I>" ${probe}
        COMMAND_EXPAND_LISTS)
    string(REPLACE "." "\\." header_pattern ${header})
    set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${header_pattern}'?(: No such file| file not found)")
endfunction()

set(compiled_libraries "")
foreach(other IN LISTS vorn_libraries)
    get_target_property(include_dir ${other} INTERFACE_INCLUDE_DIRECTORIES)
    vorn_probe(public_${other} ${include_dir} ${other})
    # Header-only targets compile nothing and keep no private headers.
    get_target_property(type ${other} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND compiled_libraries ${other})
        get_filename_component(library_dir ${include_dir} DIRECTORY)
        vorn_probe(private_${other} ${library_dir}/src ${other}.Private)
    endif()
endforeach()

foreach(library IN LISTS compiled_libraries)
    vorn_used_libraries(used ${library} LINK_LIBRARIES)
    foreach(other IN LISTS vorn_libraries)
        if(other STREQUAL library)
            continue()
        endif()
        get_target_property(owner ${other} VORN_HEADERS_OF)
        if(NOT other IN_LIST used AND NOT owner STREQUAL library)
            vorn_excludes(Layering.${library}.Excludes.${other} ${library} ${public_${other}_probe} ${public_${other}_header})
        endif()
        if(DEFINED private_${other}_probe)
            vorn_excludes(Layering.${library}.ExcludesPrivate.${other} ${library} ${private_${other}_probe}
                ${private_${other}_header})
        endif()
    endforeach()
endforeach()

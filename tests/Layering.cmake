# Layering: a library compiles against the headers of the libraries it uses and of no other, so
# including a header of a subsystem above it (or beside it) fails to compile. Each case compiles a
# file that includes one header of a library the other does not use, with that library's include
# directories, and passes only when the compiler reports the header missing.
get_property(vorn_libraries GLOBAL PROPERTY VORN_LIBRARIES)

# The Vorn libraries that library uses, directly or through others.
function(vorn_used_libraries result library)
    set(used "")
    get_target_property(dependencies ${library} INTERFACE_LINK_LIBRARIES)
    foreach(dependency IN LISTS dependencies)
        if(dependency IN_LIST vorn_libraries)
            vorn_used_libraries(indirect ${dependency})
            list(APPEND used ${dependency} ${indirect})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES used)
    set(${result} ${used} PARENT_SCOPE)
endfunction()

foreach(other IN LISTS vorn_libraries)
    get_target_property(include_dir ${other} INTERFACE_INCLUDE_DIRECTORIES)
    file(GLOB_RECURSE headers RELATIVE ${include_dir} ${include_dir}/*.h)
    list(GET headers 0 header)
    set(probe_${other} ${CMAKE_CURRENT_BINARY_DIR}/layering/${other}.cpp)
    file(WRITE ${probe_${other}} "#include \"${header}\"\n")
    set(header_${other} ${header})
endforeach()

foreach(library IN LISTS vorn_libraries)
    vorn_used_libraries(used ${library})
    foreach(other IN LISTS vorn_libraries)
        if(other STREQUAL library OR other IN_LIST used)
            continue()
        endif()
        set(test Layering.${library}.Excludes.${other})
        add_test(NAME ${test}
            COMMAND ${CMAKE_CXX_COMPILER} -fsyntax-only "-I$<JOIN:$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>,;-I>"
                ${probe_${other}}
            COMMAND_EXPAND_LISTS)
        string(REPLACE "." "\\." header_pattern ${header_${other}})
        set_tests_properties(${test} PROPERTIES
            PASS_REGULAR_EXPRESSION "${header_pattern}'?(: No such file| file not found)")
    endforeach()
endforeach()

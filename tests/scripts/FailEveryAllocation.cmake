# Runs SCRIPT through RUNNER with its first, second, third... allocation refused until a run no
# longer reaches the refused allocation. Every failing run must report the memory error and
# leave the heap balanced; none may crash.
get_filename_component(folder ${SCRIPT} DIRECTORY)
get_filename_component(name ${SCRIPT} NAME)
foreach(n RANGE 1 20000)
    execute_process(COMMAND ${RUNNER} --fail-alloc=${n} ${name} WORKING_DIRECTORY ${folder}
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(status EQUAL 0)
        message(STATUS "${name} ran through after refusing each of its first ${n} allocations in turn")
        return()
    endif()
    if(NOT status EQUAL 1 OR NOT errors MATCHES "not enough memory" OR errors MATCHES "vorn-run:")
        message(FATAL_ERROR "refusing allocation ${n} gave status ${status}:\n${errors}")
    endif()
endforeach()
message(FATAL_ERROR "${name} still failed after 20000 refused allocations")

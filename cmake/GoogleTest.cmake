# GoogleTest for the tests and the test-support libraries. The cross target has no GoogleTest of its
# own: it is built from the sources libgtest-dev ships.
if(CMAKE_CROSSCOMPILING)
    add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()

# How our own code is compiled, and the kinds of target that the tree has.

add_library(common_options INTERFACE)
target_compile_options(common_options INTERFACE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Werror;-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>")
target_compile_definitions(common_options INTERFACE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
target_include_directories(common_options INTERFACE ${PROJECT_SOURCE_DIR}/include)
target_link_options(common_options INTERFACE -static)

# What ships.
add_library(release_options INTERFACE)
target_compile_options(release_options INTERFACE "$<$<COMPILE_LANGUAGE:C,CXX>:-O2;-fstack-protector-strong>")
target_link_options(release_options INTERFACE -fstack-protector-strong)
target_link_libraries(release_options INTERFACE common_options)

# What tests are made of: a broken precondition or undefined behaviour ends the process on the spot.
add_library(checked_options INTERFACE)
target_compile_options(checked_options INTERFACE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Og;-g1;-fstack-protector-strong;-fsanitize=undefined;-fsanitize-undefined-trap-on-error>")
target_compile_definitions(checked_options INTERFACE _GLIBCXX_ASSERTIONS)
target_link_options(checked_options INTERFACE -fstack-protector-strong)
target_link_libraries(checked_options INTERFACE common_options)

# useal_layer(NAME [USES layer...] [LINKS library...] [FOLDERS folder...])
#
# A layer of the module, made of the sources in the current folder and in FOLDERS. It is built twice: NAME goes into
# the DLL, NAME_checked into the tests. It may include the headers of the layers it USES, and of those below them.
function(useal_layer name)
    cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "USES;LINKS;FOLDERS")
    set(files CMakeLists.txt)
    set(visible)
    foreach(folder ${CMAKE_CURRENT_SOURCE_DIR} ${layer_FOLDERS})
        file(GLOB found CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.h)
        list(APPEND files ${found})
        string(REGEX REPLACE "^${PROJECT_SOURCE_DIR}/(module/)?" "" include_folder ${folder})
        list(APPEND visible ${include_folder})
    endforeach()
    foreach(used ${layer_USES})
        get_target_property(below ${used} VISIBLE_FOLDERS)
        list(APPEND visible ${below})
    endforeach()
    refuse_includes_outside("${visible}" ${files})

    list(TRANSFORM layer_USES APPEND _checked OUTPUT_VARIABLE checked_uses)
    add_library(${name} STATIC ${files})
    add_library(${name}_checked STATIC EXCLUDE_FROM_ALL ${files})
    target_link_libraries(${name} PUBLIC ${layer_USES} ${layer_LINKS} PRIVATE release_options)
    target_link_libraries(${name}_checked PUBLIC ${checked_uses} ${layer_LINKS} PRIVATE checked_options)
    foreach(target ${name} ${name}_checked)
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/module ${PROJECT_SOURCE_DIR})
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX VISIBLE_FOLDERS "${visible}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY USEAL_LAYERS ${name})
endfunction()

function(refuse_includes_outside folders)
    list(JOIN folders "|" allowed)
    foreach(file ${ARGN})
        file(STRINGS ${file} includes REGEX "^#include \".*/")
        list(FILTER includes EXCLUDE REGEX "^#include \"(${allowed})/")
        if(includes)
            message(SEND_ERROR "${file} includes from a layer that its own may not use: ${includes}")
        endif()
    endforeach()
endfunction()

# useal_tests(NAME [LINKS library...] [SOURCES file...] [TIMEOUT seconds])
#
# A test program, made of SOURCES or else of the current folder's sources. Each TEST in it becomes the CTest test
# NAME.Suite.Case, which runs in a process and a Wine prefix of its own.
function(useal_tests name)
    cmake_parse_arguments(PARSE_ARGV 1 tests "" "TIMEOUT" "LINKS;SOURCES")
    if(NOT tests_SOURCES)
        file(GLOB tests_SOURCES CONFIGURE_DEPENDS *.cpp *.c)
    endif()
    if(NOT tests_TIMEOUT)
        set(tests_TIMEOUT 120)
    endif()
    add_executable(${name}_tests ${tests_SOURCES})
    target_link_libraries(${name}_tests PRIVATE ${tests_LINKS} test_support checked_options)

    # The cases are read from the sources, since asking each program would cost a Wine start apiece.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests_SOURCES})
    set(declaration "\nTEST(_F|_P)?\\(([A-Za-z0-9_]+),[ \n]*([A-Za-z0-9_]+)\\)")
    foreach(source ${tests_SOURCES})
        file(READ ${source} text)
        string(REGEX MATCHALL "${declaration}" cases "${text}")
        foreach(case ${cases})
            string(REGEX REPLACE "${declaration}" "\\2.\\3" case "${case}")
            add_test(NAME ${name}.${case}
                     COMMAND ${PROJECT_SOURCE_DIR}/simulator/run-in-prefix.sh --timeout ${tests_TIMEOUT}
                             $<TARGET_FILE:${name}_tests> --gtest_filter=${case}:${case}/*:*/${case}/*)
            set_tests_properties(${name}.${case} PROPERTIES FAIL_REGULAR_EXPRESSION "Running 0 tests")
        endforeach()
    endforeach()
endfunction()

# Puts a program or DLL into the system folder of every Wine prefix that ./dev makes.
function(useal_system_file target)
    set_target_properties(${target} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/system32)
    add_dependencies(test_bed ${target})
endfunction()

# One library per layer: include/ (public), src/ (private), tests/*_test.cpp, testing/ (fakes
# other layers' tests may reuse). Sources are globbed so adding a file needs no CMake edit.

function(ovra_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual)
  if(OVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# OVRA_SANITIZE: "address" (AddressSanitizer + UBSan; ON means the same) or "thread"
# (ThreadSanitizer). Run-time options live in the test presets.
if(OVRA_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio's headers use std::atomic_thread_fence, which g++ warns TSan does not model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(OVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test files share their heavy headers (GoogleTest, GoogleMock, Asio, JSON): with OVRA_UNITY_TESTS
# a few of them are compiled as one file, so those headers are parsed once per batch. Only test
# targets: a library file's names stay private to it.
option(OVRA_UNITY_TESTS "Compile test targets in small unity batches" OFF)
set(OVRA_UNITY_BATCH 4 CACHE STRING "Test files per unity batch")
function(ovra_unity_tests)
  if(OVRA_UNITY_TESTS)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OVRA_UNITY_BATCH})
    # In a batch every test file is an included file, so g++ takes its anonymous-namespace types
    # (kept in coroutine frames and lambdas of header templates) for a header's: a false alarm.
    foreach(target ${ARGN})
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endforeach()
  endif()
endfunction()

# Tests are listed when ctest runs, not at build time: a test binary that crashes while listing
# fails a test instead of the build.
function(ovra_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "OVRA_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# A test program that runs its runtimes' io threads under the watch: a turn that lasts too long
# fails the running test. Its symbols are exported so the report names the functions it was in.
function(ovra_watch_io_turns target)
  target_link_libraries(${target} PRIVATE ovra_io_watch)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# ovra_layer(NAME <target> DEPS <public deps...> PRIVATE_DEPS <...> TEST_DEPS <...>)
function(ovra_layer)
  cmake_parse_arguments(L "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${L_NAME} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${L_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${L_NAME} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(srcs)
    target_include_directories(${L_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    ovra_warnings(${L_NAME})
    target_link_libraries(${L_NAME} PRIVATE ${L_PRIVATE_DEPS})
  endif()
  target_link_libraries(${L_NAME} ${scope} ${L_DEPS})

  file(GLOB_RECURSE testing_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  file(GLOB_RECURSE testing_hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.hpp)
  if(testing_srcs)
    add_library(${L_NAME}_testing STATIC ${testing_srcs})
    target_include_directories(${L_NAME}_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    target_link_libraries(${L_NAME}_testing PUBLIC ${L_NAME} GTest::gtest GTest::gmock)
    ovra_warnings(${L_NAME}_testing)
  elseif(testing_hdrs)
    add_library(${L_NAME}_testing INTERFACE)
    target_include_directories(${L_NAME}_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    target_link_libraries(${L_NAME}_testing INTERFACE ${L_NAME})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB_RECURSE test_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helper.cpp)
  if(tests)
    add_executable(${L_NAME}_tests ${tests} ${test_helpers})
    # Helpers talk to system headers (X11's macros) that must not reach the other files.
    if(test_helpers)
      set_source_files_properties(${test_helpers} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    target_include_directories(${L_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${L_NAME}_tests PRIVATE ${L_NAME} ${L_PRIVATE_DEPS} ${L_TEST_DEPS}
                                                  GTest::gtest_main GTest::gmock)
    if(TARGET ${L_NAME}_testing)
      target_link_libraries(${L_NAME}_tests PRIVATE ${L_NAME}_testing)
    endif()
    ovra_warnings(${L_NAME}_tests)
    ovra_watch_io_turns(${L_NAME}_tests)
    ovra_unity_tests(${L_NAME}_tests)
    ovra_discover_tests(${L_NAME}_tests)
  endif()
endfunction()

# g++ 12 at -O2 flags the coroutine frames of Asio awaitables (class-specific operator new and
# delete) as mismatched: a false positive, silenced for the given targets that exist.
function(ovra_asio_coroutine_targets)
  foreach(target ${ARGN})
    if(TARGET ${target} AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endfunction()

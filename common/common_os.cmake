# vexal_common_os: what the host and the bridge share of the local system: the workspace
# read/write/list bodies and their error texts, the program's private folders they refuse,
# the user's known folders, private whole-file writes, child processes and the OS error text.
# No GTK and no HTTP library. Included by the host's stores and by the bridge.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

add_library(vexal_common_os STATIC
  ${VEXAL_COMMON_DIR}/os_error.cpp
  ${VEXAL_COMMON_DIR}/private_state.cpp
  ${VEXAL_COMMON_DIR}/workspace.cpp
  ${VEXAL_COMMON_DIR}/known_folders_linux.cpp
  ${VEXAL_COMMON_DIR}/secure_files_linux.cpp
  ${VEXAL_COMMON_DIR}/process_linux.cpp
)
target_link_libraries(vexal_common_os PUBLIC vexal_common nlohmann_json::nlohmann_json)
set_target_properties(vexal_common_os PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(COMMAND vexal_warnings)
  vexal_warnings(vexal_common_os)
endif()

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND NOT TARGET common_os_test_support)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Every test of files runs with HOME and XDG_* pointed at a fresh temporary folder; the
  # host's store tests share the same helpers.
  add_library(common_os_test_support OBJECT ${VEXAL_COMMON_DIR}/tests/test_support.cpp)
  target_link_libraries(common_os_test_support PUBLIC nlohmann_json::nlohmann_json GTest::gtest)
  target_include_directories(common_os_test_support PUBLIC ${VEXAL_COMMON_DIR}/tests)
  if(COMMAND vexal_warnings)
    vexal_warnings(common_os_test_support)
  endif()
  function(vexal_common_os_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE common_os_test_support vexal_common_os GTest::gtest GTest::gtest_main)
    if(COMMAND vexal_warnings)
      vexal_warnings(${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  endfunction()
  vexal_common_os_test(common_files_test ${VEXAL_COMMON_DIR}/tests/files_test.cpp)
  vexal_common_os_test(common_workspace_test ${VEXAL_COMMON_DIR}/tests/workspace_test.cpp)
  vexal_common_os_test(common_private_state_test ${VEXAL_COMMON_DIR}/tests/private_state_test.cpp)
  vexal_common_os_test(common_process_test ${VEXAL_COMMON_DIR}/tests/process_test.cpp)
endif()

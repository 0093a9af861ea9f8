# vexal_common_http: the HTTP server of the backend and the bridge (cpp-httplib's parsing and
# routing, with connections, lanes and time limits of ours) and whose request it is (trusted
# proxies, X-Forwarded-For). Included by those two programs.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
find_package(Threads REQUIRED)
pkg_check_modules(VEXAL_COMMON_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(vexal_common_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp ${CMAKE_CURRENT_LIST_DIR}/http_watcher.cpp ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_address.cpp)
target_link_libraries(vexal_common_http PUBLIC vexal_common PkgConfig::VEXAL_COMMON_HTTPLIB Threads::Threads)
set_target_properties(vexal_common_http PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(COMMAND vexal_warnings)
  vexal_warnings(vexal_common_http)
endif()

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND NOT TARGET common_http_server_test)
  include(GoogleTest)
  add_executable(common_http_server_test ${CMAKE_CURRENT_LIST_DIR}/tests/http_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/worker_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/client_address_test.cpp)
  target_link_libraries(common_http_server_test PRIVATE vexal_common_http GTest::gtest_main)
  gtest_discover_tests(common_http_server_test DISCOVERY_TIMEOUT 60)
endif()

# vexal_common: what the host, the backend and the bridge share (one copy each): UTF-8,
# the strict JSON reader with its depth limit, the SSE reader, encodings, secret
# comparison, URL parsing, the system's random source, the result type and the logger.
# No GTK, no HTTP library.
# Included by each program's CMakeLists, so each still configures on its own.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(VEXAL_COMMON_SODIUM REQUIRED IMPORTED_TARGET libsodium)

set(VEXAL_COMMON_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(vexal_common STATIC
  ${VEXAL_COMMON_DIR}/utf8.cpp
  ${VEXAL_COMMON_DIR}/json_strict.cpp
  ${VEXAL_COMMON_DIR}/json_canonical.cpp
  ${VEXAL_COMMON_DIR}/sse.cpp
  ${VEXAL_COMMON_DIR}/encoding.cpp
  ${VEXAL_COMMON_DIR}/random_linux.cpp
  ${VEXAL_COMMON_DIR}/secret.cpp
  ${VEXAL_COMMON_DIR}/url.cpp
  ${VEXAL_COMMON_DIR}/log.cpp
)
# Included as "common/utf8.h".
target_include_directories(vexal_common PUBLIC ${VEXAL_COMMON_DIR}/..)

# The loopback ports the programs share have one source, config/ports.json (the page and
# the scripts read it too); the programs get them as constants of "common/ports.h".
set(VEXAL_PORTS_JSON ${VEXAL_COMMON_DIR}/../config/ports.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEXAL_PORTS_JSON})
file(READ ${VEXAL_PORTS_JSON} _vexal_ports_text)
foreach(_name backend bridge devServer)
  string(JSON _port GET "${_vexal_ports_text}" ${_name})
  if(NOT _port MATCHES "^[1-9][0-9]*$" OR _port GREATER 65535)
    message(FATAL_ERROR "${VEXAL_PORTS_JSON}: \"${_name}\" is not a port number: ${_port}")
  endif()
  string(TOUPPER ${_name} _upper)
  set(VEXAL_PORT_${_upper} ${_port} CACHE INTERNAL "config/ports.json: ${_name}")
endforeach()
configure_file(${VEXAL_COMMON_DIR}/ports.h.in ${CMAKE_BINARY_DIR}/generated/shared/common/ports.h @ONLY)
target_include_directories(vexal_common PUBLIC ${CMAKE_BINARY_DIR}/generated/shared)
target_link_libraries(vexal_common PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::VEXAL_COMMON_SODIUM)
target_compile_features(vexal_common PUBLIC cxx_std_20)
set_target_properties(vexal_common PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(COMMAND vexal_warnings)
  vexal_warnings(vexal_common)
endif()

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND NOT TARGET common_log_test)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(common_log_test ${VEXAL_COMMON_DIR}/tests/log_test.cpp)
  target_link_libraries(common_log_test PRIVATE vexal_common GTest::gtest_main)
  gtest_discover_tests(common_log_test DISCOVERY_TIMEOUT 60)
  # The event-stream reader reads the cases the page's reader is tested with.
  add_executable(common_sse_test ${VEXAL_COMMON_DIR}/tests/sse_test.cpp)
  target_link_libraries(common_sse_test PRIVATE vexal_common GTest::gtest_main)
  target_compile_definitions(common_sse_test PRIVATE VEXAL_CONTRACT_DIR="${VEXAL_COMMON_DIR}/../tests/contract")
  gtest_discover_tests(common_sse_test DISCOVERY_TIMEOUT 60)
  add_executable(common_random_test ${VEXAL_COMMON_DIR}/tests/random_test.cpp)
  target_link_libraries(common_random_test PRIVATE vexal_common GTest::gtest_main)
  gtest_discover_tests(common_random_test DISCOVERY_TIMEOUT 60)
endif()

# The native stores, as a static library on top of vexal_common_os (common/: the
# workspace commands, private files, processes, which the MCP bridge shares):
#   vexal_stores  the IDE session store, the chat-history store and session list,
#                 the shell command, the serial worker, token protection and who
#                 holds the bridge's port.
# Included from src/CMakeLists.txt and from tests/stores when built alone.
include_guard(GLOBAL)

set(VEXAL_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
include(${VEXAL_SRC_DIR}/../common/common_os.cmake)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(VEXAL_SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(vexal_stores STATIC
  ${VEXAL_SRC_DIR}/lib/serial_executor.cpp
  ${VEXAL_SRC_DIR}/lib/token_protection.cpp
  ${VEXAL_SRC_DIR}/lib/ide_session.cpp
  ${VEXAL_SRC_DIR}/lib/chat_history.cpp
  ${VEXAL_SRC_DIR}/lib/chat_session_list.cpp
  ${VEXAL_SRC_DIR}/lib/shell_command.cpp
  ${VEXAL_SRC_DIR}/lib/bridge_port.cpp
  ${VEXAL_SRC_DIR}/platform/linux/listeners_linux.cpp
)
target_include_directories(vexal_stores PUBLIC ${VEXAL_SRC_DIR})
target_link_libraries(vexal_stores PUBLIC vexal_common_os Threads::Threads PRIVATE PkgConfig::VEXAL_SODIUM)
target_compile_features(vexal_stores PUBLIC cxx_std_20)
set_target_properties(vexal_stores PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(COMMAND vexal_warnings)
  vexal_warnings(vexal_stores)
endif()

# The benchmark is built by default only with -DVEXAL_BUILD_STORES_BENCH=ON; otherwise on request.
option(VEXAL_BUILD_STORES_BENCH "Build the stores benchmark (bench/stores)" OFF)
if(NOT TARGET vexal_stores_bench)
  if(VEXAL_BUILD_STORES_BENCH)
    add_executable(vexal_stores_bench ${VEXAL_SRC_DIR}/../bench/stores/stores_bench.cpp)
  else()
    add_executable(vexal_stores_bench EXCLUDE_FROM_ALL ${VEXAL_SRC_DIR}/../bench/stores/stores_bench.cpp)
  endif()
  target_link_libraries(vexal_stores_bench PRIVATE vexal_stores)
endif()

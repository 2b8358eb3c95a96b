# Every library comes from Debian 12 packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
find_package(yaml-cpp REQUIRED)
if(ORVEK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ORVEK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# valijson is header-only and ships no CMake package on Debian.
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
add_library(orvek_valijson INTERFACE)
target_include_directories(orvek_valijson SYSTEM INTERFACE ${VALIJSON_INCLUDE_DIR})
target_link_libraries(orvek_valijson INTERFACE nlohmann_json::nlohmann_json)
# Without this valijson calls abort() on a value it cannot handle (a non-string under "format",
# for one), so one malformed request body would end the daemon that checks it.
target_compile_definitions(orvek_valijson INTERFACE VALIJSON_USE_EXCEPTIONS=1)

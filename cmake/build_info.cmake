# Build values fixed at configure time: the source revision, the build time (UTC, one word),
# the toolchain and the Go-style OS/architecture names the version printout reports.
find_package(Git QUIET)
set(HV_GIT_COMMIT "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE hv_rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE hv_rev_rc ERROR_QUIET)
  if(hv_rev_rc EQUAL 0 AND hv_rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${hv_rev}" 0 7 HV_GIT_COMMIT)
  endif()
endif()
string(TIMESTAMP HV_BUILD_TIME "%Y-%m-%d_%H:%M:%S" UTC)
set(HV_VERSION "v${PROJECT_VERSION}")
set(HV_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
string(TOLOWER "${CMAKE_SYSTEM_NAME}" HV_OS)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" hv_proc)
if(hv_proc MATCHES "^(x86_64|amd64)$")
  set(HV_ARCH "amd64")
elseif(hv_proc MATCHES "^(aarch64|arm64)$")
  set(HV_ARCH "arm64")
elseif(hv_proc MATCHES "^(i.86|x86)$")
  set(HV_ARCH "386")
elseif(hv_proc MATCHES "^arm")
  set(HV_ARCH "arm")
else()
  set(HV_ARCH "${hv_proc}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/app/build_info.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/app/build_info.hpp @ONLY)
add_library(hv_build_info INTERFACE)
target_include_directories(hv_build_info INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/generated)

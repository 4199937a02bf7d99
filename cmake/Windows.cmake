# The Windows build's programs and tests, after the libraries of CMakeLists.txt.

# The resources of ZelvorUpdate.exe (.rc files: its application manifest, icon, pictures, version).
set(zelvor_windows_resources
  res/ZelvorUpdate.rc
)
# The manifest, icon and picture that the .rc names are found beside it.
set_property(SOURCE res/ZelvorUpdate.rc APPEND PROPERTY COMPILE_OPTIONS "-I${PROJECT_SOURCE_DIR}/res")

add_library(zelvor_app STATIC src/app/MainUnit.cpp)
target_link_libraries(zelvor_app PUBLIC zelvor_core zelvor_window)
add_executable(ZelvorUpdate WIN32 src/app/ZelvorUpdate.cpp ${zelvor_windows_resources})
target_link_libraries(ZelvorUpdate PRIVATE zelvor_app zelvor_build_settings)
set_target_properties(ZelvorUpdate PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# The same program with the waits before a held file is tried again shortened to 10 ms (the
# release's 250), for the end-to-end tests of files held open, which would otherwise wait them out.
zelvor_program_variant(ZelvorUpdateShortHeld FOLDER "${CMAKE_BINARY_DIR}/short-held"
  SET ZELVOR_UPDATE_PUBLIC_KEY="" ZELVOR_UPDATE_HELD_WAIT_MS=10)

add_library(zelvor_release STATIC src/tools/ReleaseManifest.cpp)
target_link_libraries(zelvor_release PUBLIC zelvor_core zelvor_build_settings)
add_executable(zelvor-sign src/tools/ZelvorSign.cpp)
target_link_libraries(zelvor-sign PRIVATE zelvor_release)
target_compile_definitions(zelvor-sign PRIVATE ZELVOR_VERSION="${PROJECT_VERSION}")
set_target_properties(zelvor-sign PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
# Its arguments come as UTF-16 (wmain), never through the ANSI code page.
target_link_options(zelvor-sign PRIVATE -municode)

# The signed program of the end-to-end tests and of `scripts/demo --windows`: the same program with a
# key pair of this build folder (made by the build machine's openssl the first time the folder is
# built; the private key stays in build-windows/demo-signed/, mode 0600) and the update served over
# https from loopback, named `localhost` (Wine's crypt32 does not match an address to a certificate).
set(demo_dir "${CMAKE_BINARY_DIR}/demo-signed")
add_custom_command(
  OUTPUT "${demo_dir}/demo-key.h"
  COMMAND ${CMAKE_COMMAND} -DDIR=${demo_dir} -P ${PROJECT_SOURCE_DIR}/cmake/MakeDemoKey.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/MakeDemoKey.cmake
  COMMENT "Making the demo key pair of this build folder")
zelvor_program_variant(ZelvorUpdateDemoSigned FOLDER "${demo_dir}" KEY_HEADER "${demo_dir}/demo-key.h"
  SET ZELVOR_UPDATE_BASE_URL="https://localhost:8787/update/")

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests/win32)
endif()

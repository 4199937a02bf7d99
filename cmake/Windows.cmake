# The Windows build's programs and tests, after the libraries of CMakeLists.txt.
#
# ZelvorUpdate.exe and zelvor-sign.exe link only once every facility they use has its win32 side. Each
# program's list below names those files; a program is defined when all of them are in the source
# lists of CMakeLists.txt (zelvor_platform_sources, zelvor_window_sources), and until then the
# configure step says which are still missing. The libraries and the tests are built either way.
set(zelvor_windows_platform_parts
  src/platform/win32/Connection.cpp
  src/platform/win32/Digest.cpp
  src/platform/win32/File.cpp
  src/platform/win32/FileFlush.cpp
  src/platform/win32/FileOps.cpp
  src/platform/win32/FolderLock.cpp
  src/platform/win32/Shell.cpp
  src/platform/win32/Signature.cpp
  src/platform/win32/Waiter.cpp
)
set(zelvor_windows_window_parts
  src/platform/win32/Application.cpp
  src/platform/win32/Controls.cpp
  src/platform/win32/Dialogs.cpp
  src/platform/win32/Form.cpp
  src/platform/win32/Gauge.cpp
  src/platform/win32/ListView.cpp
)
set(zelvor_update_parts ${zelvor_windows_platform_parts} ${zelvor_windows_window_parts})
set(zelvor_sign_parts
  src/platform/win32/Digest.cpp
  src/platform/win32/File.cpp
  src/platform/win32/FileOps.cpp
  src/platform/win32/Signature.cpp
)
# The resources of ZelvorUpdate.exe (.rc files: its application manifest, icon, pictures, version).
set(zelvor_windows_resources
)

# Sets out_var to the parts that are not yet in the source lists.
function(zelvor_missing_parts out_var)
  set(missing "")
  foreach(part IN LISTS ARGN)
    if(NOT part IN_LIST zelvor_platform_sources AND NOT part IN_LIST zelvor_window_sources)
      list(APPEND missing "${part}")
    endif()
  endforeach()
  set(${out_var} "${missing}" PARENT_SCOPE)
endfunction()

zelvor_missing_parts(update_missing ${zelvor_update_parts})
if(update_missing)
  string(REPLACE ";" " " update_missing "${update_missing}")
  message(STATUS "ZelvorUpdate.exe is left out until these exist: ${update_missing}")
else()
  add_library(zelvor_app STATIC src/app/MainUnit.cpp)
  target_link_libraries(zelvor_app PUBLIC zelvor_core zelvor_window)
  add_executable(ZelvorUpdate WIN32 src/app/ZelvorUpdate.cpp ${zelvor_windows_resources})
  target_link_libraries(ZelvorUpdate PRIVATE zelvor_app zelvor_build_settings)
  set_target_properties(ZelvorUpdate PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
endif()

zelvor_missing_parts(sign_missing ${zelvor_sign_parts})
if(sign_missing)
  string(REPLACE ";" " " sign_missing "${sign_missing}")
  message(STATUS "zelvor-sign.exe is left out until these exist: ${sign_missing}")
else()
  add_executable(zelvor-sign src/tools/ZelvorSign.cpp)
  target_link_libraries(zelvor-sign PRIVATE zelvor_core zelvor_build_settings)
  target_compile_definitions(zelvor-sign PRIVATE ZELVOR_VERSION="${PROJECT_VERSION}")
  set_target_properties(zelvor-sign PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
endif()

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests/win32)
endif()

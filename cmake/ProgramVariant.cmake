# A variant of the program: ZelvorUpdate built again from the same libraries with this build folder's
# settings, some of them overridden, under the same file name in a folder of its own (the end-to-end
# tests and scripts/demo find each variant there). Every setting comes from
# zelvor_build_settings_definitions (CMakeLists.txt), the release's own, so that a setting added
# there reaches every variant without a word here or at the variant.
#
#   zelvor_program_variant(<target> FOLDER <output folder>
#                          [KEY_HEADER <header>]           the public key from a header made at build time
#                          [SET <SETTING>=<value> ...])    overrides, each of a setting the release has
function(zelvor_program_variant target)
  cmake_parse_arguments(PARSE_ARGV 1 variant "" "FOLDER;KEY_HEADER" "SET")
  if(variant_UNPARSED_ARGUMENTS OR NOT variant_FOLDER)
    message(FATAL_ERROR "zelvor_program_variant(${target} FOLDER <folder> [KEY_HEADER <header>] [SET ...]): "
                        "a folder is needed, and nothing else is known (got \"${variant_UNPARSED_ARGUMENTS}\")")
  endif()
  set(definitions ${zelvor_build_settings_definitions})
  set(overrides ${variant_SET})
  # A key from a header replaces the folder's key: the header defines it.
  set(dropped)
  if(variant_KEY_HEADER)
    list(APPEND dropped ZELVOR_UPDATE_PUBLIC_KEY)
  endif()
  foreach(override IN LISTS overrides)
    if(NOT override MATCHES "^([A-Z_]+)=")
      message(FATAL_ERROR "zelvor_program_variant(${target}): \"${override}\" is no SETTING=value")
    endif()
    list(APPEND dropped "${CMAKE_MATCH_1}")
  endforeach()
  foreach(name IN LISTS dropped)
    # An override of a setting the release does not have would be a typing error that changes nothing.
    if(NOT zelvor_build_settings_definitions MATCHES "(^|;)${name}=")
      message(FATAL_ERROR "zelvor_program_variant(${target}): ${name} is no build setting of the program")
    endif()
    list(FILTER definitions EXCLUDE REGEX "^${name}=")
  endforeach()
  list(APPEND definitions ${overrides})

  set(sources src/app/ZelvorUpdate.cpp src/core/BuildSettings.cpp)
  if(variant_KEY_HEADER)
    list(APPEND sources "${variant_KEY_HEADER}")
    get_filename_component(header_dir "${variant_KEY_HEADER}" DIRECTORY)
    get_filename_component(header_name "${variant_KEY_HEADER}" NAME)
    list(APPEND definitions ZELVOR_BUILD_SETTINGS_HEADER="${header_name}")
  endif()
  if(WIN32)
    add_executable(${target} WIN32 ${sources} ${zelvor_windows_resources})
  else()
    add_executable(${target} ${sources})
    target_precompile_headers(${target} REUSE_FROM zelvor_window)
  endif()
  if(variant_KEY_HEADER)
    target_include_directories(${target} PRIVATE "${header_dir}")
  endif()
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_link_libraries(${target} PRIVATE zelvor_app)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ZelvorUpdate RUNTIME_OUTPUT_DIRECTORY "${variant_FOLDER}")
endfunction()

# Included (CMAKE_PROJECT_INCLUDE) by each project() of the engine's build:
# its targets are compiled as joined units, which cuts the engine's build to
# about a quarter (its many small model files each parse the same large
# headers). The files below define names that others in their target define
# too, or refuse to be joined, so they stay units of their own.
if(NOT RZ_ENGINE_UNITY_HOOKED)
  set(RZ_ENGINE_UNITY_HOOKED ON)
  set(CMAKE_UNITY_BUILD ON)
  function(rz_engine_unity_exclusions)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/src/models/gemma4.cpp
                                TARGET_DIRECTORY llama PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/common/json.cpp ${CMAKE_SOURCE_DIR}/common/chat.cpp
                                TARGET_DIRECTORY llama-common PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper.cpp
                                ${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper-gen.cpp
                                TARGET_DIRECTORY mtmd PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rz_engine_unity_exclusions)
endif()

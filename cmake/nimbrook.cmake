# nb_library(<name> SOURCES <files> [DEPS <targets>])
# Builds the static library nb_<name> for one package; include paths are rooted at agent/ so
# code includes "internal/base/error.h".
function(nb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nb_${name} STATIC ${ARG_SOURCES})
  target_include_directories(nb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/agent ${PROJECT_SOURCE_DIR})
  target_link_libraries(nb_${name} PUBLIC ${ARG_DEPS})
endfunction()

# nb_test(<name> SOURCES <files> [DEPS <targets>] [LABELS <labels>] [PROGRAMS MACRO=target...]
#         [DEFINES <definitions>] [DEPENDS <targets>])
# One GoogleTest binary; cases are discovered when ctest runs so the build stays fast.
function(nb_test name)
  if(NOT NIMBROOK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROGRAMS;DEFINES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # PROGRAMS MACRO=target: the test runs that built program, found through the macro.
  foreach(program IN LISTS ARG_PROGRAMS)
    string(REPLACE "=" ";" pair "${program}")
    list(GET pair 0 macro)
    list(GET pair 1 target)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# nb_fuzz(<name> SOURCES <files> DEPS <targets> CORPUS <dir>)
# A libFuzzer target (LLVMFuzzerTestOneInput) in fuzz/<name>/. Normally it is linked with a
# replay driver and its corpus runs as an ordinary test; with NIMBROOK_FUZZ the real fuzzer
# binary fuzzers/<name>_fuzzer is built instead, and the target `fuzzers` builds them all.
# scripts/fuzz finds every fuzz/<name>/corpus, so a new target needs nothing but this call.
function(nb_fuzz name)
  if(NOT NIMBROOK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NIMBROOK_FUZZ)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_executable(${name}_fuzzer ${ARG_SOURCES})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_DEPS})
    set_target_properties(${name}_fuzzer
      PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(fuzzers ${name}_fuzzer)
    return()
  endif()
  add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# nb_embed(<var> NAMESPACE <ns> BASE <dir> FILES <relative paths>)
# Generates a source with the files' bytes (EmbeddedFiles() in <ns>) and puts its path in <var>.
function(nb_embed var)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE" "FILES" ${ARGN})
  string(REPLACE "::" "_" stem "${ARG_NAMESPACE}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp")
  set(deps "")
  foreach(f IN LISTS ARG_FILES)
    list(APPEND deps "${ARG_BASE}/${f}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${ARG_BASE} -DNAMESPACE=${ARG_NAMESPACE}
            "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding files for ${ARG_NAMESPACE}" VERBATIM)
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

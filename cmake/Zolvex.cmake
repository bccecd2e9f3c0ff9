# Helpers that give every module the same shape: one library target per folder, tests beside it.

# zolvex_library(<name> SOURCES ... DEPS ...): library target zolvex_<name>, alias zolvex::<name>.
function(zolvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target zolvex_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(zolvex::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} zolvex_thirdparty PRIVATE ${ARG_PRIVATE_DEPS})
  zolvex_use_pch(${target})
endfunction()

# zolvex_test(<name> LABEL unit|it|e2e SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(zolvex_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolvex_thirdparty zolvex::testing GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  zolvex_use_pch(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# zolvex_use_tcmalloc(<executable>): the process runs on tcmalloc (faster allocation, heap profiles
# at /driver/debug/pprof/heap). Not with the sanitizers, whose allocator must stay in place.
function(zolvex_use_tcmalloc target)
  if(NOT ZOLVEX_SANITIZE)
    # Linked even though nothing calls it by name: it replaces malloc.
    target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${target} PRIVATE PkgConfig::GPERFTOOLS_TCMALLOC)
  endif()
endfunction()

function(zolvex_use_pch target)
  if(ZOLVEX_PCH AND TARGET zolvex_pch)
    target_precompile_headers(${target} REUSE_FROM zolvex_pch)
  endif()
endfunction()

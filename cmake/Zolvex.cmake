# Helpers that give every module the same shape: one library target per folder, tests beside it.
#
# Which precompiled header a target uses is chosen once every target exists (zolvex_finish_targets,
# run at the end of the top-level CMakeLists.txt): targets that see gRPC or protobuf (they link
# zolvex::transport, a generated zolvex::proto_* library or a target that does, publicly) reuse
# zolvex_pch_transport; every other target reuses zolvex_pch, which holds no gRPC and poisons the
# names `grpc` and `protobuf` (cmake/no_transport.h): a unit of such a target that includes a gRPC
# or protobuf header does not compile.

option(ZOLVEX_UNITY "Compile each library's files in batches (unity build)" ON)
set(ZOLVEX_UNITY_BATCH 8 CACHE STRING "Files a unity batch holds at most")

# The libraries that make a target a transport.
set(ZOLVEX_TRANSPORT_LIBRARIES gRPC::grpc++ PkgConfig::GRPCPP protobuf::libprotobuf zolvex_transport)

# zolvex_library(<name> SOURCES ... DEPS ...): library target zolvex_<name>, alias zolvex::<name>.
function(zolvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target zolvex_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(zolvex::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} zolvex_thirdparty PRIVATE ${ARG_PRIVATE_DEPS})
  # A module's files share most of their includes and template instances: compiled in batches
  # (unity build), each instance is made and optimised once a batch instead of once a file.
  # GCC warns, for a file of a batch, that a coroutine frame holds a type of an anonymous
  # namespace, as it would in a header; in a batch that is what it is meant to do.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ZOLVEX_UNITY}
                        UNITY_BUILD_BATCH_SIZE ${ZOLVEX_UNITY_BATCH})
  if(ZOLVEX_UNITY)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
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
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                        UNITY_BUILD ${ZOLVEX_UNITY} UNITY_BUILD_BATCH_SIZE ${ZOLVEX_UNITY_BATCH})
  if(ZOLVEX_UNITY)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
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

# zolvex_unity_alone(<target> <file>...): the files (paths from the repository's root) leave the
# target's unity batches and compile on their own (cmake/UnityAlone.cmake).
function(zolvex_unity_alone target)
  foreach(file IN LISTS ARGN)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# zolvex_use_pch(<target>): the target gets the precompiled header that fits its dependencies,
# chosen when every target exists.
function(zolvex_use_pch target)
  set_property(GLOBAL APPEND PROPERTY ZOLVEX_PCH_TARGETS ${target})
endfunction()

# The targets whose usage requirements reach `target`'s compile lines (mode COMPILE) or its link
# line (mode LINK), `target` itself first. With `path_out`, also the chain of dependencies from
# `target` to the first of ZOLVEX_TRANSPORT_LIBRARIES it reaches ("a -> b -> gRPC::grpc++"), or "".
function(_zolvex_closure target mode out)
  set(queue ${target})
  set(seen)
  set(path "")
  set(via_${target} "${target}")
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR t MATCHES "^::@")
      continue()
    endif()
    list(APPEND seen ${t})
    if(NOT path AND t IN_LIST ZOLVEX_TRANSPORT_LIBRARIES)
      set(path "${via_${t}}")
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    set(next)
    set(items)
    if(aliased)
      set(next ${aliased})
    else()
      get_target_property(type ${t} TYPE)
      if(t STREQUAL target AND NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(items ${t} LINK_LIBRARIES)
      endif()
      get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
      foreach(item IN LISTS items interface)
        if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
          if(mode STREQUAL "LINK")
            list(APPEND next ${CMAKE_MATCH_1})
          endif()
        elseif(item AND NOT item MATCHES "^\\$<" AND NOT item MATCHES "-NOTFOUND$")
          list(APPEND next ${item})
        endif()
      endforeach()
    endif()
    foreach(n IN LISTS next)
      if(NOT DEFINED via_${n})
        if(aliased)
          set(via_${n} "${via_${t}}")
        else()
          set(via_${n} "${via_${t}} -> ${n}")
        endif()
      endif()
      list(APPEND queue ${n})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(${ARGV3} "${path}" PARENT_SCOPE)
  endif()
endfunction()

function(_zolvex_is_transport target mode out)
  _zolvex_closure(${target} ${mode} closure)
  set(result OFF)
  foreach(lib IN LISTS ZOLVEX_TRANSPORT_LIBRARIES)
    if(lib IN_LIST closure)
      set(result ON)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The buildsystem targets of `dir` and of every directory below it.
function(_zolvex_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zolvex_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Run once at the end of the top-level CMakeLists.txt.
function(zolvex_finish_targets)
  # Every library and program, the generated code's and the benchmarks' too, compiles after the
  # source checks.
  _zolvex_all_targets(${PROJECT_SOURCE_DIR} all)
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${target} check_sources)
    endif()
  endforeach()

  # Business modules link no transport: not gRPC, not protobuf, not through any dependency.
  foreach(module IN LISTS ZOLVEX_BUSINESS_MODULES)
    if(TARGET zolvex_${module})
      _zolvex_closure(zolvex_${module} LINK closure path)
      if(path)
        message(FATAL_ERROR "The business module ${module} links gRPC or protobuf: ${path}")
      endif()
    endif()
  endforeach()

  get_property(targets GLOBAL PROPERTY ZOLVEX_PCH_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    _zolvex_is_transport(${target} COMPILE transport)
    if(ZOLVEX_PCH)
      if(transport)
        set(carrier zolvex_pch_transport)
      else()
        set(carrier zolvex_pch)
      endif()
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${carrier})
      add_dependencies(${target} ${carrier})
    elseif(NOT transport)
      target_compile_options(${target} PRIVATE
        "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/no_transport.h")
    endif()
  endforeach()
endfunction()

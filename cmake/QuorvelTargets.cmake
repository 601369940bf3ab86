# Per-target settings shared by every quorvel library, executable and test.
function(quorvel_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(WIN32)
    # <windows.h> without the min/max macros and the rarely used parts; the W forms of the API.
    target_compile_definitions(${target} PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(QUORVEL_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(QUORVEL_TSAN)
    # -Wno-tsan: Boost.Asio's fences (std::atomic_thread_fence) draw a warning that the sanitizer
    # does not model them; its own mutexes and atomics, which it does model, order the same data.
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
  if(QUORVEL_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# Copies assets/ and drivers/ beside the target's executable, where a program run from the build
# tree looks for them (the target's output folder is its CMake binary folder). Files added to
# either folder are picked up at the next build.
function(quorvel_runtime_files target)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/assets/* ${PROJECT_SOURCE_DIR}/drivers/*)
  set(copies)
  foreach(file ${files})
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${file})
    add_custom_command(OUTPUT ${copy}
                       COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${copy}
                       DEPENDS ${PROJECT_SOURCE_DIR}/${file} VERBATIM)
    list(APPEND copies ${copy})
  endforeach()
  add_custom_target(${target}_runtime_files DEPENDS ${copies})
  add_dependencies(${target} ${target}_runtime_files)
endfunction()

# Registers the GoogleTest cases of a test executable with CTest under `label` (unit,
# integration). In a Windows cross build the cases are listed by running the .exe under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR) when ctest starts, not at build time, and carry the label
# "windows" instead, so that `ctest -L windows` runs the whole Windows tier. (One label only: the
# discovered tests' properties are passed on as a flat list, where "windows;unit" would be split
# and shift every property after it.)
function(quorvel_discover_tests target label)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS windows TIMEOUT 300 ${ARGN})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}" ${ARGN})
  endif()
endfunction()

# Per-target settings shared by every quorvel library, executable and test.
function(quorvel_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(QUORVEL_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(QUORVEL_TSAN)
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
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

# SPDX-License-Identifier: MIT
# Warnings for our own targets only, linked PRIVATE so that nothing else inherits them.
add_library(trasomap_warnings INTERFACE)
target_compile_options(trasomap_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${TRASOMAP_WERROR}>:-Werror>)

# Sanitizers reach every target of ours, tests included, through this interface: "address"
# (or ON, its meaning before ThreadSanitizer came) for AddressSanitizer and
# UndefinedBehaviorSanitizer, "thread" for ThreadSanitizer, which the two others exclude.
# The fuzzers need one of them and take AddressSanitizer unless told otherwise.
string(TOLOWER "${TRASOMAP_SANITIZE}" trasomap_sanitizers)
if(trasomap_sanitizers MATCHES "^(on|yes|true|1|address)$")
  set(trasomap_sanitizers address,undefined)
elseif(trasomap_sanitizers STREQUAL "thread")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TRASOMAP_SANITIZE=thread needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
elseif(trasomap_sanitizers MATCHES "^(|off|no|false|0)$")
  set(trasomap_sanitizers "")
  if(TRASOMAP_FUZZ)
    set(trasomap_sanitizers address,undefined)
  endif()
else()
  message(FATAL_ERROR "TRASOMAP_SANITIZE is address or thread, not '${TRASOMAP_SANITIZE}'")
endif()

add_library(trasomap_sanitize INTERFACE)
if(trasomap_sanitizers)
  # The fuzzers' coverage instrumentation goes with them into everything of ours that the fuzz
  # targets link; libFuzzer's own main is linked by the fuzz targets alone.
  set(trasomap_instrument -fsanitize=${trasomap_sanitizers})
  if(TRASOMAP_FUZZ)
    set(trasomap_instrument -fsanitize=fuzzer-no-link,${trasomap_sanitizers})
  endif()
  target_compile_options(trasomap_sanitize INTERFACE
    ${trasomap_instrument} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(trasomap_sanitize INTERFACE -fsanitize=${trasomap_sanitizers})
endif()

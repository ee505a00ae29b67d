# Warnings for our own targets only, linked PRIVATE so that nothing else inherits them.
add_library(trasomap_warnings INTERFACE)
target_compile_options(trasomap_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${TRASOMAP_WERROR}>:-Werror>)

# Sanitizers reach every target of ours, tests included, through this interface.
add_library(trasomap_sanitize INTERFACE)
if(TRASOMAP_SANITIZE)
  target_compile_options(trasomap_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(trasomap_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# The fuzzers' coverage instrumentation and sanitizers, for every target of ours that they
# link; libFuzzer's own main is linked by the fuzz targets alone.
if(TRASOMAP_FUZZ)
  target_compile_options(trasomap_sanitize INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(trasomap_sanitize INTERFACE -fsanitize=address,undefined)
endif()

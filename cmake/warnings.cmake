# Shared compiler flags: strict warnings, optional -Werror and sanitizers.
function(halvora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wconversion -Wsign-conversion -Wimplicit-fallthrough)
  # -Wnull-dereference is left out: when optimising, GCC 12 reports it inside
  # Asio and the standard streams. It also reports -Wrestrict inside
  # std::string (GCC bug 105329); both are false positives in library code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(HALVORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# GCC leaves float-cast-overflow out of "undefined": a double too large for
# the integer it is converted to (an interval turned into a timer's ticks)
# would otherwise pass unseen.
if(HALVORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# One static library per layer of halvora/. A layer's headers are reachable
# only through its own include root (build/layers/<name>/halvora/<name>, a
# link to the source folder), and a library sees only the roots of the
# layers it links. An include of a layer that is not linked, such as one
# pointing upwards, therefore fails to compile instead of passing review.
#
#   halvora_layer(<name> [INTERFACE] [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
#
# PUBLIC: layers and packages the layer's headers include; PRIVATE: those
# only its sources include.
function(halvora_layer name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root}/halvora)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/halvora/${name} ${root}/halvora/${name} SYMBOLIC)
  set(target halvora_${name})
  if(ARG_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  halvora_warnings(${target})
endfunction()

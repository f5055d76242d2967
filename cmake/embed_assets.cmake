# Writes a C++ source that holds every file under ASSET_DIR, so the program
# carries the shipped templates and schema instead of reading the source
# tree (see halvora/core/default_assets.hpp). Run at build time:
#
#   cmake -DASSET_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_assets.cmake
#
# Every byte is written as a hex escape, so no content (quotes, backslashes,
# UTF-8, a stray ")\"") can end a literal early.
file(GLOB_RECURSE assets LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT assets)

set(data "")
set(table "")
set(index 0)
foreach(asset IN LISTS assets)
  file(READ "${ASSET_DIR}/${asset}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  set(literal "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 64 chunk)
    string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
    string(APPEND literal "    \"${chunk}\"\n")
    math(EXPR offset "${offset} + 64")
  endwhile()
  if(literal STREQUAL "")
    set(literal "    \"\"\n")
  endif()
  string(APPEND data "constexpr char kAsset${index}[] =\n${literal};\n\n")
  string(APPEND table "    {\"${asset}\", {kAsset${index}, sizeof kAsset${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from default_assets/ by cmake/embed_assets.cmake; do not edit.
#include \"halvora/core/default_assets.hpp\"

#include <array>

namespace halvora {
namespace {

${data}constexpr std::array<DefaultAsset, ${index}> kAssets = {{
${table}}};

}  // namespace

std::span<const DefaultAsset> default_assets() { return kAssets; }

}  // namespace halvora
")

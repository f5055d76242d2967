// Screenshots made small for the vision model: decoded, turned into plain
// RGB (transparency flattened onto white), scaled down to at most 800 pixels
// wide with a Lanczos filter and re-encoded as JPEG at quality 75. Whatever
// cannot be decoded or converted is sent as the file's own bytes, labelled
// "image/png", so an unusual format still reaches the model. Thread-safe.
// Logger "halvora.llm.image_prep".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "halvora/core/vision_image.hpp"

namespace halvora {

// Files above this are refused before reading: no screenshot is this large,
// and the model service would not take it.
inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{50} << 20;

struct PreparedImage {
  std::string mime_type;  // "image/jpeg", or "image/png" for the file as it is
  std::string data;       // raw bytes, not base64
};

// Never throws: bytes that do not convert come back unchanged as "image/png".
PreparedImage prepare_image_data(std::string data);

// Reads the file and prepares it. Throws std::runtime_error naming the file
// when it is missing, not a regular file, unreadable or over
// kMaxImageFileBytes.
PreparedImage prepare_image(const std::filesystem::path& path);

}  // namespace halvora

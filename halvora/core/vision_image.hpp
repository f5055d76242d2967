// The form the vision model is sent a screenshot in, shared by the model
// client's preparation of a file and the screen source, which writes a
// capture in this form straight away.
#pragma once

namespace halvora {

// At most this wide (Lanczos), JPEG at this quality.
inline constexpr int kVisionMaxWidth = 800;
inline constexpr int kVisionJpegQuality = 75;

}  // namespace halvora

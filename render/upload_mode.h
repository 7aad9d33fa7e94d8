// UploadMode: how GpuInput moves a frame's planes into its textures.
// - Update: glTextureSubImage2D straight from the leased frame (GL has read the bytes when the
//   call returns).
// - Map: each plane is written into a pixel-unpack buffer mapped with write-discard, then the
//   texture is filled from the buffer.
// The process-wide mode is BRENIC_UPLOAD read once ("map" selects Map; anything else, or unset,
// Update). Any thread.
#pragma once

namespace brenic::engine::render {

enum class UploadMode { Update, Map };

// "map" (exactly) gives Map; anything else, and null, Update.
UploadMode ParseUploadMode(const char* value);
// BRENIC_UPLOAD as read on the first call (getenv races with any setenv, so once).
UploadMode ProcessUploadMode();

}  // namespace brenic::engine::render

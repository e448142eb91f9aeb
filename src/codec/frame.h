// Codec numbers and the encoded video frame, as the viewer receives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tazu::codec {

enum class Codec : uint8_t { Tiles = 1, VP8 = 2, H264 = 3 };

// One complete encoded video frame.
struct EncodedFrame {
  uint32_t Seq = 0;   // frame number given by the host's stream (the first sent is 1)
  Codec codec = Codec::Tiles;
  bool Key = false;   // decodable without earlier frames
  int Width = 0;      // picture size that Data decodes to
  int Height = 0;
  std::vector<uint8_t> Data;
};

}  // namespace tazu::codec

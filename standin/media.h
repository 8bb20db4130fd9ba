#pragma once
// Small media the stand-in serves: PNG pictures (QR codes, head images,
// message pictures), a BMP and a silent MP3.
#include <cstdint>
#include <string>
#include <vector>

namespace mirvo::standin {

// 8-bit greyscale (channels 1) or RGB (channels 3) pixels, row by row.
std::string encode_png(int width, int height, int channels, const std::vector<std::uint8_t>& px);
// A QR code of `text`, `scale` pixels per module, with the 4-module quiet zone.
std::string qr_png(const std::string& text, int scale = 4);
// A square of the colour derived from `seed`, with a lighter diagonal band.
std::string avatar_png(const std::string& seed, int size = 64);
std::string avatar_bmp(const std::string& seed, int size = 16);
// `frames` frames of MPEG-1 Layer III silence (128 kbit/s, 44.1 kHz).
std::string silent_mp3(int frames = 40);

}  // namespace mirvo::standin

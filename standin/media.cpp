/*
 * Builds picture and sound files in memory and returns them as byte strings, using zlib for
 * compression and checksums and libqrencode for the QR matrix. The QR code and the PNG avatar fill
 * a pixel buffer and hand it to encode_png, which compresses the rows and wraps them in chunks.
 * The BMP and MP3 writers lay out their bytes themselves. Nothing is kept between calls.
 */
#include "standin/media.h"

#include <qrencode.h>
#include <zlib.h>

#include <memory>

namespace mirvo::standin {

namespace {

// Highest byte first, as PNG requires: 300 becomes 00 00 01 2C.
void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, while the checksum covers type and data, which is why `body`
// joins them first. `type` must have four characters.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// 32-bit FNV-1a. The loop reads unsigned chars so that UTF-8 bytes above 127 do not sign-extend
// into the upper bits.
std::uint32_t seed_colour(const std::string& seed) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : seed) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

// `px` must hold width * height * channels bytes; its size is not checked.
std::string encode_png(int width, int height, int channels, const std::vector<std::uint8_t>& px) {
  std::string raw;
  std::size_t row = static_cast<std::size_t>(width) * channels;
  raw.reserve((row + 1) * height);
  for (int y = 0; y < height; ++y) {
    // Each PNG row starts with its filter type, and 0 means the bytes are stored unfiltered.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(px.data()) + y * row, row);
  }
  // `n` goes in as the buffer's capacity, here zlib's worst case, and comes back as the length
  // used, to which `z` is then cut.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  z.resize(n);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(channels == 3 ? 2 : 0);
  ihdr += std::string(3, '\0');
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string qr_png(const std::string& text, int scale) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  // libqrencode gives null when the text does not fit a QR code; the caller gets an empty string.
  if (!qr) return "";
  const int border = 4;
  // The smallest code has 21 modules: with the border that is 29, or 116 pixels a side at scale 4.
  int modules = qr->width + 2 * border;
  int size = modules * scale;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size, 255);
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit tells dark from light; the others carry details about the module.
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          px[static_cast<std::size_t>((y + border) * scale + dy) * size + (x + border) * scale +
             dx] = 0;
    }
  return encode_png(size, size, 1, px);
}

std::string avatar_png(const std::string& seed, int size) {
  std::uint32_t c = seed_colour(seed);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 3);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // At size 64 the limit is 10, so the band reaches 9 pixels to either side of the diagonal.
      bool band = std::abs(x - y) < size / 6;
      std::size_t i = (static_cast<std::size_t>(y) * size + x) * 3;
      for (int k = 0; k < 3; ++k) {
        int v = (c >> (8 * k)) & 0xff;
        // Halfway to white: 100 becomes 177.
        px[i + k] = static_cast<std::uint8_t>(band ? (v + 255) / 2 : v);
      }
    }
  return encode_png(size, size, 3, px);
}

std::string avatar_bmp(const std::string& seed, int size) {
  std::uint32_t c = seed_colour(seed);
  // BMP rows are padded to a multiple of 4 bytes: 10 pixels take 30 bytes and become 32.
  int row = (size * 3 + 3) / 4 * 4;
  std::uint32_t data = static_cast<std::uint32_t>(row * size);
  std::string out;
  auto le = [&out](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  out += "BM";
  // The pixels start after 54 bytes, a 14-byte file header plus a 40-byte info header. At size 16
  // the data is 768 bytes and the file 822.
  le(54 + data, 4);
  le(0, 4);
  le(54, 4);
  le(40, 4);
  le(static_cast<std::uint32_t>(size), 4);
  le(static_cast<std::uint32_t>(size), 4);
  le(1, 2);
  le(24, 2);
  le(0, 4);
  le(data, 4);
  le(2835, 4);
  le(2835, 4);
  le(0, 4);
  le(0, 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) le(c & 0xffffff, 3);
    out.append(static_cast<std::size_t>(row - size * 3), '\0');
  }
  return out;
}

std::string silent_mp3(int frames) {
  // Header FF FB 90 44: MPEG-1 Layer III, no CRC, 128 kbit/s, 44.1 kHz, mono.
  // 144 * 128000 / 44100 = 417 bytes per frame; all-zero side information is silence.
  std::string frame(417, '\0');
  frame[0] = '\xff';
  frame[1] = '\xfb';
  frame[2] = '\x90';
  frame[3] = '\xc4';
  std::string out;
  // A frame holds 1152 samples, so the default 40 frames last a little over a second.
  for (int i = 0; i < frames; ++i) out += frame;
  return out;
}

}  // namespace mirvo::standin

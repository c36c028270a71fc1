// Test support: JPEG pictures made with libjpeg, a row at a time: baseline,
// progressive with as many scans as asked, or progressive with refinement
// scans over the whole band.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include <cstdio>
#include <jpeglib.h>

namespace host_test {

// The JPEG libjpeg writes for a w × h picture of `components` samples a
// pixel in `space`, set up by `configure` after the defaults, whose row y is
// filled by `row(y, samples)`.
inline std::vector<std::uint8_t> compress_jpeg(std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE space,
                                               const std::function<void(jpeg_compress_struct&)>& configure,
                                               const std::function<void(std::uint32_t y, unsigned char*)>& row) {
  std::vector<unsigned char> line(std::size_t(w) * static_cast<std::size_t>(components));
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  configure(c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    row(c.next_scanline, line.data());
    JSAMPROW r = line.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// A w × h JPEG at quality 95 whose row y is filled by `row(y, rgb)` (w × 3 bytes).
inline std::vector<std::uint8_t> encode_jpeg(std::uint32_t w, std::uint32_t h,
                                             const std::function<void(std::uint32_t y, unsigned char* rgb)>& row) {
  return compress_jpeg(w, h, 3, JCS_RGB, [](jpeg_compress_struct& c) { jpeg_set_quality(&c, 95, TRUE); }, row);
}

// A side × side grey progressive JPEG of `scans` scans: its DC scan, then
// the same AC scan over and over. The picture is flat, so each AC scan is a
// few end-of-band runs (a hundred bytes at the largest size), and each one
// is a new first scan of its band, which the format allows.
inline std::vector<std::uint8_t> many_scan_jpeg(std::uint32_t side, int scans) {
  static const jpeg_scan_info script[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  const auto progressive = [](jpeg_compress_struct& c) {
    c.scan_info = script;
    c.num_scans = 2;
  };
  const auto flat = [side](std::uint32_t, unsigned char* grey) { std::memset(grey, 128, side); };
  const std::vector<std::uint8_t> two = compress_jpeg(side, side, 1, JCS_GRAYSCALE, progressive, flat);
  // The AC scan runs from the last start-of-scan marker (entropy-coded data
  // never holds FF DA) to the end-of-image marker.
  std::size_t sos = two.size() - 2;
  while (sos > 0 && !(two[sos] == 0xFF && two[sos + 1] == 0xDA)) --sos;
  const std::vector<std::uint8_t> ac(two.begin() + static_cast<std::ptrdiff_t>(sos), two.end() - 2);
  std::vector<std::uint8_t> bytes(two.begin(), two.end() - 2);
  for (int i = 2; i < scans; ++i) bytes.insert(bytes.end(), ac.begin(), ac.end());
  bytes.insert(bytes.end(), {0xFF, 0xD9});
  return bytes;
}

// A side × side colour progressive JPEG (4:2:0) of changing values, whose
// scans cost the decoder the most that libjpeg's encoder lets a script ask:
// one DC scan, then for each component its AC band in eight first scans at
// the coarsest precision and ten refinement scans of the whole band, each of
// which visits every coefficient of every block (55 scans in all).
inline std::vector<std::uint8_t> refinement_jpeg(std::uint32_t side) {
  constexpr int kCoarsest = 10;  // the largest point transform the encoder takes for 8-bit samples
  static const std::vector<jpeg_scan_info> script = [] {
    std::vector<jpeg_scan_info> s;
    s.push_back({3, {0, 1, 2}, 0, 0, 0, 0});
    for (int c = 0; c < 3; ++c) {
      for (int band = 0; band < 8; ++band) s.push_back({1, {c}, 1 + 63 * band / 8, 63 * (band + 1) / 8, 0, kCoarsest});
      for (int bit = kCoarsest; bit > 0; --bit) s.push_back({1, {c}, 1, 63, bit, bit - 1});
    }
    return s;
  }();
  const auto refining = [](jpeg_compress_struct& c) {
    jpeg_set_quality(&c, 95, TRUE);
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  };
  const auto textured = [side](std::uint32_t y, unsigned char* rgb) {
    std::uint32_t seed = y * 2654435761u + 1;
    for (std::size_t i = 0; i < std::size_t(side) * 3; ++i) {
      seed = seed * 1103515245u + 12345u;
      rgb[i] = static_cast<unsigned char>((i / 3 + y) % 256 * 195 / 255 + (seed >> 16) % 61);
    }
  };
  return compress_jpeg(side, side, 3, JCS_RGB, refining, textured);
}

}  // namespace host_test

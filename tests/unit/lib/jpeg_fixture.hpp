// Test support: baseline JPEG pictures made with libjpeg, a row at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include <cstdio>
#include <jpeglib.h>

namespace host_test {

// A w × h JPEG at quality 95 whose row y is filled by `row(y, rgb)` (w × 3 bytes).
inline std::vector<std::uint8_t> encode_jpeg(std::uint32_t w, std::uint32_t h,
                                             const std::function<void(std::uint32_t y, unsigned char* rgb)>& row) {
  std::vector<unsigned char> line(std::size_t(w) * 3);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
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

}  // namespace host_test
